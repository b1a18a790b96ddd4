#pragma once
// Starting the outside programs, telling whether a program file is running, and stopping
// processes by program path or by program file name.
//
// Programs are started directly from an argument list, never through a shell. A program path is
// always passed on as the first argument exactly as given, so a folder with spaces or quotes in
// its name cannot change what runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

// Result codes of KillProcessByPath, with the values of the COM codes callers compare against.
inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);

// Wait values of RunProcess: 0 does not wait; a negative value waits without limit.
inline constexpr int kRunNoWait = 0;
inline constexpr int kRunWaitForever = -1;

// The longest program path the process queries accept.
inline constexpr std::size_t kMaxProcessPath = 260;

// The command line that RunProcess stands for: `"program" arguments` when a program is given,
// else the argument text alone.
std::wstring FormatCommandLine(const std::wstring& program, const std::wstring& arguments);

// Splits an argument text (without a program name) into arguments with the command-line rules.
std::vector<std::wstring> SplitArguments(const std::wstring& arguments);

// The argument list that RunProcess starts: the program followed by its split arguments, or the
// split argument text alone when the program is empty.
std::vector<std::wstring> CommandArguments(const std::wstring& program,
                                           const std::wstring& arguments);

// Starts the program with its argument text and waits up to `waitMs` (0: no wait, negative: no
// limit). True when the process was created; neither the wait's outcome nor the exit code is
// examined. `show` asks for a visible window where the platform has such a notion.
bool RunProcess(const std::wstring& program, const std::wstring& arguments, int waitMs, bool show);
// The same with arguments that are already split; each is passed on exactly as given.
bool RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments, int waitMs,
                bool show);

// Starts `argv` without waiting; the handle lets the caller wait for it or stop it.
std::optional<platform::Process> StartProgram(const std::vector<std::wstring>& argv);

// True when a running process (of this user) has exactly this program file. False for an empty
// path or one longer than 260 characters. Paths are compared as the file system does here:
// exactly, case included.
bool IsProcessRunning(const std::wstring& path);

// Full path of the process's program file, or empty.
std::wstring GetProcessImagePath(platform::ProcessId pid);

// Stops every process of this user running exactly this program file. kSOk when at least one was
// stopped, kEFail otherwise, kEInvalidArg for a null path.
std::int32_t KillProcessByPath(const wchar_t* path);
std::int32_t KillProcessByPath(const std::wstring& path);

// Forcibly ends every process of this user whose program file is named `imageName`, with all
// their descendants, then waits up to `waitMs` for them to be gone. True when any was found.
bool TaskKill(const std::wstring& imageName, int waitMs);

// The three stops the engine uses: the model server and its tray program (2000 ms each, before a
// model pull is retried) and the chat client (1000 ms, after its settings were replaced).
bool KillModelServer();
bool KillModelServerApp();
bool KillChatClient();
