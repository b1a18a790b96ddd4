#include "platform/named_event.h"

#include "platform/folders.h"
#include "platform/linux/posix_util.h"
#include "support/utf.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace platform {
namespace {

constexpr wchar_t kEventSuffix[] = L".event";

// A signal is the close of the file after it was opened for writing (what `touch` does), or a
// file of that name moved into place.
constexpr std::uint32_t kSignalMask = IN_CLOSE_WRITE | IN_MOVED_TO;

// Opens (and creates) the event file as ours: never through a link, never a device or a pipe of
// someone else's making.
posix::UniqueFd OpenEventFile(const std::string& path, int access) {
    posix::UniqueFd fd(
        ::open(path.c_str(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.Valid()) {
        return {};
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        return {};
    }
    return fd;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    if (left.count() > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(left.count());
}

} // namespace

std::wstring NamedEventPath(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L'\\');
    const std::wstring base = slash == std::wstring::npos ? name : name.substr(slash + 1);
    return posix::RuntimeFilePath(base, kEventSuffix);
}

bool SignalNamedEvent(const std::wstring& name) {
    const auto path = posix::OsPath(NamedEventPath(name));
    if (!path) {
        return false;
    }
    // Creating a missing file is harmless (nobody watches it, or a watcher lost it to a clean-up
    // and still follows the folder), and it keeps the signal from being dropped.
    posix::UniqueFd fd = OpenEventFile(*path, O_WRONLY);
    if (!fd.Valid()) {
        return false;
    }
    ::futimens(fd.Get(), nullptr);
    // The close after opening for writing is what the watchers see.
    return ::close(fd.Release()) == 0;
}

bool NamedEventWatcher::Open(const std::wstring& name) {
    Close();
    const auto path = posix::OsPath(NamedEventPath(name));
    if (!path) {
        return false;
    }
    const std::size_t slash = path->find_last_of('/');
    const std::string dir = slash == 0 ? "/" : path->substr(0, slash);
    const std::string fileName = path->substr(slash + 1);

    posix::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.Valid()) {
        return false;
    }
    // The folder is watched rather than the file, so that a file removed and made again is still
    // followed.
    if (::inotify_add_watch(inotify.Get(), dir.c_str(), kSignalMask | IN_ONLYDIR) < 0) {
        return false;
    }
    // Opening for reading only makes the file without signalling the other watchers.
    if (!OpenEventFile(*path, O_RDONLY).Valid()) {
        return false;
    }
    posix::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.Valid()) {
        return false;
    }
    inotify_ = inotify.Release();
    stop_ = stop.Release();
    fileName_ = fileName;
    signalled_ = false;
    lost_ = false;
    return true;
}

void NamedEventWatcher::Close() {
    if (inotify_ >= 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
    if (stop_ >= 0) {
        ::close(stop_);
        stop_ = -1;
    }
    fileName_.clear();
    signalled_ = false;
    lost_ = false;
}

void NamedEventWatcher::Drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(inotify_, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return; // EAGAIN: nothing more queued
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof(event));
            const char* eventName = buffer + at + sizeof(inotify_event);
            if (event.mask & IN_Q_OVERFLOW) {
                signalled_ = true; // ours may be among the lost ones
            }
            if (event.mask & (IN_IGNORED | IN_UNMOUNT)) {
                lost_ = true;
            }
            if ((event.mask & kSignalMask) &&
                std::string_view(eventName, ::strnlen(eventName, event.len)) == fileName_) {
                signalled_ = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

NamedEventWatcher::WaitResult NamedEventWatcher::Wait(std::chrono::milliseconds limit) {
    if (!IsOpen()) {
        return WaitResult::Failed;
    }
    const bool limited = limit.count() >= 0;
    const auto deadline = std::chrono::steady_clock::now() + (limited ? limit : limit.zero());
    for (;;) {
        if (signalled_) {
            return WaitResult::Signalled;
        }
        if (lost_) {
            return WaitResult::Failed;
        }
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, limited ? RemainingMs(deadline) : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
        if (fds[0].revents & POLLIN) {
            Drain(); // a signal of ours wins over a stop that came at the same time
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return WaitResult::Failed;
        }
        if (fds[1].revents != 0) {
            return WaitResult::Stopped;
        }
        if (ready == 0) {
            return WaitResult::TimedOut;
        }
    }
}

void NamedEventWatcher::Reset() {
    if (IsOpen()) {
        Drain();
    }
    signalled_ = false;
}

void NamedEventWatcher::Stop() {
    if (stop_ < 0) {
        return;
    }
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(stop_, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
}

} // namespace platform
