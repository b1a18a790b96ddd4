#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The self-pipe: the signal handler writes one byte, the watcher thread reads it. Both ends live
// for the rest of the process once the watch is set up.
int g_pipe[2] = {-1, -1};

std::mutex g_handlerLock; // guards g_handler and is held while it runs
std::function<void()> g_handler;

void OnSignal(int signalNumber) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: a full pipe already holds a wake-up, so a lost byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void Watch() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(g_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        std::lock_guard guard(g_handlerLock);
        if (g_handler)
            g_handler();
    }
}

bool SetUpWatch() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0)
        return false;
    const int flags = ::fcntl(g_pipe[1], F_GETFL);
    ::fcntl(g_pipe[1], F_SETFL, flags | O_NONBLOCK);
    try {
        std::thread(Watch).detach(); // blocked in read() until the process ends
    } catch (...) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    return true;
}

} // namespace

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool OnInterrupt(std::function<void()> handler) {
    static const bool watching = SetUpWatch();
    if (!watching)
        return false;
    const bool install = static_cast<bool>(handler);
    {
        std::lock_guard guard(g_handlerLock);
        g_handler = std::move(handler);
    }
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = install ? OnSignal : SIG_DFL;
    bool ok = true;
    for (const int signalNumber : kSignals)
        ok = ::sigaction(signalNumber, &action, nullptr) == 0 && ok;
    return ok;
}

void IgnoreBrokenPipe() {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void UseUtf8Output() {}

} // namespace platform
