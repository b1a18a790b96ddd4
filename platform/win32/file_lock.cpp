#include "platform/file_lock.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// The locked byte lies far beyond any note, so the note stays readable while the lock is held
// (Windows keeps other handles from reading or writing a locked range).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

OVERLAPPED LockRange() {
    OVERLAPPED range{};
    range.Offset = 0;
    range.OffsetHigh = kLockOffsetHigh;
    return range;
}

} // namespace

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

FileLock::~FileLock() {
    Unlock();
}

void FileLock::Unlock() {
    if (handle_ != nullptr) {
        ::CloseHandle(handle_); // drops the lock
        handle_ = nullptr;
    }
}

FileLock::Result FileLock::TryLock(const std::wstring& path, Mode mode, std::string_view note,
                                   std::string* holderNote) {
    Unlock();
    auto native = win32::OsPath(path);
    if (!native) {
        return Result::Failed;
    }
    // A link at the name is opened as itself and refused, never followed.
    win32::UniqueHandle file(
        ::CreateFileW(native->c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return Result::Failed;
    }
    // Locks belong to the handle, so a second object of this process is refused too.
    OVERLAPPED range = LockRange();
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!::LockFileEx(file.Get(), flags, 0, 1, 0, &range)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            return Result::Failed;
        }
        if (holderNote != nullptr) {
            char buffer[256];
            DWORD got = 0;
            OVERLAPPED start{};
            if (!::ReadFile(file.Get(), buffer, sizeof buffer, &got, &start)) {
                got = 0;
            }
            holderNote->assign(buffer, got);
        }
        return Result::Busy;
    }
    // The note only informs a refused caller; failing to write it does not matter. Shared
    // holders take turns at it.
    if (!note.empty()) {
        LARGE_INTEGER zero{};
        if (::SetFilePointerEx(file.Get(), zero, nullptr, FILE_BEGIN) &&
            ::SetEndOfFile(file.Get())) {
            win32::WriteAll(file.Get(), note);
        }
    }
    handle_ = file.Release();
    return Result::Locked;
}

} // namespace platform
