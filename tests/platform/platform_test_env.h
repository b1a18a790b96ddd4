#pragma once
// Test helpers for the platform tests: a temporary folder removed afterwards, and an isolated
// environment in which every user folder, the registry store and the session announcer point into
// that folder, so no test touches the real home, store or session.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/utf.h"

namespace platform::testing {

class TempFolder {
public:
    TempFolder() {
        std::error_code error;
        std::string pattern =
            (std::filesystem::temp_directory_path(error) / "pelorin-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string Sub(const std::string& name) const { return path_ + "/" + name; }
    std::wstring WSub(const std::string& name) const { return cf::Utf8ToWide(Sub(name)); }
    std::wstring WPath() const { return cf::Utf8ToWide(path_); }

private:
    std::string path_;
};

// Sets variables for the life of the object and puts the old values back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void Set(const std::string& name, const std::string& value) {
        Remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void Remember(const std::string& name) {
        if (saved_.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fixture whose user folders all live in one temporary folder.
class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        for (const char* sub : {"home", "config", "cache", "runtime", "registry"}) {
            std::filesystem::create_directories(temp_.Sub(sub));
        }
        env_.Set("HOME", temp_.Sub("home"));
        env_.Set("XDG_CONFIG_HOME", temp_.Sub("config"));
        env_.Set("XDG_CACHE_HOME", temp_.Sub("cache"));
        env_.Set("XDG_RUNTIME_DIR", temp_.Sub("runtime"));
        env_.Set("PELORIN_REGISTRY_DIR", temp_.Sub("registry"));
        env_.Set("PELORIN_SYSTEMCTL", "/bin/true");
    }

    TempFolder temp_;
    ScopedEnv env_;
};

} // namespace platform::testing
