#include "platform/terminal.h"

#include "support/utf.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex g_handlerLock; // guards g_handler and is held while it runs
std::function<void()> g_handler;
std::mutex g_registerLock; // guards g_registered
bool g_registered = false;

// The system calls this on a thread of its own for each console event, so the handler may lock,
// print and wait like any other code. Ctrl-C and Ctrl-Break stand for an interrupt; closing the
// console, logging off and shutting down for being told to stop.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    std::lock_guard guard(g_handlerLock);
    if (!g_handler) {
        return FALSE; // the default reaction: end the process
    }
    g_handler();
    return TRUE;
}

UINT g_savedOutputCodePage = 0;

void RestoreOutputCodePage() {
    // The console outlives us (the shell that started us keeps it), so its code page goes back.
    ::SetConsoleOutputCP(g_savedOutputCodePage);
}

} // namespace

bool StdoutIsTerminal() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return output != nullptr && output != INVALID_HANDLE_VALUE &&
           ::GetFileType(output) == FILE_TYPE_CHAR && ::GetConsoleMode(output, &mode) != 0;
}

bool OnInterrupt(std::function<void()> handler) {
    const bool install = static_cast<bool>(handler);
    {
        std::lock_guard guard(g_handlerLock);
        g_handler = std::move(handler);
    }
    std::lock_guard guard(g_registerLock);
    if (install == g_registered) {
        return true;
    }
    if (!::SetConsoleCtrlHandler(OnConsoleEvent, install ? TRUE : FALSE)) {
        return false;
    }
    g_registered = install;
    return true;
}

void IgnoreBrokenPipe() {
    // A write to a pipe whose reader went away already fails here (ERROR_NO_DATA) instead of
    // ending the process: there is nothing to ignore.
}

std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/) {
    // The C runtime's argv is in the old code page; the wide command line has every character.
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i)
        args.push_back(cf::WideToUtf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

void UseUtf8Output() {
    static std::once_flag once;
    std::call_once(once, [] {
        const UINT current = ::GetConsoleOutputCP();
        if (current == 0 || current == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) {
            return; // no console, or already UTF-8
        }
        g_savedOutputCodePage = current;
        std::atexit(RestoreOutputCodePage);
    });
}

} // namespace platform
