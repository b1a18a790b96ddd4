#pragma once
// Owners for Win32 kernel handles, so every handle the back end opens is closed on every path.

#include <windows.h>

#include <utility>
#include <vector>

namespace platform::win32 {

// Owns a kernel handle (process, thread, job, file, mutex, event) and closes it on destruction.
// Both null and INVALID_HANDLE_VALUE count as "no handle", since the API hands out one or the other
// on failure; the owner keeps null for both.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) { Reset(handle); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    explicit operator bool() const { return handle_ != nullptr; }
    bool Valid() const { return handle_ != nullptr; }
    HANDLE Get() const { return handle_; }
    HANDLE Release() { return std::exchange(handle_, nullptr); }
    void Reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
        }
        handle_ = Valid(handle) ? handle : nullptr;
    }

    static bool Valid(HANDLE handle) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = nullptr;
};

// The security identifier of the user a process runs as; empty when its token cannot be read.
std::vector<BYTE> ProcessUserSid(HANDLE process);

} // namespace platform::win32
