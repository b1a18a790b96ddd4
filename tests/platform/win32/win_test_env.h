#pragma once
// Helpers for the Windows platform tests: a temporary folder removed afterwards, a registry key of
// the test's own under HKEY_CURRENT_USER\Software removed afterwards, and process variables put
// back as they were. No test touches the user's real folders, keys or variables.

#include <windows.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace platform::testing {

// A name no other run of the tests uses at the same time.
inline std::wstring UniqueName(const wchar_t* prefix) {
    std::random_device random;
    return prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(random());
}

class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
        if (length == 0 || length > MAX_PATH) {
            return;
        }
        std::wstring path = std::wstring(base, length) + UniqueName(L"pelorin-test-");
        if (::CreateDirectoryW(path.c_str(), nullptr)) {
            path_ = path;
        }
    }
    ~TempFolder() {
        if (path_.empty()) {
            return;
        }
        // Read-only files would stop remove_all; the tests make some.
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring Sub(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// HKEY_CURRENT_USER\Software\PelorinTest-<unique>, deleted with everything below it afterwards.
class TestRegistryKey {
public:
    TestRegistryKey() : path_(L"Software\\" + UniqueName(L"PelorinTest-")) {}
    ~TestRegistryKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
    TestRegistryKey(const TestRegistryKey&) = delete;
    TestRegistryKey& operator=(const TestRegistryKey&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring Sub(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// Sets process variables for the life of the object and puts the old values back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            ::SetEnvironmentVariableW(name.c_str(), old ? old->c_str() : nullptr);
        }
    }
    void Set(const std::wstring& name, const std::wstring& value) {
        Remember(name);
        ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    void Unset(const std::wstring& name) {
        Remember(name);
        ::SetEnvironmentVariableW(name.c_str(), nullptr);
    }

private:
    void Remember(const std::wstring& name) {
        if (saved_.count(name) != 0) {
            return;
        }
        wchar_t buffer[32768];
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer, 32768);
        saved_[name] = length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND
                           ? std::nullopt
                           : std::optional<std::wstring>(std::wstring(buffer, length));
    }
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

} // namespace platform::testing
