#pragma once
// The outside programs' stand-ins have fixed file names (chatbox, ollama, ollama-app), and the
// engine stops them by name for the whole user. Tests that start or stop them by name hold this
// lock, so test programs running side by side (ctest -j) do not stop each other's programs.

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace testenv {

class OutsideProgramsLock {
public:
    OutsideProgramsLock() {
        const std::string path =
            (std::filesystem::temp_directory_path() / "pelorin-outside-programs.lock").string();
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~OutsideProgramsLock() {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    OutsideProgramsLock(const OutsideProgramsLock&) = delete;
    OutsideProgramsLock& operator=(const OutsideProgramsLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace testenv
