// Each thread's queue: made on first use with the main-loop context it serves, filled by posts from
// any thread, and torn down when the thread ends.

#include "platform/clock.h"
#include "platform/linux/main_context.h"
#include "platform/linux/message_queue_internal.h"
#include "platform/message_queue.h"

#include <glib.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

using namespace mq;

namespace {

// Runs on the ending thread. Removing the registry entries first stops new posts. A sender that
// fetched the owner earlier is stopped by alive instead.
void ShutDownQueue(const std::shared_ptr<ThreadQueue>& queue) {
    {
        std::lock_guard guard(Reg().lock);
        auto it = Reg().queues.find(queue->thread);
        // The entry is erased only if it still refers to this queue, so a newer queue under the
        // same thread id would be left in place.
        if (it != Reg().queues.end() && it->second == queue) {
            Reg().queues.erase(it);
        }
        std::erase_if(Reg().targets, [&](const auto& item) { return item.second.owner == queue; });
    }
    std::deque<std::shared_ptr<PendingSend>> orphans;
    {
        std::lock_guard guard(queue->lock);
        queue->alive = false;
        // Waiting sends are moved out so they can be answered after this lock is released, since
        // CompleteSend locks each sender's queue.
        orphans.swap(queue->incoming);
        // Payloads of messages nobody will take are the posters' loss, as with a closed window.
        queue->posted.clear();
        queue->dirty.clear();
    }
    // Each waiting sender wakes with delivered false, so its SendMessage returns 0 instead of
    // hanging.
    for (auto& send : orphans) {
        CompleteSend(*send, false, 0);
    }
    KillAllTimers(*queue);
    if (queue->pump != nullptr) {
        g_source_destroy(queue->pump);
        g_source_unref(queue->pump);
        // Cleared so that the ThreadQueue destructor, which may run later when the last reference
        // goes, does not release the source again.
        queue->pump = nullptr;
    }
    // Only a context pushed by CurrentQueue is popped, and it must be popped on the thread that
    // pushed it. The reference itself is dropped in the destructor.
    if (queue->pushedContext) {
        g_main_context_pop_thread_default(queue->context);
        queue->pushedContext = false;
    }
}

// Trivially destructible, so they stay readable while the thread's destructors run.
thread_local ThreadQueue* t_queue = nullptr;
// A null t_queue alone could mean "not made yet" or "already gone"; this flag tells CurrentQueue
// which, so it does not build a second queue during thread exit.
thread_local bool t_queueGone = false;

// Its thread-local destructor is what starts the teardown when the thread ends. The flags change
// before ShutDownQueue runs, so code called from there sees no current queue.
class QueueHolder {
public:
    ~QueueHolder() {
        t_queue = nullptr;
        t_queueGone = true;
        if (queue_) {
            ShutDownQueue(queue_);
        }
    }
    void Hold(std::shared_ptr<ThreadQueue> queue) { queue_ = std::move(queue); }

private:
    std::shared_ptr<ThreadQueue> queue_;
};
thread_local QueueHolder t_holder;

} // namespace

namespace mq {

// The returned pointer is borrowed from the thread's holder and is valid on this thread until its
// thread-locals are destroyed.
ThreadQueue* CurrentQueue() {
    if (t_queue != nullptr || t_queueGone) {
        return t_queue;
    }
    auto queue = std::make_shared<ThreadQueue>();
    queue->thread = CurrentThreadId();
    // The process's first thread serves the global default context (the toolkit's); other threads
    // serve their own thread-default context, made here when they have none.
    if (GMainContext* pushed = g_main_context_get_thread_default()) {
        // Each branch leaves the queue owning one reference to its context, matching the single
        // unref in the ThreadQueue destructor.
        queue->context = g_main_context_ref(pushed);
    } else if (static_cast<ThreadId>(getpid()) == queue->thread) {
        // On Linux the first thread's id equals the process id: in process 4200, thread 4200 takes
        // this branch, while thread 4203 gets a context of its own.
        queue->context = g_main_context_ref(g_main_context_default());
    } else {
        queue->context = g_main_context_new();
        g_main_context_push_thread_default(queue->context);
        queue->pushedContext = true;
    }
    queue->pump = AttachPump(*queue);

    {
        std::lock_guard guard(Reg().lock);
        // From here other threads can find the queue, so its context and pump must already be set
        // up.
        Reg().queues[queue->thread] = queue;
    }
    t_holder.Hold(queue);
    t_queue = queue.get();
    return t_queue;
}

ThreadQueue* ExistingQueue() {
    return t_queue;
}

} // namespace mq

ThreadId CurrentThreadId() {
    return OsThreadId();
}

// Call this on a thread before others use PostThreadMessage on it, since posting does not create
// the receiver's queue.
bool EnsureMessageQueue() {
    return CurrentQueue() != nullptr;
}

// True means the message was queued, not that it was handled. Any pointer in the parameters must
// stay valid until the owner takes the message.
bool PostMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    return ChangeOwnerQueue(window, [&](ThreadQueue& owner) {
        owner.posted.push_back(Message{window, message, wParam, lParam});
        return true;
    });
}

bool PostThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam) {
    std::shared_ptr<ThreadQueue> owner;
    {
        std::lock_guard guard(Reg().lock);
        auto it = Reg().queues.find(thread);
        if (it == Reg().queues.end()) {
            return false;
        }
        owner = it->second;
        // The registry lock is taken before the queue lock, as in ChangeOwnerQueue; the reverse
        // order elsewhere could deadlock.
        std::lock_guard queueGuard(owner->lock);
        if (!owner->alive) {
            return false;
        }
        owner->posted.push_back(Message{0, message, wParam, lParam});
    }
    Wake(*owner);
    return true;
}

// Quitting is a flag rather than a queued message, so a second call before it is taken just
// replaces the exit code. Only the calling thread's queue is affected, so no lock is needed.
void PostQuitMessage(int exitCode) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return;
    }
    self->quitPending = true;
    self->quitCode = exitCode;
    g_main_context_wakeup(self->context);
}

bool PostInputMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    if (message != WM_MOUSEMOVE) {
        return PostMessage(window, message, wParam, lParam);
    }
    return ChangeOwnerQueue(window, [&](ThreadQueue& owner) {
        auto& posted = owner.posted;
        // Only the newest entry can absorb a move, which keeps the order relative to other
        // messages. Two moves in a row become one with the latest lParam, but move, click, move
        // stays three. A different wParam also keeps moves apart.
        if (!posted.empty() && posted.back().window == window &&
            posted.back().message == WM_MOUSEMOVE && posted.back().wParam == wParam) {
            posted.back().lParam = lParam; // the owner is already awake for the earlier move
            return false;
        }
        posted.push_back(Message{window, message, wParam, lParam});
        return true;
    });
}

// Takes the calling thread's posted messages for the window, oldest first; message 0 matches every
// number. Sent messages, dirty regions and timers are not touched.
std::vector<Message> RemoveQueuedMessages(WindowHandle window, std::uint32_t message) {
    std::vector<Message> removed;
    ThreadQueue* self = ExistingQueue();
    if (self == nullptr) {
        return removed;
    }
    std::lock_guard guard(self->lock);
    auto matches = [&](const Message& m) {
        return m.window == window && (message == 0 || m.message == message);
    };
    for (const auto& m : self->posted) {
        if (matches(m)) {
            removed.push_back(m);
        }
    }
    std::erase_if(self->posted, matches);
    return removed;
}

// Returns the previous handler so the caller can restore it. Null means there was none, or the
// thread is shutting down.
ThreadMessageHandler SetThreadMessageHandler(ThreadMessageHandler handler) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return nullptr;
    }
    return std::exchange(self->threadMessageHandler, handler);
}

namespace glib {

// The context is returned without an added reference, so a caller that keeps it beyond the
// thread's life must take its own.
GMainContext* ThreadMainContext() {
    ThreadQueue* self = CurrentQueue();
    return self == nullptr ? nullptr : self->context;
}

std::function<void()> SetForeignLoopQuitHandler(std::function<void()> handler) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return nullptr;
    }
    auto previous = std::exchange(self->foreignLoopQuit, std::move(handler));
    // Wakes a loop that may be blocked in the context, so that it runs another pass with the new
    // handler in place.
    g_main_context_wakeup(self->context);
    return previous;
}

} // namespace glib

} // namespace platform
