// Taking and dispatching messages: GetMessage and PeekMessage serve the thread's main-loop context
// while the queue is empty, and a pump source serves the queue when some other loop runs the
// context.

#include "platform/linux/message_queue_internal.h"
#include "platform/message_queue.h"

#include <glib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace platform {

using namespace mq;

namespace {

// Longest stretch our loop may go without serving the main-loop context while messages keep
// coming.
constexpr auto kContextFairness = std::chrono::milliseconds(10);

// Posted messages first, then WM_QUIT, then due timers: the order the Windows queue uses.
bool TakeMessage(ThreadQueue& queue, Message& out, bool remove, bool includeQuit) {
    {
        std::lock_guard guard(queue.lock);
        if (!queue.posted.empty()) {
            out = queue.posted.front();
            if (remove) {
                queue.posted.pop_front();
            }
            return true;
        }
    }
    if (includeQuit && queue.quitPending) {
        out = Message{0, WM_QUIT, static_cast<WParam>(queue.quitCode), 0};
        if (remove) {
            queue.quitPending = false;
        }
        return true;
    }
    {
        std::lock_guard guard(queue.lock);
        if (!queue.dirty.empty()) {
            const WindowHandle window = queue.dirty.front().first;
            out = Message{window, WM_PAINT, 0, 0};
            if (remove) {
                for (const auto& r : queue.dirty.front().second.Rects()) {
                    queue.painting[window].Add(r);
                }
                queue.dirty.erase(queue.dirty.begin());
            }
            return true;
        }
    }
    if (!queue.dueTimers.empty()) {
        Timer* timer = queue.dueTimers.front();
        out = Message{timer->window, WM_TIMER, timer->id, 0};
        if (remove) {
            queue.dueTimers.pop_front();
            timer->due = false;
        }
        return true;
    }
    return false;
}

// Marks that our own loop iterates the context at the current depth, so the pump source leaves
// the queue to it.
class OwnLoopScope {
public:
    explicit OwnLoopScope(ThreadQueue& queue) : queue_(queue) {
        queue_.ownLoopDepths.push_back(g_main_depth());
    }
    ~OwnLoopScope() { queue_.ownLoopDepths.pop_back(); }
    OwnLoopScope(const OwnLoopScope&) = delete;
    OwnLoopScope& operator=(const OwnLoopScope&) = delete;

private:
    ThreadQueue& queue_;
};

// The pump source serves our queue when some other loop runs the context (a toolkit's modal loop,
// or a program that runs the toolkit's main loop instead of ours). WM_QUIT stays for our loop.
bool PumpReady(ThreadQueue& queue) {
    if (!queue.ownLoopDepths.empty() && queue.ownLoopDepths.back() == g_main_depth()) {
        return false;
    }
    if (!queue.dueTimers.empty() || (queue.quitPending && queue.foreignLoopQuit)) {
        return true;
    }
    std::lock_guard guard(queue.lock);
    return !queue.posted.empty() || !queue.incoming.empty() || !queue.dirty.empty();
}

struct PumpSource {
    GSource base;
    ThreadQueue* queue;
};

gboolean PumpPrepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return PumpReady(*reinterpret_cast<PumpSource*>(source)->queue);
}

gboolean PumpCheck(GSource* source) {
    return PumpReady(*reinterpret_cast<PumpSource*>(source)->queue);
}

gboolean PumpDispatch(GSource* source, GSourceFunc, gpointer) {
    ThreadQueue& queue = *reinterpret_cast<PumpSource*>(source)->queue;
    if (queue.quitPending && queue.foreignLoopQuit) {
        auto handler = std::exchange(queue.foreignLoopQuit, nullptr);
        handler();
    }
    ProcessIncoming(queue);
    // One message per round keeps the other loop responsive while messages keep coming.
    Message message;
    if (TakeMessage(queue, message, true, false)) {
        DispatchMessage(message);
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kPumpFuncs = {PumpPrepare, PumpCheck, PumpDispatch, nullptr, nullptr, nullptr};

// Runs one round of the context when our loop has not served it for a while (a burst of posted
// messages never lets it block).
void ServeContextIfDue(ThreadQueue& queue) {
    const auto now = std::chrono::steady_clock::now();
    if (now - queue.lastContextRun < kContextFairness) {
        return;
    }
    queue.lastContextRun = now;
    OwnLoopScope scope(queue);
    g_main_context_iteration(queue.context, FALSE);
}

constexpr int kFinished = 2;

// GetMessage; with `finished`, it is asked after every wake-up and sent message as well, and
// kFinished is answered once it holds.
int NextMessage(Message& message, const std::function<bool()>* finished) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return -1;
    }
    for (;;) {
        ServeContextIfDue(*self);
        ProcessIncoming(*self);
        if (finished != nullptr && (*finished)()) {
            return kFinished;
        }
        if (TakeMessage(*self, message, true, true)) {
            return message.message == WM_QUIT ? 0 : 1;
        }
        OwnLoopScope scope(*self);
        g_main_context_iteration(self->context, TRUE);
        self->lastContextRun = std::chrono::steady_clock::now();
    }
}

} // namespace

namespace mq {

GSource* AttachPump(ThreadQueue& queue) {
    auto* pump = reinterpret_cast<PumpSource*>(g_source_new(&kPumpFuncs, sizeof(PumpSource)));
    pump->queue = &queue;
    GSource* source = &pump->base;
    g_source_set_name(source, "pelorin message queue");
    // A handler it dispatches may run a nested loop that must serve the queue too.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, queue.context);
    return source;
}

} // namespace mq

int GetMessage(Message& message) {
    return NextMessage(message, nullptr);
}

bool PeekMessage(Message& message, bool remove) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return false;
    }
    ServeContextIfDue(*self);
    ProcessIncoming(*self);
    if (TakeMessage(*self, message, remove, true)) {
        return true;
    }
    {
        OwnLoopScope scope(*self);
        g_main_context_iteration(self->context, FALSE);
        self->lastContextRun = std::chrono::steady_clock::now();
    }
    ProcessIncoming(*self);
    return TakeMessage(*self, message, remove, true);
}

bool TranslateMessage(const Message&) {
    return false;
}

LResult DispatchMessage(const Message& message) {
    ThreadQueue* self = ExistingQueue();
    if (self == nullptr) {
        return 0;
    }
    if (message.message == WM_TIMER && RunTimerProc(*self, message)) {
        return 0;
    }
    if (message.window == 0) {
        if (self->threadMessageHandler != nullptr && message.message != WM_TIMER) {
            self->threadMessageHandler(message);
        }
        return 0;
    }
    LResult result = 0;
    DeliverToTarget(*self, message, result);
    if (message.message == WM_PAINT) {
        self->painting.erase(message.window);
    }
    return result;
}

bool RunModalLoop(const std::function<bool()>& finished,
                  const std::function<bool(Message&)>& preTranslate) {
    Message message;
    for (;;) {
        // The end may come from a sent message or a toolkit callback as well as from a message.
        const int got = NextMessage(message, &finished);
        if (got == kFinished) {
            return true;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            // The quit is meant for the whole thread, not just this dialog.
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        if (preTranslate && preTranslate(message)) {
            continue;
        }
        TranslateMessage(message);
        DispatchMessage(message);
    }
}

} // namespace platform
