#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/child_process.h"
#include "platform/linux/posix_util.h"
#include "support/utf.h"

namespace platform {

using posix::UniqueFd;

// ---- Process ----

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), exitCode_(other.exitCode_) {
    other.pid_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (Valid() && !reaped_) {
            posix::ReapLater(pid_);
        }
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        exitCode_ = other.exitCode_;
        other.pid_ = 0;
    }
    return *this;
}

Process::~Process() {
    if (Valid() && !reaped_) {
        posix::ReapLater(pid_);
    }
}

std::optional<int> Process::Wait(int ms) {
    if (!Valid()) {
        return std::nullopt;
    }
    if (!reaped_) {
        auto code = posix::WaitChild(pid_, ms);
        if (!code) {
            return std::nullopt;
        }
        reaped_ = true;
        exitCode_ = *code;
    }
    return exitCode_;
}

bool Process::HasEnded() {
    return Wait(0).has_value();
}

void Process::Kill() {
    if (!Valid() || reaped_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    Wait(-1);
}

std::optional<Process> StartProcess(const std::vector<std::wstring>& argv,
                                    const std::wstring& workDir) {
    if (argv.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> args;
    for (const std::wstring& arg : argv) {
        if (arg.find(L'\0') != std::wstring::npos) {
            return std::nullopt;
        }
        args.push_back(cf::WideToUtf8(arg));
    }
    std::string dir;
    if (!workDir.empty()) {
        auto native = posix::OsPath(workDir);
        if (!native) {
            return std::nullopt;
        }
        dir = *native;
    }
    // Programs we start live on their own: no terminal signals from our session, and no pipe of
    // ours held open by a tray program that outlives us.
    auto pid = posix::SpawnChild(args, dir, true);
    if (!pid) {
        return std::nullopt;
    }
    Process process;
    process.pid_ = *pid;
    return process;
}

std::optional<Process> StartCommandLine(const std::wstring& commandLine,
                                        const std::wstring& workDir) {
    return StartProcess(SplitCommandLine(commandLine), workDir);
}

// ---- Finding and stopping processes through /proc ----

namespace {

struct ProcEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long startTime = 0; // clock ticks after boot: tells a reused pid apart
};

std::string ProcPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Parent and start time from /proc/<pid>/stat. The command name in parentheses may itself hold
// spaces and parentheses, so the fields are counted after the last ')'.
std::optional<ProcEntry> ReadStat(pid_t pid) {
    std::string text;
    if (posix::ReadRegularFile(ProcPath(pid, "stat"), 4096, text) != posix::ReadOutcome::Ok) {
        return std::nullopt;
    }
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // Fields after the name: 3 state, 4 ppid, ..., 22 starttime.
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
    if (fields.size() < 20) {
        return std::nullopt;
    }
    ProcEntry entry;
    entry.pid = pid;
    entry.parent = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
    entry.startTime = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
    return entry;
}

bool OwnedByUs(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

std::vector<pid_t> AllPids() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return pids;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0 && pid <= INT32_MAX) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(dir);
    return pids;
}

std::string ImagePathNative(pid_t pid) {
    return posix::ReadExeLink(ProcPath(pid, "exe")).value_or("");
}

std::string_view BaseName(std::string_view path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Processes of ours (never this one) whose program file satisfies `matches`.
template <typename Match> std::vector<ProcEntry> FindOurs(Match matches) {
    std::vector<ProcEntry> found;
    const pid_t self = ::getpid();
    for (pid_t pid : AllPids()) {
        if (pid == self || !OwnedByUs(pid)) {
            continue;
        }
        std::string image = ImagePathNative(pid);
        if (image.empty() || !matches(image)) {
            continue;
        }
        if (auto entry = ReadStat(pid)) {
            found.push_back(*entry);
        }
    }
    return found;
}

// A handle on one process as it was seen in /proc: once the pidfd is open and the start time is
// still the one we saw, signals cannot reach another process that reused the pid.
class ProcessHandle {
public:
    ProcessHandle(ProcessHandle&&) = default;
    explicit ProcessHandle(const ProcEntry& seen) : pid_(seen.pid) {
        pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0)));
        auto now = ReadStat(seen.pid);
        alive_ = now && now->startTime == seen.startTime;
    }
    bool Signal(int sig) const {
        if (!alive_) {
            return false;
        }
        if (pidfd_.Valid()) {
            return ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0) == 0;
        }
        return ::kill(pid_, sig) == 0;
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    bool alive_ = false;
};

std::optional<std::string> ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

std::vector<ProcEntry> FindByPath(const std::wstring& path) {
    auto native = posix::OsPath(path);
    if (!native) {
        return {};
    }
    // /proc shows the resolved program file, so a path through a link matches too.
    std::string wanted = *native;
    std::string resolved = ResolvedPath(wanted).value_or(wanted);
    return FindOurs([&](const std::string& image) { return image == wanted || image == resolved; });
}

} // namespace

std::wstring ImagePathOfProcess(ProcessId pid) {
    if (pid <= 0) {
        return L"";
    }
    return cf::Utf8ToWide(ImagePathNative(pid));
}

std::vector<ProcessId> FindProcessesByPath(const std::wstring& path) {
    std::vector<ProcessId> pids;
    auto native = posix::OsPath(path);
    if (native && ResolvedPath(*native).value_or(*native) == ImagePathNative(::getpid())) {
        pids.push_back(::getpid());
    }
    for (const ProcEntry& entry : FindByPath(path)) {
        pids.push_back(entry.pid);
    }
    return pids;
}

bool IsRunningByPath(const std::wstring& path) {
    return !FindProcessesByPath(path).empty();
}

bool KillByPath(const std::wstring& path) {
    bool any = false;
    for (const ProcEntry& entry : FindByPath(path)) {
        any = ProcessHandle(entry).Signal(SIGKILL) || any;
    }
    return any;
}

bool KillByImageName(const std::wstring& imageName) {
    if (imageName.empty() || imageName.find(L'/') != std::wstring::npos ||
        imageName.find(L'\0') != std::wstring::npos) {
        return false;
    }
    const std::string name = cf::WideToUtf8(imageName);
    const pid_t self = ::getpid();

    // Stop the matches first and then their descendants, round by round: a stopped process cannot
    // start new children, so the family is complete when a round finds nobody new. Only then is
    // everyone killed, so no child escapes by being adopted elsewhere when its parent dies.
    std::map<pid_t, ProcessHandle> family;
    auto take = [&](const ProcEntry& entry) {
        ProcessHandle handle(entry);
        if (!handle.Signal(SIGSTOP)) {
            return false; // gone already, or the pid now belongs to someone else
        }
        family.emplace(entry.pid, std::move(handle));
        return true;
    };
    for (const ProcEntry& entry :
         FindOurs([&](const std::string& image) { return BaseName(image) == name; })) {
        take(entry);
    }
    if (family.empty()) {
        return false;
    }
    for (int round = 0; round < 32; ++round) {
        std::vector<ProcEntry> snapshot;
        for (pid_t pid : AllPids()) {
            if (auto entry = ReadStat(pid)) {
                snapshot.push_back(*entry);
            }
        }
        bool grew = false;
        for (bool changed = true; changed;) {
            changed = false;
            for (const ProcEntry& entry : snapshot) {
                if (entry.pid != self && family.contains(entry.parent) &&
                    !family.contains(entry.pid) && OwnedByUs(entry.pid)) {
                    changed = take(entry) || changed;
                }
            }
            grew = grew || changed;
        }
        if (!grew) {
            break;
        }
    }
    bool any = false;
    for (auto& [pid, handle] : family) {
        any = handle.Signal(SIGKILL) || any;
    }
    return any;
}

bool MarkExecutable(const std::wstring& path) {
    auto native = posix::OsPath(path);
    struct stat st {};
    if (!native || ::stat(native->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode | ((mode & 0444) >> 2);
    return wanted == mode || ::chmod(native->c_str(), wanted) == 0;
}

} // namespace platform
