#pragma once
// A lock on a file, taken without waiting and held until the object goes (or the process ends,
// however it ends: the system drops the lock with the last descriptor). An exclusive lock refuses
// every other holder, a shared one only exclusive holders, whether they are other processes or
// other objects of this one.
//
// On Windows the lock is a LockFileEx range far beyond the file's end, so the note itself stays
// readable and writable for everyone while the lock is held.

#include <string>
#include <string_view>

namespace platform {

class FileLock {
public:
    enum class Mode { Exclusive, Shared };
    enum class Result {
        Locked, // this object holds the lock
        Busy,   // someone else holds it
        Failed, // the file could not be made or locked
    };

    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Creates the file when missing (owner-only, never through a link) and locks it. When locked,
    // the file's content becomes `note` (a word about the holder); when busy, `holderNote` gets
    // the holder's note.
    Result TryLock(const std::wstring& path, Mode mode, std::string_view note,
                   std::string* holderNote);
#ifdef _WIN32
    bool Held() const { return handle_ != nullptr; }
#else
    bool Held() const { return fd_ >= 0; }
#endif
    void Unlock();

private:
#ifdef _WIN32
    void* handle_ = nullptr; // the file's HANDLE; null when not held
#else
    int fd_ = -1;
#endif
};

} // namespace platform
