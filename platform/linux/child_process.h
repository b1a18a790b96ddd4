#pragma once
// Starting and waiting for child processes, shared by Process and the few places in the back end
// that run a helper program themselves.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::posix {

// Starts argv[0] (a path, or a name looked up in PATH) directly, never through a shell. The child
// gets default signal handling and an empty signal mask; `quiet` connects its standard input and
// output to /dev/null and starts it in a session of its own. Nothing when it could not be started
// (including a missing program).
std::optional<pid_t> SpawnChild(const std::vector<std::string>& argv, const std::string& workDir,
                                bool quiet);
// The same with further terms: `environment` holds "NAME=value" entries that replace or join
// ours; a non-empty `outputFile` receives standard output and error (appended, created 0600).
std::optional<pid_t> SpawnChild(const std::vector<std::string>& argv, const std::string& workDir,
                                bool quiet, const std::vector<std::string>& environment,
                                const std::string& outputFile);

// Waits up to `ms` milliseconds (negative: no limit, 0: just look) for a child to end and reaps it.
// The exit code, or 128 + the signal number for a child ended by a signal; -1 when the child was
// already reaped elsewhere.
std::optional<int> WaitChild(pid_t pid, int ms);

// Waits like WaitChild but leaves the ended child unreaped (a zombie keeps its pid reserved).
// `pidfd` may be -1. True when it has ended (or is no longer ours to wait for).
bool WaitChildEnded(pid_t pid, int pidfd, int ms);

// Hands over a child we no longer wait for; it is reaped as soon as a later call sees it ended,
// so a long-running program does not collect zombies.
void ReapLater(pid_t pid);

} // namespace platform::posix
