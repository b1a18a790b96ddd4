// Timers: GLib timeouts on the thread's context that mark a timer due; the pump hands each due
// timer out once as WM_TIMER, however often it fired meanwhile.

#include "platform/clock.h"
#include "platform/linux/message_queue_internal.h"
#include "platform/message_queue.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

using namespace mq;

namespace {

// Requested intervals are clamped to this range, so SetTimer with 0 ms fires about every 10 ms and
// 0xFFFFFFFF is cut to 0x7FFFFFFF.
constexpr unsigned kMinTimerMs = 10;
constexpr unsigned kMaxTimerMs = 0x7FFFFFFF;

// Thread timer ids are unique in the process.
std::atomic<TimerId> g_nextThreadTimer{1};

// Destroying the source detaches it from its context, so TimerFired can't run again with this
// timer's pointer; the unref drops the reference held since g_timeout_source_new. Clearing the
// field makes a second call do nothing.
void DestroyTimerSource(Timer& timer) {
    if (timer.source != nullptr) {
        g_source_destroy(timer.source);
        g_source_unref(timer.source);
        timer.source = nullptr;
    }
}

// The map owns the Timer, so its raw pointer must leave dueTimers before the entry is erased and
// the Timer freed. Afterwards `it` is invalid, while iterators to other entries still hold.
void EraseTimer(ThreadQueue& queue, std::map<TimerKey, std::unique_ptr<Timer>>::iterator it) {
    Timer* timer = it->second.get();
    DestroyTimerSource(*timer);
    auto& due = queue.dueTimers;
    due.erase(std::remove(due.begin(), due.end(), timer), due.end());
    queue.timers.erase(it);
}

gboolean TimerFired(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    if (!timer->due) {
        timer->due = true;
        timer->queue->dueTimers.push_back(timer);
    }
    // Keeps the timeout periodic until its source is destroyed.
    return G_SOURCE_CONTINUE;
}

} // namespace

namespace mq {

void KillWindowTimers(ThreadQueue& queue, WindowHandle window) {
    for (auto it = queue.timers.begin(); it != queue.timers.end();) {
        // Taken before the erase, which invalidates `it`.
        auto next = std::next(it);
        if (it->first.first == window) {
            EraseTimer(queue, it);
        }
        it = next;
    }
}

void KillAllTimers(ThreadQueue& queue) {
    // Sources go first: one left attached after the clear would call TimerFired with a freed
    // Timer.
    for (auto& [key, timer] : queue.timers) {
        DestroyTimerSource(*timer);
    }
    queue.timers.clear();
    queue.dueTimers.clear();
}

// False means no callback ran, because the timer is gone by now or was set without a proc.
bool RunTimerProc(ThreadQueue& queue, const Message& message) {
    auto it = queue.timers.find(TimerKey{message.window, message.wParam});
    if (it == queue.timers.end() || it->second->proc == nullptr) {
        return false;
    }
    // Copied first: the callback may kill its own timer.
    TimerProc proc = it->second->proc;
    proc(message.window, WM_TIMER, message.wParam, static_cast<std::uint32_t>(TickCountMs()));
    return true;
}

} // namespace mq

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
        // A window timer is accepted only for a registered window that this same queue owns.
        if (it == Reg().targets.end() || it->second.owner.get() != self) {
            return 0;
        }
        key = TimerKey{window, id};
    } else {
        if (proc == nullptr) {
            return 0;
        }
        // A thread timer's id is kept only if that timer exists. SetTimer(0, 7, ...) without a
        // timer 7 takes a fresh id from the counter, so callers must use the returned one.
        if (id != 0 && self->timers.count(TimerKey{0, id}) != 0) {
            key = TimerKey{0, id};
        } else {
            key = TimerKey{0, g_nextThreadTimer.fetch_add(1)};
        }
    }
    const unsigned interval = std::clamp(intervalMs, kMinTimerMs, kMaxTimerMs);

    auto it = self->timers.find(key);
    // Setting an existing key replaces the timer: the interval starts over and a pending due entry
    // is dropped.
    if (it != self->timers.end()) {
        EraseTimer(*self, it);
    }
    auto timer = std::make_unique<Timer>();
    timer->queue = self;
    timer->window = key.first;
    timer->id = key.second;
    timer->proc = proc;
    timer->source = g_timeout_source_new(interval);
    // The raw pointer stays good after the move into the map below, since only the unique_ptr
    // moves, not the Timer.
    g_source_set_callback(timer->source, TimerFired, timer.get(), nullptr);
    g_source_attach(timer->source, self->context);
    self->timers.emplace(key, std::move(timer));
    return key.second;
}

bool KillTimer(WindowHandle window, TimerId id) {
    ThreadQueue* self = ExistingQueue();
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

} // namespace platform
