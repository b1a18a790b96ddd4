#include "platform/linux/process_handle.h"

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::posix {

namespace {

std::string ProcPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

bool SendThroughPidfd(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

} // namespace

// The command name in parentheses may itself hold spaces and parentheses, so the fields are
// counted after the last ')'.
std::optional<ProcEntry> ReadStat(pid_t pid) {
    std::string text;
    if (ReadRegularFile(ProcPath(pid, "stat"), 4096, text) != ReadOutcome::Ok) {
        return std::nullopt;
    }
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // Fields after the name: 3 state, 4 ppid, 5 pgrp, 6 session, ..., 22 starttime.
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty() && fields.size() < 20) {
        std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        std::size_t end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (fields.size() < 20 || fields[0].empty()) {
        return std::nullopt;
    }
    auto number = [&](std::size_t i) {
        return static_cast<pid_t>(std::strtol(std::string(fields[i]).c_str(), nullptr, 10));
    };
    ProcEntry entry;
    entry.pid = pid;
    entry.state = fields[0][0];
    entry.parent = number(1);
    entry.group = number(2);
    entry.session = number(3);
    entry.startTime = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
    return entry;
}

std::string ImagePathNative(pid_t pid) {
    return ReadExeLink(ProcPath(pid, "exe")).value_or("");
}

std::optional<ProcessHandle> ProcessHandle::Open(pid_t pid, bool withImage) {
    if (pid <= 0) {
        return std::nullopt;
    }
    ProcessHandle handle;
    handle.pid_ = pid;
    handle.pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (withImage) {
        handle.image_ = ImagePathNative(pid);
    }
    auto entry = ReadStat(pid);
    if (!entry) {
        return std::nullopt;
    }
    handle.entry_ = *entry;
    if (handle.pidfd_.Valid()) {
        // Still there after the reads (a zombie counts: it keeps its pid), so they were its own.
        if (!SendThroughPidfd(handle.pidfd_.Get(), 0)) {
            return std::nullopt;
        }
    } else if (withImage) {
        // Kernels without pidfds: a second reading must match, or the pid changed hands.
        auto again = ReadStat(pid);
        if (!again || again->startTime != entry->startTime ||
            ImagePathNative(pid) != handle.image_) {
            return std::nullopt;
        }
    }
    return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), entry_(other.entry_),
      image_(std::move(other.image_)), stopped_(std::exchange(other.stopped_, false)),
      killed_(other.killed_) {}

ProcessHandle::~ProcessHandle() {
    if (stopped_ && !killed_) {
        Send(SIGCONT);
    }
}

bool ProcessHandle::Stop() {
    stopped_ = Send(SIGSTOP) || stopped_;
    return stopped_;
}

bool ProcessHandle::Kill() {
    killed_ = Send(SIGKILL) || killed_;
    return killed_;
}

bool ProcessHandle::Send(int sig) const {
    if (pidfd_.Valid()) {
        return SendThroughPidfd(pidfd_.Get(), sig);
    }
    // Without a pidfd: only while the start time is still the one we saw.
    auto now = ReadStat(pid_);
    return now && now->startTime == entry_.startTime && ::kill(pid_, sig) == 0;
}

} // namespace platform::posix
