#pragma once
// Helpers for the Windows back end's tests: a temporary folder removed afterwards, the folder the
// test program (and the stub programs built beside it) lives in, and bounded polling.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace platform::testing {

class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH + 1] = {};
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
        static int counter = 0;
        path_ = std::wstring(base, n) + L"pelorin-test-" + std::to_wstring(::GetCurrentProcessId()) +
                L"-" + std::to_wstring(counter++);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring Sub(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// The folder of this test program, with a trailing backslash.
inline std::wstring TestProgramDir() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, n);
    return text.substr(0, text.find_last_of(L'\\') + 1);
}

// Polls a condition for up to ten seconds; only tests wait this way.
template <typename Condition> bool WaitUntil(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace platform::testing
