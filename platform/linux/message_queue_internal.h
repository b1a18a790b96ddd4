#pragma once
// Back-end-internal: the state behind platform/message_queue.h, shared by the files that implement
// it. message_targets.cpp keeps the registry of targets, message_thread_queue.cpp makes and tears
// down each thread's queue and posts into it, message_paint.cpp keeps dirty regions,
// message_send.cpp carries sent messages across threads, message_pump.cpp takes and dispatches
// messages and serves the main-loop context, message_timers.cpp runs timers.

#include "platform/message_queue.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::mq {

struct ThreadQueue;

// A message sent from another thread, waiting for the owner's answer. `done`, `delivered` and
// `result` are guarded by the sender's queue lock, on whose condition the sender waits.
struct PendingSend {
    Message message;
    std::shared_ptr<ThreadQueue> sender;
    bool done = false;
    bool delivered = false;
    LResult result = 0;
};

struct Timer {
    ThreadQueue* queue = nullptr;
    WindowHandle window = 0;
    TimerId id = 0;
    TimerProc proc = nullptr;
    GSource* source = nullptr;
    bool due = false;
};

using TimerKey = std::pair<WindowHandle, TimerId>;

struct ThreadQueue : std::enable_shared_from_this<ThreadQueue> {
    ~ThreadQueue() {
        if (pump != nullptr) {
            g_source_destroy(pump);
            g_source_unref(pump);
        }
        if (context != nullptr) {
            g_main_context_unref(context);
        }
    }

    ThreadId thread = 0;
    GMainContext* context = nullptr;
    bool pushedContext = false;

    // Shared with other threads.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Message> posted;
    std::deque<std::shared_ptr<PendingSend>> incoming;
    // Windows with a dirty region, in the order they first got one.
    std::vector<std::pair<WindowHandle, Region>> dirty;
    bool alive = true;

    // Owner thread only.
    bool quitPending = false;
    int quitCode = 0;
    std::map<TimerKey, std::unique_ptr<Timer>> timers;
    std::deque<Timer*> dueTimers;
    GSource* pump = nullptr;
    // Main-loop depths at which our own GetMessage/PeekMessage iterate the context (innermost
    // last).
    std::vector<int> ownLoopDepths;
    std::chrono::steady_clock::time_point lastContextRun = std::chrono::steady_clock::now();
    ThreadMessageHandler threadMessageHandler = nullptr;
    std::function<void()> foreignLoopQuit;
    // Regions handed to WM_PAINTs that are being dispatched (or were taken and not dispatched).
    std::map<WindowHandle, Region> painting;
};

struct TargetEntry {
    IMessageTarget* target = nullptr;
    std::wstring className; // lower-cased
    std::shared_ptr<ThreadQueue> owner;
};

struct Registry {
    std::mutex lock;
    std::map<WindowHandle, TargetEntry> targets; // ordered: FindTarget returns the earliest
    std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
    WindowHandle nextHandle = 0x100;
};

// The process's registry of targets and queues.
Registry& Reg();

inline void Wake(ThreadQueue& queue) {
    queue.wake.notify_all();
    g_main_context_wakeup(queue.context);
}

// ---- the calling thread's queue (message_thread_queue.cpp) -----------------------------------

// Creates the queue on first use; null while the thread is shutting down.
ThreadQueue* CurrentQueue();
// The queue if the thread already has one; never creates it.
ThreadQueue* ExistingQueue();

// ---- targets (message_targets.cpp) ------------------------------------------------------------

// The queue of the thread that owns `window`; null when no target has that handle.
std::shared_ptr<ThreadQueue> OwnerOf(WindowHandle window);
// Calls the target if it is registered and owned by `queue`'s thread (the caller's).
bool DeliverToTarget(ThreadQueue& queue, const Message& message, LResult& result);

// Changes the owner's queue under the registry lock, so that once UnregisterTarget returns nothing
// can still land for that handle. `change` says whether the owner must wake for it. False when no
// live target has that handle.
template <class Change> bool ChangeOwnerQueue(WindowHandle window, Change&& change) {
    std::shared_ptr<ThreadQueue> owner;
    bool wake = false;
    {
        std::lock_guard guard(Reg().lock);
        auto it = Reg().targets.find(window);
        if (it == Reg().targets.end()) {
            return false;
        }
        owner = it->second.owner;
        std::lock_guard queueGuard(owner->lock);
        if (!owner->alive) {
            return false;
        }
        wake = change(*owner);
    }
    if (wake) {
        Wake(*owner);
    }
    return true;
}

// ---- sent messages (message_send.cpp) ---------------------------------------------------------

// Hands the answer to the waiting sender.
void CompleteSend(PendingSend& send, bool delivered, LResult result);
// Handles every message other threads have sent to `queue`'s thread (the caller's).
void ProcessIncoming(ThreadQueue& queue);

// ---- the pump (message_pump.cpp) --------------------------------------------------------------

// Attaches the source that serves the queue while some other loop runs its context.
GSource* AttachPump(ThreadQueue& queue);

// ---- timers (message_timers.cpp) --------------------------------------------------------------

// Kills every timer of the window.
void KillWindowTimers(ThreadQueue& queue, WindowHandle window);
// Kills every timer of the thread (its queue is going away).
void KillAllTimers(ThreadQueue& queue);
// Calls the callback of the timer a WM_TIMER names; false when it has none (or is gone).
bool RunTimerProc(ThreadQueue& queue, const Message& message);

} // namespace platform::mq
