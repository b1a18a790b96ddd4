#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "platform/linux/child_process.h"
#include "platform/linux/posix_util.h"
#include "platform/linux/process_handle.h"
#include "support/utf.h"

namespace platform {

using posix::ImagePathNative;
using posix::ProcEntry;
using posix::ProcessHandle;
using posix::ReadStat;
using posix::UniqueFd;

ProcessId CurrentProcessId() {
    return ::getpid();
}

// ---- Process ----

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), reaped_(other.reaped_), exitCode_(other.exitCode_) {
    other.pid_ = 0;
    other.pidfd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        reaped_ = other.reaped_;
        exitCode_ = other.exitCode_;
        other.pid_ = 0;
        other.pidfd_ = -1;
    }
    return *this;
}

Process::~Process() {
    Release();
}

void Process::Release() {
    if (Valid() && !reaped_) {
        posix::ReapLater(pid_);
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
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

bool Process::WaitEnded(int ms) {
    if (!Valid()) {
        return false;
    }
    return reaped_ || posix::WaitChildEnded(pid_, pidfd_, ms);
}

bool Process::HasEnded() {
    return Wait(0).has_value();
}

void Process::Kill() {
    if (!Valid() || reaped_) {
        return;
    }
    if (pidfd_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    } else {
        ::kill(pid_, SIGKILL);
    }
    Wait(-1);
}

bool Process::KillTree() {
    if (!Valid() || reaped_) {
        return false;
    }
    return KillProcessTree(pid_);
}

std::optional<Process> StartProcess(const std::vector<std::wstring>& argv,
                                    const std::wstring& workDir) {
    StartOptions options;
    options.workDir = workDir;
    return StartProcessWith(argv, options);
}

std::optional<Process> StartProcessWith(const std::vector<std::wstring>& argv,
                                        const StartOptions& options) {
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
    if (!options.workDir.empty()) {
        auto native = posix::OsPath(options.workDir);
        if (!native) {
            return std::nullopt;
        }
        dir = *native;
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : options.environment) {
        if (name.empty() || name.find(L'=') != std::wstring::npos) {
            return std::nullopt;
        }
        environment.push_back(cf::WideToUtf8(name) + "=" + cf::WideToUtf8(value));
    }
    std::string output;
    if (!options.outputFile.empty()) {
        auto native = posix::OsPath(options.outputFile);
        if (!native) {
            return std::nullopt;
        }
        output = *native;
    }
    // Programs we start live on their own: no terminal signals from our session, and no pipe of
    // ours held open by a tray program that outlives us.
    auto pid = posix::SpawnChild(args, dir, true, environment, output);
    if (!pid) {
        return std::nullopt;
    }
    Process process;
    process.pid_ = *pid;
    // Not reaped yet, so the pid is still this child's.
    process.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    return process;
}

std::optional<Process> StartCommandLine(const std::wstring& commandLine,
                                        const std::wstring& workDir) {
    return StartProcess(SplitCommandLine(commandLine), workDir);
}

// ---- Finding and stopping processes through /proc ----

namespace {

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

std::string_view BaseName(std::string_view path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Processes of ours (never this one) whose program file satisfies `matches`.
template <typename Match> std::vector<ProcessHandle> FindOurs(Match matches) {
    std::vector<ProcessHandle> found;
    const pid_t self = ::getpid();
    for (pid_t pid : AllPids()) {
        if (pid == self || !OwnedByUs(pid)) {
            continue;
        }
        // A first look picks the candidates; the handle then reads again, tied to the process.
        const std::string seen = ImagePathNative(pid);
        if (seen.empty() || !matches(seen)) {
            continue;
        }
        auto handle = ProcessHandle::Open(pid, true);
        if (handle && !handle->Image().empty() && matches(handle->Image())) {
            found.push_back(std::move(*handle));
        }
    }
    return found;
}

// Stops the given processes and then, round by round, every process of ours that descends from
// one of them or shares a group or session that one of them leads: a stopped process cannot start
// new children, so the family is complete when a round finds nobody new. Only then is everyone
// killed, so no child escapes by being adopted elsewhere when its parent dies. True when at least
// one was killed.
bool KillFamily(std::vector<ProcessHandle> roots) {
    const pid_t self = ::getpid();
    std::map<pid_t, ProcessHandle> family;
    std::set<pid_t> leaders; // groups and sessions led by a member
    // Never our own group or session: that would take this program and its siblings along.
    auto lead = [&, group = ::getpgrp(), session = ::getsid(0)](const ProcEntry& entry) {
        if ((entry.group == entry.pid || entry.session == entry.pid) && entry.pid != group &&
            entry.pid != session) {
            leaders.insert(entry.pid);
        }
    };
    auto take = [&](ProcessHandle handle) {
        if (!handle.Stop()) {
            return false; // gone already
        }
        const ProcEntry entry = handle.Entry();
        lead(entry);
        family.emplace(entry.pid, std::move(handle));
        return true;
    };
    for (ProcessHandle& root : roots) {
        const ProcEntry entry = root.Entry();
        if (entry.pid == self || family.contains(entry.pid)) {
            continue;
        }
        // A root that has just ended still holds its pid until it is reaped, and the group or
        // session it leads may still have members.
        if (!take(std::move(root))) {
            lead(entry);
        }
    }
    if (family.empty() && leaders.empty()) {
        return false;
    }
    auto belongs = [&](const ProcEntry& entry) {
        return family.contains(entry.parent) || leaders.contains(entry.group) ||
               leaders.contains(entry.session);
    };
    for (int round = 0; round < 32; ++round) {
        bool grew = false;
        for (bool changed = true; changed;) {
            changed = false;
            for (pid_t pid : AllPids()) {
                if (pid == self || family.contains(pid)) {
                    continue;
                }
                auto seen = ReadStat(pid);
                if (!seen || !belongs(*seen) || !OwnedByUs(pid)) {
                    continue;
                }
                // Read again through the handle, tied to the process it will signal.
                auto handle = ProcessHandle::Open(pid, false);
                if (handle && belongs(handle->Entry())) {
                    changed = take(std::move(*handle)) || changed;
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
        any = handle.Kill() || any;
    }
    return any;
}

std::optional<std::string> ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

std::vector<ProcessHandle> FindByPath(const std::wstring& path) {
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
    for (const ProcessHandle& handle : FindByPath(path)) {
        pids.push_back(handle.Entry().pid);
    }
    return pids;
}

bool IsRunningByPath(const std::wstring& path) {
    return !FindProcessesByPath(path).empty();
}

std::vector<ProcessId> FindProcessesUnder(const std::wstring& folder) {
    std::vector<ProcessId> pids;
    auto native = posix::OsPath(folder);
    if (!native || native->empty()) {
        return pids;
    }
    std::string prefix = ResolvedPath(*native).value_or(*native);
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    prefix += '/';
    auto inside = [&](const std::string& image) { return image.rfind(prefix, 0) == 0; };
    for (const ProcessHandle& handle : FindOurs(inside)) {
        pids.push_back(handle.Entry().pid);
    }
    return pids;
}

bool AskToEnd(ProcessId pid) {
    if (pid <= 0 || pid == ::getpid() || !OwnedByUs(pid)) {
        return false;
    }
    return ::kill(pid, SIGTERM) == 0;
}

bool KillByPath(const std::wstring& path) {
    bool any = false;
    for (ProcessHandle& handle : FindByPath(path)) {
        any = handle.Kill() || any;
    }
    return any;
}

bool KillByImageName(const std::wstring& imageName) {
    if (imageName.empty() || imageName.find(L'/') != std::wstring::npos ||
        imageName.find(L'\0') != std::wstring::npos) {
        return false;
    }
    // The folder the kill is confined to, as /proc shows program files (resolved), ending in '/'.
    std::optional<std::string> scope;
    if (const char* within = std::getenv(kKillScopeVariable)) {
        auto resolved = within[0] == '/' ? ResolvedPath(within) : std::nullopt;
        struct stat st {};
        if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return false;
        }
        scope = *resolved == "/" ? *resolved : *resolved + '/';
    }
    const std::string name = cf::WideToUtf8(imageName);
    return KillFamily(FindOurs([&](const std::string& image) {
        return BaseName(image) == name && (!scope || image.rfind(*scope, 0) == 0);
    }));
}

bool KillProcessTree(ProcessId root) {
    if (root <= 0 || root == ::getpid()) {
        return false;
    }
    std::vector<ProcessHandle> roots;
    if (auto handle = ProcessHandle::Open(root, false)) {
        roots.push_back(std::move(*handle));
    }
    return KillFamily(std::move(roots));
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
