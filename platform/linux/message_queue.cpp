/*
 * Gives each thread a Windows-style message queue on top of a GLib main context. Other threads add
 * posts, sent messages and dirty regions under the queue's lock and wake the owner when needed,
 * while timers and quit state belong to the owner alone. NextMessage serves the context and sent
 * messages before it takes a message, and DispatchMessage hands that to the target found in the
 * process-wide registry. When a foreign loop runs the context, the pump source serves the queue
 * from inside it. Where both locks are held, the registry's is taken before the queue's.
 */
#include "platform/message_queue.h"

#include "platform/clock.h"
#include "platform/linux/main_context.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform {
namespace {

// SetTimer clamps intervals to this range: 0 becomes 10 ms and 0xFFFFFFFF becomes 0x7FFFFFFF ms.
constexpr unsigned kMinTimerMs = 10;
constexpr unsigned kMaxTimerMs = 0x7FFFFFFF;
// Longest stretch our loop may go without serving the main-loop context while messages keep
// coming.
constexpr auto kContextFairness = std::chrono::milliseconds(10);

struct ThreadQueue;

// A message sent from another thread, waiting for the owner's answer. `done`, `delivered` and
// `result` are guarded by the sender's queue lock, on whose condition the sender waits.
struct PendingSend {
    Message message;
    // Holding the queue keeps its lock and condition alive for CompleteSend even if the sender has
    // timed out and its thread has ended.
    std::shared_ptr<ThreadQueue> sender;
    bool done = false;
    bool delivered = false;
    LResult result = 0;
};

// A timer started by SetTimer. The GLib source holds a plain pointer to it as callback data, so
// DestroyTimerSource has to run before the Timer is freed.
struct Timer {
    ThreadQueue* queue = nullptr;
    WindowHandle window = 0;
    TimerId id = 0;
    TimerProc proc = nullptr;
    GSource* source = nullptr;
    // True while the timer sits in `dueTimers`, so it is queued at most once.
    bool due = false;
};

using TimerKey = std::pair<WindowHandle, TimerId>;

// Shared ownership lets a thread that has looked the queue up go on using its lock after the owner
// has shut down; `alive` then tells it to give up.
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
    // Cleared under `lock` at shutdown; after that nothing may be added.
    bool alive = true;

    // Owner thread only.
    bool quitPending = false;
    int quitCode = 0;
    std::map<TimerKey, std::unique_ptr<Timer>> timers;
    // Points into `timers`, in firing order; EraseTimer removes the pointer before the Timer goes.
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
    // Not owned: the object must stay valid until UnregisterTarget or the owner's shutdown removes
    // the entry.
    IMessageTarget* target = nullptr;
    std::wstring className; // lower-cased
    std::shared_ptr<ThreadQueue> owner;
};

// `lock` guards the targets, the queues and the handle counter; `messagesLock` guards the
// registered message names and their counter, so the two kinds of lookup do not hold each other
// up.
struct Registry {
    std::mutex lock;
    std::map<WindowHandle, TargetEntry> targets; // ordered: FindTarget returns the earliest
    std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
    // Handles only count up, so a late message for a closed window does not reach a newer one, and
    // 0 stays free to mean no window.
    WindowHandle nextHandle = 0x100;

    std::mutex messagesLock;
    std::map<std::wstring, std::uint32_t> messages;
    std::uint32_t nextMessage = kFirstRegisteredMessage;

    std::atomic<TimerId> nextThreadTimer{1};
};

// Never destroyed: threads may still post while the process exits.
Registry& Reg() {
    static Registry* registry = new Registry;
    return *registry;
}

std::wstring LowerAscii(std::wstring text) {
    for (auto& c : text) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return text;
}

// The owner may be blocked in either of two places: on the condition in SendInternal or inside the
// GLib context. The caller cannot tell which, so both are woken.
void Wake(ThreadQueue& queue) {
    queue.wake.notify_all();
    g_main_context_wakeup(queue.context);
}

// The queue of the thread that owns `window`; null when no target has that handle.
std::shared_ptr<ThreadQueue> OwnerOf(WindowHandle window) {
    std::lock_guard guard(Reg().lock);
    auto it = Reg().targets.find(window);
    return it == Reg().targets.end() ? nullptr : it->second.owner;
}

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

void DestroyTimerSource(Timer& timer) {
    if (timer.source != nullptr) {
        g_source_destroy(timer.source);
        g_source_unref(timer.source);
        timer.source = nullptr;
    }
}

// The due list is cleaned before the map entry frees the Timer; a pointer left in `dueTimers`
// would dangle when TakeMessage reads it.
void EraseTimer(ThreadQueue& queue, std::map<TimerKey, std::unique_ptr<Timer>>::iterator it) {
    Timer* timer = it->second.get();
    DestroyTimerSource(*timer);
    auto& due = queue.dueTimers;
    due.erase(std::remove(due.begin(), due.end(), timer), due.end());
    queue.timers.erase(it);
}

// ---- the calling thread's queue -------------------------------------------------------------

void ShutDownQueue(const std::shared_ptr<ThreadQueue>& queue);

// Trivially destructible, so they stay readable while the thread's destructors run.
thread_local ThreadQueue* t_queue = nullptr;
// Set once the thread's queue is gone, so that a late call from another thread-local destructor
// gets null instead of a new queue that nothing would shut down.
thread_local bool t_queueGone = false;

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

gboolean PumpPrepare(GSource* source, gint* timeout);
gboolean PumpCheck(GSource* source);
gboolean PumpDispatch(GSource* source, GSourceFunc, gpointer);

GSourceFuncs kPumpFuncs = {PumpPrepare, PumpCheck, PumpDispatch, nullptr, nullptr, nullptr};

// GLib allocates the whole struct and passes it around as a GSource pointer, so `base` has to stay
// first for the casts to hold. `queue` holds no reference; ShutDownQueue destroys the source while
// the queue still exists.
struct PumpSource {
    GSource base;
    ThreadQueue* queue;
};

// Makes the queue on first use and answers null only after QueueHolder has begun the shutdown.
// Functions that have no reason to create a queue read `t_queue` instead.
ThreadQueue* CurrentQueue() {
    if (t_queue != nullptr || t_queueGone) {
        return t_queue;
    }
    auto queue = std::make_shared<ThreadQueue>();
    queue->thread = CurrentThreadId();
    // The process's first thread serves the global default context (the toolkit's); other threads
    // serve their own thread-default context, made here when they have none.
    if (GMainContext* pushed = g_main_context_get_thread_default()) {
        // A reference is taken here and in the next branch so that the destructor can release one
        // in all three cases; a newly made context already comes with its own.
        queue->context = g_main_context_ref(pushed);
    } else if (static_cast<ThreadId>(getpid()) == queue->thread) {
        queue->context = g_main_context_ref(g_main_context_default());
    } else {
        queue->context = g_main_context_new();
        g_main_context_push_thread_default(queue->context);
        queue->pushedContext = true;
    }
    auto* pump = reinterpret_cast<PumpSource*>(g_source_new(&kPumpFuncs, sizeof(PumpSource)));
    pump->queue = queue.get();
    queue->pump = &pump->base;
    g_source_set_name(queue->pump, "pelorin message queue");
    // A handler it dispatches may run a nested loop that must serve the queue too.
    g_source_set_can_recurse(queue->pump, TRUE);
    g_source_attach(queue->pump, queue->context);

    {
        // Published only now, because another thread may post and call Wake at once, which needs
        // the context.
        std::lock_guard guard(Reg().lock);
        Reg().queues[queue->thread] = queue;
    }
    t_holder.Hold(queue);
    t_queue = queue.get();
    return t_queue;
}

// The answer is written under the sender's lock, so the sender cannot find `done` false and then
// fall asleep after the notification has passed.
void CompleteSend(PendingSend& send, bool delivered, LResult result) {
    {
        std::lock_guard guard(send.sender->lock);
        send.done = true;
        send.delivered = delivered;
        send.result = result;
    }
    send.sender->wake.notify_all();
}

// Runs on the owner's thread as it ends. The queue first leaves the registry so that new lookups
// fail, then is marked dead for threads that already hold it. Waiting senders are answered next
// with a failed send, and last the GLib sources go, since they point back into the queue and its
// timers.
void ShutDownQueue(const std::shared_ptr<ThreadQueue>& queue) {
    {
        std::lock_guard guard(Reg().lock);
        auto it = Reg().queues.find(queue->thread);
        if (it != Reg().queues.end() && it->second == queue) {
            Reg().queues.erase(it);
        }
        std::erase_if(Reg().targets, [&](const auto& item) { return item.second.owner == queue; });
    }
    std::deque<std::shared_ptr<PendingSend>> orphans;
    {
        std::lock_guard guard(queue->lock);
        queue->alive = false;
        // Swapped out so that CompleteSend, which locks each sender's queue, runs without this
        // queue's lock.
        orphans.swap(queue->incoming);
        // Payloads of messages nobody will take are the posters' loss, as with a closed window.
        queue->posted.clear();
        queue->dirty.clear();
    }
    for (auto& send : orphans) {
        CompleteSend(*send, false, 0);
    }
    for (auto& [key, timer] : queue->timers) {
        DestroyTimerSource(*timer);
    }
    queue->timers.clear();
    queue->dueTimers.clear();
    if (queue->pump != nullptr) {
        g_source_destroy(queue->pump);
        g_source_unref(queue->pump);
        queue->pump = nullptr;
    }
    if (queue->pushedContext) {
        g_main_context_pop_thread_default(queue->context);
        queue->pushedContext = false;
    }
}

// ---- delivery ---------------------------------------------------------------------------------

// Calls the target if it is registered and owned by `queue`'s thread (the caller's).
bool DeliverToTarget(ThreadQueue& queue, const Message& message, LResult& result) {
    IMessageTarget* target = nullptr;
    {
        std::lock_guard guard(Reg().lock);
        auto it = Reg().targets.find(message.window);
        // The owner check limits the call to the target's own thread. UnregisterTarget works only
        // on that thread too, so the entry cannot be unregistered between this lookup and the
        // call.
        if (it == Reg().targets.end() || it->second.owner.get() != &queue) {
            return false;
        }
        target = it->second.target;
    }
    LResult answer = 0;
    // Called without the lock, since the handler may post, register or unregister, all of which
    // take it. When the target answers false the result becomes 0, but the message still counts as
    // delivered.
    if (!target->HandleMessage(message.message, message.wParam, message.lParam, answer)) {
        answer = 0; // default processing
    }
    result = answer;
    return true;
}

// Answers messages sent from other threads in arrival order until none is left. Each is taken off
// before its handler runs, because a handler that sends to another thread can come back here
// through SendInternal and must not meet the same message again.
void ProcessIncoming(ThreadQueue& queue) {
    for (;;) {
        std::shared_ptr<PendingSend> send;
        {
            std::lock_guard guard(queue.lock);
            if (queue.incoming.empty()) {
                return;
            }
            send = std::move(queue.incoming.front());
            queue.incoming.pop_front();
        }
        LResult result = 0;
        bool delivered = DeliverToTarget(queue, send->message, result);
        CompleteSend(*send, delivered, result);
    }
}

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
        // Painting ranks below posts and WM_QUIT and above timers, so a burst of posts that each
        // invalidate the same window can end in one WM_PAINT for the joined region.
        if (!queue.dirty.empty()) {
            const WindowHandle window = queue.dirty.front().first;
            out = Message{window, WM_PAINT, 0, 0};
            if (remove) {
                for (const auto& r : queue.dirty.front().second.Rects()) {
                    // Added to what is already there, because an earlier WM_PAINT may have been
                    // taken and not dispatched; its area must not be lost.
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
    // Outside callbacks g_main_depth is 0, so our loop at the top level records 0 and the pump
    // stays quiet there. If a GLib callback at depth 1 opens a toolkit dialog, that loop compares
    // 1 with 0 and the pump serves the queue. A GetMessage nested in the same callback records 1
    // and quiets it again.
    if (!queue.ownLoopDepths.empty() && queue.ownLoopDepths.back() == g_main_depth()) {
        return false;
    }
    // A pending quit counts only while a handler is set. PumpDispatch clears the handler and
    // leaves the quit pending, so without that condition the source would stay ready and the
    // foreign loop would spin.
    if (!queue.dueTimers.empty() || (queue.quitPending && queue.foreignLoopQuit)) {
        return true;
    }
    std::lock_guard guard(queue.lock);
    return !queue.posted.empty() || !queue.incoming.empty() || !queue.dirty.empty();
}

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

// Runs inside the context and only queues the timer; its callback or target is called later
// through DispatchMessage. Three firings before the owner takes the message give one WM_TIMER.
gboolean TimerFired(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    if (!timer->due) {
        timer->due = true;
        timer->queue->dueTimers.push_back(timer);
    }
    return G_SOURCE_CONTINUE;
}

// Runs one round of the context when our loop has not served it for a while (a burst of posted
// messages never lets it block).
void ServeContextIfDue(ThreadQueue& queue) {
    const auto now = std::chrono::steady_clock::now();
    // At 9 ms since the last run nothing happens, at 10 ms one round runs. Timers and sockets fire
    // only inside the context, so steady posting would starve them without this.
    if (now - queue.lastContextRun < kContextFairness) {
        return;
    }
    queue.lastContextRun = now;
    OwnLoopScope scope(queue);
    g_main_context_iteration(queue.context, FALSE);
}

std::optional<std::chrono::steady_clock::time_point> NoDeadline() {
    return std::nullopt;
}

bool SendInternal(WindowHandle window, std::uint32_t number, WParam wParam, LParam lParam,
                  std::optional<std::chrono::steady_clock::time_point> deadline, LResult& result) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return false;
    }
    const Message message{window, number, wParam, lParam};
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    if (!owner) {
        return false;
    }
    // On the same thread the target is called directly, ahead of posted messages, and the deadline
    // plays no part.
    if (owner.get() == self) {
        return DeliverToTarget(*self, message, result);
    }

    auto send = std::make_shared<PendingSend>();
    send->message = message;
    send->sender = self->shared_from_this();
    {
        std::lock_guard guard(owner->lock);
        // The owner may have shut down since OwnerOf looked it up. A message added now would miss
        // the sweep in ShutDownQueue, and a sender without a deadline would wait for ever.
        if (!owner->alive) {
            return false;
        }
        owner->incoming.push_back(send);
    }
    Wake(*owner);

    std::unique_lock lock(self->lock);
    while (!send->done) {
        // Serving incoming sends while waiting keeps two threads that send to each other from
        // deadlocking: the first waits for the second, whose handler sends back to the first, and
        // the first answers it here.
        if (!self->incoming.empty()) {
            lock.unlock();
            ProcessIncoming(*self);
            lock.lock();
            continue;
        }
        if (!deadline) {
            self->wake.wait(lock);
        } else if (self->wake.wait_until(lock, *deadline) == std::cv_status::timeout) {
            // On a timeout an answer that has just come still counts, and a sent message already
            // waiting is served before the loop gives up.
            if (!send->done && self->incoming.empty()) {
                break;
            }
        }
    }
    if (send->done) {
        result = send->result;
        return send->delivered;
    }
    // Holding both queue locks here could deadlock two threads that time out on each other, so
    // ours is released first.
    lock.unlock();
    // Withdraw the message if the owner has not taken it yet; otherwise its answer is dropped.
    std::lock_guard guard(owner->lock);
    auto& incoming = owner->incoming;
    // The handler of a message already taken still runs, so a false answer does not prove that the
    // target never saw it.
    incoming.erase(std::remove(incoming.begin(), incoming.end(), send), incoming.end());
    return false;
}

} // namespace

// ---- public interface ---------------------------------------------------------------------------

WindowHandle RegisterTarget(IMessageTarget* target, const std::wstring& className) {
    if (target == nullptr) {
        return 0;
    }
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return 0;
    }
    std::lock_guard guard(Reg().lock);
    WindowHandle handle = Reg().nextHandle++;
    Reg().targets[handle] = TargetEntry{target, LowerAscii(className), self->shared_from_this()};
    return handle;
}

bool UnregisterTarget(WindowHandle window) {
    ThreadQueue* self = t_queue;
    if (self == nullptr || window == 0) {
        return false;
    }
    {
        // Leaving the registry comes first: ChangeOwnerQueue can add nothing for this handle after
        // that, so the clean-up below is final. Posts already queued stay, and DispatchMessage
        // drops them because the handle no longer resolves.
        std::lock_guard guard(Reg().lock);
        auto it = Reg().targets.find(window);
        if (it == Reg().targets.end() || it->second.owner.get() != self) {
            return false;
        }
        Reg().targets.erase(it);
    }
    {
        std::lock_guard guard(self->lock);
        std::erase_if(self->dirty, [&](const auto& item) { return item.first == window; });
    }
    self->painting.erase(window);
    for (auto it = self->timers.begin(); it != self->timers.end();) {
        auto next = std::next(it);
        if (it->first.first == window) {
            EraseTimer(*self, it);
        }
        it = next;
    }
    return true;
}

WindowHandle FindTarget(const std::wstring& className) {
    const std::wstring wanted = LowerAscii(className);
    std::lock_guard guard(Reg().lock);
    for (const auto& [handle, entry] : Reg().targets) {
        if (entry.className == wanted) {
            return handle;
        }
    }
    return 0;
}

bool IsTarget(WindowHandle window) {
    std::lock_guard guard(Reg().lock);
    return Reg().targets.count(window) != 0;
}

ThreadId TargetThread(WindowHandle window) {
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    return owner ? owner->thread : 0;
}

ThreadId CurrentThreadId() {
    return OsThreadId();
}

// A thread that wants to receive PostThreadMessage needs a queue first; until one exists its id is
// not in the registry and such posts fail.
bool EnsureMessageQueue() {
    return CurrentQueue() != nullptr;
}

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
        std::lock_guard queueGuard(owner->lock);
        if (!owner->alive) {
            return false;
        }
        owner->posted.push_back(Message{0, message, wParam, lParam});
    }
    Wake(*owner);
    return true;
}

// Quit is a flag, not a queued message. After one post, PostQuitMessage(3) and another post,
// GetMessage hands out both posts first and then answers 0 with wParam 3. A second call before
// that only replaces the exit code.
void PostQuitMessage(int exitCode) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return;
    }
    self->quitPending = true;
    self->quitCode = exitCode;
    g_main_context_wakeup(self->context);
}

// Waits without a deadline for as long as the owner is busy. An answer of 0 may come from the
// target or mean that nothing was delivered; SendMessageTimeout tells the two apart.
LResult SendMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    LResult result = 0;
    if (!SendInternal(window, message, wParam, lParam, NoDeadline(), result)) {
        return 0;
    }
    return result;
}

bool SendMessageTimeout(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam,
                        unsigned timeoutMs, LResult* result) {
    LResult answer = 0;
    // Fixed once at the start, so time spent serving other threads' messages counts against the
    // timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!SendInternal(window, message, wParam, lParam, deadline, answer)) {
        return false;
    }
    if (result != nullptr) {
        *result = answer;
    }
    return true;
}

namespace {

// Must differ from the other answers of NextMessage: -1 without a queue, 0 for WM_QUIT and 1 for a
// message.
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
        // Asked before a message is taken, so that messages still queued when a modal loop ends
        // are left for the loop outside.
        if (finished != nullptr && (*finished)()) {
            return kFinished;
        }
        if (TakeMessage(*self, message, true, true)) {
            return message.message == WM_QUIT ? 0 : 1;
        }
        OwnLoopScope scope(*self);
        // Blocks until something happens. A post that arrives after TakeMessage looked is not
        // missed, because a wake-up on a context that is not blocking makes its next blocking
        // round return at once.
        g_main_context_iteration(self->context, TRUE);
        self->lastContextRun = std::chrono::steady_clock::now();
    }
}

} // namespace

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
        // Nothing was waiting, so one round that does not block lets due timers and other sources
        // produce messages before the second look.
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
    ThreadQueue* self = t_queue;
    if (self == nullptr) {
        return 0;
    }
    if (message.message == WM_TIMER) {
        auto it = self->timers.find(TimerKey{message.window, message.wParam});
        if (it != self->timers.end() && it->second->proc != nullptr) {
            // Copied first: the callback may kill its own timer.
            TimerProc proc = it->second->proc;
            proc(message.window, WM_TIMER, message.wParam,
                 static_cast<std::uint32_t>(TickCountMs()));
            return 0;
        }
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
        // If the handler never called BeginPaint, the region is dropped here instead of being
        // joined to the next paint.
        self->painting.erase(message.window);
    }
    return result;
}

// Looks only at posted messages of the calling thread; sent messages, WM_QUIT, dirty regions and
// due timers are untouched. A `message` of 0 matches any number, and the result keeps the posting
// order.
std::vector<Message> RemoveQueuedMessages(WindowHandle window, std::uint32_t message) {
    std::vector<Message> removed;
    ThreadQueue* self = t_queue;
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

std::uint32_t RegisterWindowMessage(const std::wstring& text) {
    if (text.empty()) {
        return 0;
    }
    // "Ready" and "READY" share one id; letters outside A to Z keep their case.
    std::wstring key = LowerAscii(text);
    std::lock_guard guard(Reg().messagesLock);
    auto it = Reg().messages.find(key);
    if (it != Reg().messages.end()) {
        return it->second;
    }
    if (Reg().nextMessage > kLastRegisteredMessage) {
        return 0;
    }
    std::uint32_t id = Reg().nextMessage++;
    Reg().messages.emplace(std::move(key), id);
    return id;
}

TimerId SetTimer(WindowHandle window, TimerId id, unsigned intervalMs, TimerProc proc) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return 0;
    }
    TimerKey key;
    if (window != 0) {
        if (id == 0) {
            return 0;
        }
        std::lock_guard guard(Reg().lock);
        auto it = Reg().targets.find(window);
        if (it == Reg().targets.end() || it->second.owner.get() != self) {
            return 0;
        }
        key = TimerKey{window, id};
    } else {
        if (proc == nullptr) {
            return 0;
        }
        // Without a window, `id` is honoured only if this thread already runs a timer under it.
        // Otherwise a new id is drawn: asking for 7 while the counter stands at 1 gives 1, so the
        // caller must keep the returned id for KillTimer.
        if (id != 0 && self->timers.count(TimerKey{0, id}) != 0) {
            key = TimerKey{0, id};
        } else {
            key = TimerKey{0, Reg().nextThreadTimer.fetch_add(1)};
        }
    }
    const unsigned interval = std::clamp(intervalMs, kMinTimerMs, kMaxTimerMs);

    auto it = self->timers.find(key);
    if (it != self->timers.end()) {
        EraseTimer(*self, it);
    }
    auto timer = std::make_unique<Timer>();
    timer->queue = self;
    timer->window = key.first;
    timer->id = key.second;
    timer->proc = proc;
    timer->source = g_timeout_source_new(interval);
    // Moving the unique_ptr into the map leaves the Timer at the same address, so the pointer
    // given to GLib here stays good.
    g_source_set_callback(timer->source, TimerFired, timer.get(), nullptr);
    g_source_attach(timer->source, self->context);
    self->timers.emplace(key, std::move(timer));
    return key.second;
}

bool KillTimer(WindowHandle window, TimerId id) {
    ThreadQueue* self = t_queue;
    if (self == nullptr) {
        return false;
    }
    auto it = self->timers.find(TimerKey{window, id});
    if (it == self->timers.end()) {
        return false;
    }
    EraseTimer(*self, it);
    return true;
}

bool PostInputMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    if (message != WM_MOUSEMOVE) {
        return PostMessage(window, message, wParam, lParam);
    }
    return ChangeOwnerQueue(window, [&](ThreadQueue& owner) {
        auto& posted = owner.posted;
        // Only the newest post is compared. Two moves in a row become one message with the second
        // position, but move, click, move stays three, so the click keeps its place between the
        // positions. A changed wParam also starts a new message.
        if (!posted.empty() && posted.back().window == window &&
            posted.back().message == WM_MOUSEMOVE && posted.back().wParam == wParam) {
            posted.back().lParam = lParam; // the owner is already awake for the earlier move
            return false;
        }
        posted.push_back(Message{window, message, wParam, lParam});
        return true;
    });
}

bool Invalidate(WindowHandle window, const Rect& rect) {
    if (rect.IsEmpty()) {
        return false;
    }
    return ChangeOwnerQueue(window, [&](ThreadQueue& owner) {
        auto& dirty = owner.dirty;
        auto entry = std::find_if(dirty.begin(), dirty.end(),
                                  [&](const auto& item) { return item.first == window; });
        if (entry == dirty.end()) {
            dirty.emplace_back(window, Region{});
            entry = std::prev(dirty.end());
        }
        entry->second.Add(rect);
        return true;
    });
}

bool Validate(WindowHandle window, const Rect* rect) {
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    if (!owner) {
        return false;
    }
    std::lock_guard guard(owner->lock);
    auto& dirty = owner->dirty;
    auto entry = std::find_if(dirty.begin(), dirty.end(),
                              [&](const auto& item) { return item.first == window; });
    if (entry == dirty.end()) {
        return true;
    }
    if (rect == nullptr) {
        dirty.erase(entry);
        return true;
    }
    entry->second.Subtract(*rect);
    // The entry must go with its last area, or PumpReady would stay true and an empty WM_PAINT
    // would follow.
    if (entry->second.IsEmpty()) {
        dirty.erase(entry);
    }
    return true;
}

Region GetUpdateRegion(WindowHandle window) {
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    if (!owner) {
        return {};
    }
    std::lock_guard guard(owner->lock);
    for (const auto& [handle, region] : owner->dirty) {
        if (handle == window) {
            return region;
        }
    }
    return {};
}

// Hands a WM_PAINT handler the region that TakeMessage moved to `painting`. Area invalidated while
// the handler runs collects in `dirty` and leads to another WM_PAINT.
Region BeginPaint(WindowHandle window) {
    ThreadQueue* self = t_queue;
    if (self == nullptr) {
        return {};
    }
    auto it = self->painting.find(window);
    if (it == self->painting.end()) {
        return {};
    }
    Region region = std::move(it->second);
    self->painting.erase(it);
    return region;
}

ThreadMessageHandler SetThreadMessageHandler(ThreadMessageHandler handler) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return nullptr;
    }
    return std::exchange(self->threadMessageHandler, handler);
}

bool RunModalLoop(const std::function<bool()>& finished,
                  const std::function<bool(Message&)>& preTranslate) {
    Message message;
    for (;;) {
        // The end may come from a sent message or a toolkit callback as well as from a message.
        const int got = NextMessage(message, &finished);
        // True is answered only here, once `finished` holds; a quit and a thread that is shutting
        // down both answer false.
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

namespace glib {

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
    // Makes a foreign loop that is already blocked ask PumpReady again, so a quit pending from
    // before is noticed with the new handler.
    g_main_context_wakeup(self->context);
    return previous;
}

} // namespace glib

} // namespace platform
