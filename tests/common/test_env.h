#pragma once
// Test scaffolding: a private temporary folder, and environment overrides that keep every test
// away from the real home folder, registry store and runtime folder.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#ifdef _WIN32
#include <random>
#else
#include <unistd.h>
#endif

namespace testenv {

// Polls `condition` every 10 ms until it holds (true) or `timeoutMs` passes (false). For waiting on
// other processes, whose progress we cannot be told about.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // A fresh name of our own: create_directory fails when it is taken, so try another.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("pelorin-test-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error))
                path_ = candidate;
        }
        if (path_.empty())
            std::abort();
#else
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "pelorin-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::wstring wstr() const { return path_.wstring(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name.c_str()))
            old_ = old;
        Set(name_, value);
    }
    ~ScopedEnv() { Set(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void Set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
        _putenv_s(name.c_str(), value ? value->c_str() : ""); // "" removes it
#else
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
#endif
    }

    std::string name_;
    std::optional<std::string> old_;
};

// A whole private user: home, config, cache, state, runtime folder and registry store in one temp
// folder.
class IsolatedUser {
public:
    IsolatedUser()
        : home_("HOME", (dir_ / "home").string()),
          config_("XDG_CONFIG_HOME", (dir_ / "home/.config").string()),
          cache_("XDG_CACHE_HOME", (dir_ / "home/.cache").string()),
          state_("XDG_STATE_HOME", (dir_ / "home/.local/state").string()),
          runtime_("XDG_RUNTIME_DIR", (dir_ / "run").string()),
          registry_("PELORIN_REGISTRY_DIR", (dir_ / "registry").string()) {
        for (const char* sub : {"home/.config", "home/.cache", "run", "registry"})
            std::filesystem::create_directories(dir_ / sub);
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    }

    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path config() const { return dir_ / "home/.config"; }
    std::filesystem::path state() const { return dir_ / "home/.local/state"; }
    std::filesystem::path registry() const { return dir_ / "registry"; }

private:
    TempDir dir_;
    ScopedEnv home_, config_, cache_, state_, runtime_, registry_;
};

} // namespace testenv
