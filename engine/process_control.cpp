#include "engine/process_control.h"

#include <chrono>
#include <thread>

#include "platform/folders.h"

namespace {

// How often TaskKill looks whether the processes it stopped are gone.
constexpr auto kGoneCheckInterval = std::chrono::milliseconds(20);

constexpr int kModelServerStopWaitMs = 2000;
constexpr int kChatClientStopWaitMs = 1000;

} // namespace

std::wstring FormatCommandLine(const std::wstring& program, const std::wstring& arguments) {
    if (program.empty())
        return arguments;
    return L"\"" + program + L"\" " + arguments;
}

std::vector<std::wstring> SplitArguments(const std::wstring& arguments) {
    // The first word of a command line follows the program-name rules; a placeholder takes that
    // place so every real argument is split by the argument rules.
    std::vector<std::wstring> argv = platform::SplitCommandLine(L"x " + arguments);
    argv.erase(argv.begin());
    return argv;
}

std::vector<std::wstring> CommandArguments(const std::wstring& program,
                                           const std::wstring& arguments) {
    if (program.empty())
        return platform::SplitCommandLine(arguments);
    std::vector<std::wstring> argv{program};
    for (std::wstring& arg : SplitArguments(arguments))
        argv.push_back(std::move(arg));
    return argv;
}

std::optional<platform::Process> StartProgram(const std::vector<std::wstring>& argv) {
    if (argv.empty() || argv.front().empty())
        return std::nullopt;
    return platform::StartProcess(argv);
}

namespace {

bool StartAndWait(const std::vector<std::wstring>& argv, int waitMs) {
    std::optional<platform::Process> process = StartProgram(argv);
    if (!process)
        return false;
    if (waitMs != kRunNoWait)
        process->Wait(waitMs < 0 ? -1 : waitMs);
    return true;
}

} // namespace

bool RunProcess(const std::wstring& program, const std::wstring& arguments, int waitMs,
                bool /*show*/) {
    return StartAndWait(CommandArguments(program, arguments), waitMs);
}

bool RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments, int waitMs,
                bool /*show*/) {
    if (program.empty())
        return false;
    std::vector<std::wstring> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return StartAndWait(argv, waitMs);
}

bool IsProcessRunning(const std::wstring& path) {
    if (path.empty() || path.size() > kMaxProcessPath)
        return false;
    // The lookup matches the program file name and then the whole path (after resolving links,
    // as the process table shows resolved paths).
    return !platform::FindProcessesByPath(path).empty();
}

std::wstring GetProcessImagePath(platform::ProcessId pid) {
    return platform::ImagePathOfProcess(pid);
}

std::int32_t KillProcessByPath(const wchar_t* path) {
    if (path == nullptr)
        return kEInvalidArg;
    return KillProcessByPath(std::wstring(path));
}

std::int32_t KillProcessByPath(const std::wstring& path) {
    if (path.empty())
        return kEFail;
    return platform::KillByPath(path) ? kSOk : kEFail;
}

bool TaskKill(const std::wstring& imageName, int waitMs) {
    if (!platform::KillByImageName(imageName))
        return false;
    // Processes that received the kill leave the process table once the system has ended them.
    // Looking again stops anything still listed under the name (the same request) and tells
    // whether something was.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kGoneCheckInterval);
        if (!platform::KillByImageName(imageName))
            break;
    }
    return true;
}

bool KillModelServer() {
    return TaskKill(platform::ExecutableName(platform::ProgramName::ModelServer),
                    kModelServerStopWaitMs);
}

bool KillModelServerApp() {
    return TaskKill(platform::ExecutableName(platform::ProgramName::ModelServerApp),
                    kModelServerStopWaitMs);
}

bool KillChatClient() {
    return TaskKill(platform::ExecutableName(platform::ProgramName::ChatClient),
                    kChatClientStopWaitMs);
}
