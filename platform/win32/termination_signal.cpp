#include "platform/termination_signal.h"

#include "platform/message_queue.h"

#include <windows.h>
// The message queue's own PostThreadMessage, not the Win32 macro of that name.
#undef PostThreadMessage

#include <mutex>

namespace platform {
namespace {

std::mutex g_lock;
ThreadId g_thread = 0; // the UI thread whose loop gets WM_QUIT; 0 while not watching
bool g_registered = false;

bool EndsTheSession(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread the system starts for the event, so the quit is posted to the UI thread's
// queue rather than to this one.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    ThreadId thread = 0;
    {
        std::lock_guard guard(g_lock);
        thread = g_thread;
    }
    if (thread != 0) {
        platform::PostThreadMessage(thread, WM_QUIT, 0, 0);
    } else if (!EndsTheSession(event)) {
        return FALSE; // no longer watching: the default reaction
    }
    if (EndsTheSession(event)) {
        // The system ends the process as soon as this returns. Not returning gives the teardown
        // the time the system allows; ExitProcess at its end takes this thread along.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

} // namespace

bool QuitOnTerminationSignals() {
    std::lock_guard guard(g_lock);
    if (!g_registered) {
        if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
            return false;
        }
        // Stays registered for the rest of the process, so an event during the teardown that
        // follows the loop waits for it instead of cutting it short.
        g_registered = true;
    }
    g_thread = CurrentThreadId();
    return true;
}

void StopQuitOnTerminationSignals() {
    std::lock_guard guard(g_lock);
    g_thread = 0;
}

} // namespace platform
