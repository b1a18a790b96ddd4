#pragma once
// Delayed tasks on the UI thread: a task runs once, from a thread timer, after its delay, and is
// freed by the scheduler after it ran or was cancelled. Windows use it to free their objects a
// moment after they were destroyed, never inside their own message handlers.

#include "platform/message_queue.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

class IDelayTask {
public:
    // Virtual: the scheduler frees tasks through this base.
    virtual ~IDelayTask() = default;
    virtual int Run() = 0; // the result is ignored
    // False puts the run off to a later turn of its timer.
    virtual bool MayRunNow() const { return true; }
};

// Frees a window object: Run deletes it (its destructor destroys the window if it still exists).
// A task that is cancelled, or freed without running, frees only itself: whoever cancels it keeps
// the object, which may well still be in use (a window that was about to go and stays after all).
// A window that tells it is handling a message (a modal child or a menu runs from its handler)
// is freed only once that handler is over.
template <class T> class DelayDeleteTask final : public IDelayTask {
public:
    explicit DelayDeleteTask(T* object) : object_(object) {}
    DelayDeleteTask(const DelayDeleteTask&) = delete;
    DelayDeleteTask& operator=(const DelayDeleteTask&) = delete;
    bool MayRunNow() const override {
        if constexpr (requires(const T& t) { t.IsHandlingMessage(); })
            return object_ == nullptr || !object_->IsHandlingMessage();
        return true;
    }
    int Run() override {
        delete object_;
        object_ = nullptr;
        return 0;
    }

private:
    T* object_;
};

class DelayTaskScheduler {
public:
    // The one scheduler of the process, made on first use and never freed.
    static DelayTaskScheduler& Instance();

    // Runs the task once after `delayMs` on the calling thread's loop (the UI thread), or, when it
    // may not run yet then, at the first turn of `delayMs` after that. Returns the timer id, or 0
    // when no timer could be made (the task is then freed without running).
    platform::TimerId Post(std::unique_ptr<IDelayTask> task, unsigned delayMs);
    // Drops a task that has not run yet; no effect for an unknown id or a task that already ran.
    void Cancel(platform::TimerId id);
    std::size_t PendingCount() const;

private:
    DelayTaskScheduler() = default;
    static void OnTimer(platform::WindowHandle, std::uint32_t, platform::TimerId id, std::uint32_t);

    // Re-entrant: a task may post or cancel others while it runs under the lock.
    mutable std::recursive_mutex lock_;
    std::map<platform::TimerId, std::unique_ptr<IDelayTask>> tasks_;
};
