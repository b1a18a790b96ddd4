/*
 * Starts programs with posix_spawn and waits for them with or without reaping. A caller keeps the
 * pid from SpawnChild and ends with WaitChild, or passes it to ReapLater, which parks it in a
 * locked list if it is still running. Each later SpawnChild sweeps that list first. Timed waits
 * poll a pidfd where there is one and otherwise look again after growing pauses.
 */
#include "platform/linux/child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/posix_util.h"

extern char** environ;

namespace platform::posix {

namespace {

std::mutex orphanLock;
std::vector<pid_t> orphans;

// Folds both kinds of ending into one number as shells do: exit(3) gives 3, a child killed by
// signal 9 gives 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Reaps the child if it has ended.
std::optional<int> TryReap(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return DecodeStatus(status);
        }
        // Zero from waitpid with WNOHANG means the child exists but is still running.
        if (r == 0) {
            return std::nullopt;
        }
        if (errno == EINTR) {
            continue;
        }
        return -1; // ECHILD: not (or no longer) our child to wait for
    }
}

void SweepOrphans() {
    std::lock_guard guard(orphanLock);
    // TryReap also returns a value (-1) for a pid that is no longer our child, so such entries
    // leave the list too.
    std::erase_if(orphans, [](pid_t pid) { return TryReap(pid).has_value(); });
}

// Ties the spawn actions and attributes to a scope, so the early returns in SpawnChild release
// them. Copying is off because two owners would destroy the same objects.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

} // namespace

std::optional<pid_t> SpawnChild(const std::vector<std::string>& argv, const std::string& workDir,
                                bool quiet) {
    return SpawnChild(argv, workDir, quiet, {}, {});
}

std::optional<pid_t> SpawnChild(const std::vector<std::string>& argv, const std::string& workDir,
                                bool quiet, const std::vector<std::string>& environment,
                                const std::string& outputFile) {
    SweepOrphans();
    if (argv.empty() || argv[0].empty()) {
        return std::nullopt;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // A C string ends at the first NUL, so the child would see a silently shortened argument.
        if (arg.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        // These pointers refer into argv's own strings, which must stay unchanged until the spawn
        // call returns.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    // Our environment with the given entries in place of ours of the same name.
    std::vector<std::string> merged;
    std::vector<char*> envp;
    // With no entries given, envp stays empty and the child gets our environ as it is.
    if (!environment.empty()) {
        auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
            const std::string entry = *at;
            const bool replaced =
                std::any_of(environment.begin(), environment.end(),
                            [&](const std::string& own) { return nameOf(own) == nameOf(entry); });
            if (!replaced)
                merged.push_back(entry);
        }
        for (const std::string& entry : environment) {
            if (entry.find('\0') != std::string::npos || entry.find('=') == std::string::npos)
                return std::nullopt;
            merged.push_back(entry);
        }
        // Pointers are taken only once merged is complete, since growing the vector could move the
        // strings.
        for (std::string& entry : merged)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    SpawnSetup setup;
    if (quiet) {
        for (int fd = 0; fd <= 2; ++fd) {
            // Standard input always reads /dev/null here. Output and error open the file
            // separately, and O_APPEND keeps them from overwriting each other. Without quiet,
            // outputFile is not used.
            const bool toFile = fd > 0 && !outputFile.empty();
            const int added =
                toFile ? ::posix_spawn_file_actions_addopen(&setup.actions_, fd, outputFile.c_str(),
                                                            O_WRONLY | O_CREAT | O_APPEND, 0600)
                       : ::posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null",
                                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
            if (added != 0) {
                return std::nullopt;
            }
        }
    }
    // The child gets our standard streams (or /dev/null) and nothing else: no socket, lock or
    // file of ours may stay open in a program that outlives us.
    if (::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3) != 0) {
        return std::nullopt;
    }
    // Actions run in the order added, so a relative outputFile is opened from our current folder,
    // before the child changes to workDir. The program starts after that, so a relative argv[0]
    // containing a slash is resolved in workDir.
    if (!workDir.empty() &&
        ::posix_spawn_file_actions_addchdir_np(&setup.actions_, workDir.c_str()) != 0) {
        return std::nullopt;
    }
    // Signals we ignore or block (a GUI program ignores SIGPIPE, for one) must not leak into
    // the programs we start.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&setup.attr_, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (quiet)
        flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&setup.attr_, flags);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so any nonzero result is a failure.
    if (::posix_spawnp(&pid, args[0], &setup.actions_, &setup.attr_, args.data(),
                       envp.empty() ? environ : envp.data()) != 0) {
        return std::nullopt;
    }
    return pid;
}

std::optional<int> WaitChild(pid_t pid, int ms) {
    if (auto code = TryReap(pid)) {
        return code;
    }
    if (ms == 0) {
        return std::nullopt;
    }
    if (ms < 0) {
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid, &status, 0);
            if (r == pid) {
                return DecodeStatus(status);
            }
            if (errno != EINTR) {
                return -1;
            }
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    auto remainingMs = [&]() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped at 0 because poll takes a negative timeout as "wait forever".
        return static_cast<int>(std::max<long long>(0, left.count()));
    };

    // A pidfd becomes readable when the child ends: the wait costs nothing while it runs.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.Valid()) {
        struct pollfd watch {
            pidfd.Get(), POLLIN, 0
        };
        for (;;) {
            // The time left is worked out again after each interrupting signal, so signals do not
            // lengthen the wait.
            int r = ::poll(&watch, 1, remainingMs());
            if (r >= 0 || errno != EINTR) {
                break;
            }
        }
        // Whether poll saw the end, timed out or failed, this check decides: nothing if the child
        // still runs.
        return TryReap(pid);
    }

    // Kernels without pidfds: look again after growing pauses (1 ms up to 50 ms).
    long pauseMs = 1;
    for (;;) {
        int left = remainingMs();
        if (left == 0) {
            return TryReap(pid);
        }
        // The last pause is cut to the time left. With 100 ms the pauses are about 1, 2, 4, 8, 16,
        // 32 and then the remaining 37.
        long step = std::min<long>(pauseMs, left);
        struct timespec pause {
            step / 1000, (step % 1000) * 1000000L
        };
        ::nanosleep(&pause, nullptr);
        if (auto code = TryReap(pid)) {
            return code;
        }
        pauseMs = std::min<long>(pauseMs * 2, 50);
    }
}

bool WaitChildEnded(pid_t pid, int pidfd, int ms) {
    auto ended = [pid](int options) {
        for (;;) {
            siginfo_t info{};
            // WNOWAIT leaves the child waitable, so a later WaitChild can still fetch its exit
            // code.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options) == 0) {
                // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then stays 0,
                // which tells the two cases apart.
                return info.si_pid == pid;
            }
            if (errno != EINTR) {
                return true; // ECHILD: not (or no longer) ours to wait for
            }
        }
    };
    if (ended(WNOHANG)) {
        return true;
    }
    if (ms == 0) {
        return false;
    }
    if (ms < 0) {
        return ended(0);
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    auto remainingMs = [&]() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    if (pidfd >= 0) {
        struct pollfd watch {
            pidfd, POLLIN, 0
        };
        // Only an interrupted poll is repeated; the check below gives the answer after a timeout
        // as well.
        while (::poll(&watch, 1, remainingMs()) < 0 && errno == EINTR) {
        }
        return ended(WNOHANG);
    }
    long pauseMs = 1;
    while (!ended(WNOHANG)) {
        int left = remainingMs();
        if (left == 0) {
            return false;
        }
        long step = std::min<long>(pauseMs, left);
        struct timespec pause {
            step / 1000, (step % 1000) * 1000000L
        };
        ::nanosleep(&pause, nullptr);
        pauseMs = std::min<long>(pauseMs * 2, 50);
    }
    return true;
}

void ReapLater(pid_t pid) {
    // A child that has already ended is reaped at once and never enters the list.
    if (TryReap(pid)) {
        return;
    }
    std::lock_guard guard(orphanLock);
    orphans.push_back(pid);
}

} // namespace platform::posix
