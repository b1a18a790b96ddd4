#pragma once
// One process as seen in /proc, held through a pidfd so that what was read about it and what is
// later signalled are the same process even when its pid is reused meanwhile.

#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/linux/posix_util.h"

namespace platform::posix {

struct ProcEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    char state = '?';                 // R, S, T (stopped), Z (zombie), ...
    unsigned long long startTime = 0; // clock ticks after boot: tells a reused pid apart
};

// Parent, group, session, state and start time from /proc/<pid>/stat.
std::optional<ProcEntry> ReadStat(pid_t pid);

// The program file of a process (see ReadExeLink); empty when it cannot be read.
std::string ImagePathNative(pid_t pid);

// The pidfd is opened before anything about the process is read, and the process is checked to be
// still there afterwards: a pid reused in between fails that check. A process this handle stopped
// is continued when the handle goes without having killed it, so an abandoned kill never leaves a
// process frozen.
class ProcessHandle {
public:
    // Opens the process and reads its /proc entry (and its program file when asked). Nothing when
    // it is gone or the reads could not be tied to it.
    static std::optional<ProcessHandle> Open(pid_t pid, bool withImage);

    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&&) = delete;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    const ProcEntry& Entry() const { return entry_; }
    const std::string& Image() const { return image_; }

    // SIGSTOP and SIGKILL; true when the signal was delivered to this very process.
    bool Stop();
    bool Kill();

private:
    ProcessHandle() = default;
    bool Send(int sig) const;

    pid_t pid_ = 0;
    UniqueFd pidfd_;
    ProcEntry entry_;
    std::string image_;
    bool stopped_ = false;
    bool killed_ = false;
};

} // namespace platform::posix
