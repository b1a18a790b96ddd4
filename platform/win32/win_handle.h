#pragma once
// Owners for Win32 kernel handles, so every handle the back end opens is closed on every path.

#include <windows.h>

#include <utility>

namespace platform::win32 {

// Owns a kernel handle (process, thread, job, file, mutex, event). Both null and
// INVALID_HANDLE_VALUE count as empty, since the API hands out one or the other on failure.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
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

    explicit operator bool() const { return Valid(handle_); }
    HANDLE Get() const { return handle_; }
    HANDLE Release() { return std::exchange(handle_, nullptr); }
    void Reset(HANDLE handle = nullptr) {
        if (Valid(handle_)) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

    static bool Valid(HANDLE handle) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = nullptr;
};

} // namespace platform::win32
