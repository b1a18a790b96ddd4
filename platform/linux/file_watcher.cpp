/*
 * Posts a window message when one file has been saved. WatchFile sets up an inotify watch and a
 * stop descriptor, then hands both to a watcher whose thread waits on them until the destructor
 * signals the end. The watch is on the parent folder and events are filtered by file name, so a
 * save that renames a new file into place is noticed too.
 */
#include "platform/file_watcher.h"

#include "support/utf.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace platform {

namespace {

class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(int inotifyFd, int stopFd, std::string name, WindowHandle window,
                   std::uint32_t message)
        : inotify_(inotifyFd), stop_(stopFd), name_(std::move(name)), window_(window),
          message_(message), thread_([this] { Run(); }) {}

    ~InotifyWatcher() override {
        const std::uint64_t one = 1;
        // The thread waits on both descriptors; this write wakes it to end.
        [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
        // Join before closing: the thread must not poll or read a descriptor number that is
        // already closed or reused.
        thread_.join();
        close(inotify_);
        close(stop_);
    }

private:
    void Run() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            const ssize_t length = read(inotify_, buffer, sizeof buffer);
            if (length <= 0)
                continue;
            // However many matching events one read returns, the window gets a single message for
            // them.
            bool saved = false;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The length is 0 for an event about the folder itself, which carries no name.
                if (event->len > 0 && name_ == event->name)
                    saved = true;
                // Records vary in size: a 16-byte header with a 16-byte padded name moves on by
                // 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (saved)
                PostMessage(window_, message_, 0, 0);
        }
    }

    int inotify_;
    int stop_;
    std::string name_;
    WindowHandle window_;
    std::uint32_t message_;
    // Must stay the last member: the thread starts during construction and Run uses the members
    // above.
    std::thread thread_;
};

} // namespace

std::unique_ptr<FileWatcher> WatchFile(const std::wstring& path, WindowHandle window,
                                       std::uint32_t message) {
    const std::filesystem::path file = std::filesystem::absolute(cf::WideToUtf8(path));
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd < 0)
        return nullptr;
    if (inotify_add_watch(inotifyFd, file.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) <
        0) {
        close(inotifyFd);
        return nullptr;
    }
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        close(inotifyFd);
        return nullptr;
    }
    return std::make_unique<InotifyWatcher>(inotifyFd, stopFd, file.filename().string(), window,
                                            message);
}

} // namespace platform
