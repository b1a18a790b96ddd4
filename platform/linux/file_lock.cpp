#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/linux/posix_util.h"

namespace platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    Unlock();
}

void FileLock::Unlock() {
    if (fd_ >= 0) {
        ::close(fd_); // drops the lock
        fd_ = -1;
    }
}

FileLock::Result FileLock::TryLock(const std::wstring& path, Mode mode, std::string_view note,
                                   std::string* holderNote) {
    Unlock();
    auto native = posix::OsPath(path);
    if (!native) {
        return Result::Failed;
    }
    posix::UniqueFd fd(
        ::open(native->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd.Valid()) {
        return Result::Failed;
    }
    // flock belongs to the open file, so a second open in this process is refused too.
    int r = 0;
    const int operation = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while ((r = ::flock(fd.Get(), operation)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        if (errno != EWOULDBLOCK) {
            return Result::Failed;
        }
        if (holderNote != nullptr) {
            char buffer[256];
            const ssize_t got = ::pread(fd.Get(), buffer, sizeof buffer, 0);
            holderNote->assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        return Result::Busy;
    }
    // The note only informs a refused caller; failing to write it does not matter. Shared
    // holders take turns at it.
    if (!note.empty() && ::ftruncate(fd.Get(), 0) == 0) {
        [[maybe_unused]] ssize_t written = ::pwrite(fd.Get(), note.data(), note.size(), 0);
    }
    fd_ = fd.Release();
    return Result::Locked;
}

} // namespace platform
