#pragma once
// Processes: start from a command line (split by the Windows quoting rules, never through a
// shell), wait with a limit, and find or stop processes by their program file.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Splits a command line the way the Windows C runtime does: white space separates arguments,
// double quotes group, backslashes escape quotes only when they precede one (2n -> n, 2n+1 -> n
// and a literal quote), "" inside quotes is a literal quote.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);

// The reverse: one argument written so that SplitCommandLine, CommandLineToArgvW and the C runtime
// all read it back unchanged (quoted when empty or holding blanks or quotes; backslashes doubled
// only before a quote, including the closing one).
std::wstring QuoteArgument(const std::wstring& argument);
// A whole command line for argv. The program name is always quoted and taken literally (a file
// name cannot hold a quote); the arguments go through QuoteArgument. Empty when argv is empty or
// the program name holds a quote.
std::wstring JoinCommandLine(const std::vector<std::wstring>& argv);

using ProcessId = std::int32_t;

ProcessId CurrentProcessId();

struct StartOptions;

class Process {
public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process(); // does not stop the process; reaps it if it has ended

    bool Valid() const { return pid_ > 0; }
    ProcessId Id() const { return pid_; }

    // Waits up to `ms` milliseconds (negative: no limit). The exit code when it ended.
    std::optional<int> Wait(int ms);
    // Waits the same way but leaves an ended process unreaped: its pid (and the group and session
    // it leads) cannot be reused until Wait, so another thread may still signal it safely.
    bool WaitEnded(int ms);
    bool HasEnded();
    void Kill(); // SIGKILL, then reaps
    // SIGKILL to the process and everything it started: its descendants and the members of the
    // group and session it leads. Does not reap. True when anything was killed.
    bool KillTree();

private:
    friend std::optional<Process> StartProcess(const std::vector<std::wstring>&,
                                               const std::wstring&);
    friend std::optional<Process> StartProcessWith(const std::vector<std::wstring>&,
                                                   const StartOptions&);
    friend std::optional<Process> StartCommandLine(const std::wstring&, const std::wstring&);
    void Release();

    ProcessId pid_ = 0;
#ifdef _WIN32
    Process(ProcessId pid, void* handle, void* job) : pid_(pid), handle_(handle), job_(job) {}

    void* handle_ = nullptr; // the process; keeps its id from being reused while we hold it
    void* job_ = nullptr;    // the job it and everything it starts run in
#else
    int pidfd_ = -1; // readable once the process ended; -1 on kernels without pidfds
#endif
    bool reaped_ = false;
    int exitCode_ = 0;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments; `workDir` empty keeps
// ours. The program gets no standard streams of ours and a session of its own, so it outlives our
// terminal and never holds our output open.
std::optional<Process> StartProcess(const std::vector<std::wstring>& argv,
                                    const std::wstring& workDir = L"");
// How StartProcessWith runs a program beyond its arguments.
struct StartOptions {
    std::wstring workDir; // empty: ours
    // Variables set (or replaced) in the program's environment; everything else is inherited.
    std::vector<std::pair<std::wstring, std::wstring>> environment;
    // Standard output and error appended to this file (created with mode 0600); empty: nowhere.
    std::wstring outputFile;
    // Windows: the last argument ends the command line as it is, unquoted, for programs that take
    // the rest of their command line as one value (an NSIS setup's "/D=" must come last, without
    // quotes, spaces and all). Programs that get argv (Linux) get the same arguments either way.
    bool lastArgumentAsIs = false;
};
// StartProcess with an environment of its own and its output kept in a file; the program still
// gets a session of its own and no descriptor of ours.
std::optional<Process> StartProcessWith(const std::vector<std::wstring>& argv,
                                        const StartOptions& options);
// Splits the command line first.
std::optional<Process> StartCommandLine(const std::wstring& commandLine,
                                        const std::wstring& workDir = L"");

// Full path of the program file of a process; empty when it cannot be read.
std::wstring ImagePathOfProcess(ProcessId pid);
// Processes of the current user whose program file is exactly `path`.
std::vector<ProcessId> FindProcessesByPath(const std::wstring& path);
bool IsRunningByPath(const std::wstring& path);
// Processes of the current user whose program file lies inside `folder` (at any depth).
std::vector<ProcessId> FindProcessesUnder(const std::wstring& folder);
// Asks a process of ours to end (SIGTERM): a program that saves on the way out gets to.
bool AskToEnd(ProcessId pid);
// SIGKILL every process of the current user running `path`; true when at least one was signalled.
bool KillByPath(const std::wstring& path);
// SIGKILL every process of the current user whose program file name is `imageName`, and all their
// descendants. True when at least one was signalled.
// With PELORIN_KILL_SCOPE set, only programs whose file lies inside that folder are matched; a
// value that is empty or not an absolute folder matches nothing. Test runs and the demo set it to
// their own folder, so that stopping "the model server" never reaches a real one of the user's, or
// the copies of a run beside them.
bool KillByImageName(const std::wstring& imageName);
// The variable that confines KillByImageName.
inline constexpr char kKillScopeVariable[] = "PELORIN_KILL_SCOPE";
// SIGKILL to the process and to every process of ours that descends from it or belongs to a group
// or session it leads, stopping them all first so none can start another meanwhile. The process
// is opened through a pidfd before anything about it is read, so a pid that changed hands is
// never signalled. True when anything was killed.
bool KillProcessTree(ProcessId root);
// Adds the execute bits that match the read bits.
bool MarkExecutable(const std::wstring& path);

// Whether programs here are Windows executables (else ELF files).
#ifdef _WIN32
inline constexpr bool kRunsWindowsPrograms = true;
#else
inline constexpr bool kRunsWindowsPrograms = false;
#endif

} // namespace platform
