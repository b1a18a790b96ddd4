#include "runtime/delay_task.h"

#include <atomic>
#include <utility>

namespace {
std::atomic<DelayTaskScheduler*> g_scheduler{nullptr};
} // namespace

DelayTaskScheduler& DelayTaskScheduler::Instance() {
    static DelayTaskScheduler* instance = [] {
        auto* made = new DelayTaskScheduler;
        g_scheduler.store(made);
        return made;
    }();
    return *instance;
}

platform::TimerId DelayTaskScheduler::Post(std::unique_ptr<IDelayTask> task, unsigned delayMs) {
    if (!task) {
        return 0;
    }
    std::lock_guard guard(lock_);
    const platform::TimerId id = platform::SetTimer(0, 0, delayMs, &DelayTaskScheduler::OnTimer);
    if (id == 0) {
        return 0;
    }
    tasks_[id] = std::move(task);
    return id;
}

void DelayTaskScheduler::OnTimer(platform::WindowHandle, std::uint32_t, platform::TimerId id,
                                 std::uint32_t) {
    DelayTaskScheduler* self = g_scheduler.load();
    if (self == nullptr) {
        platform::KillTimer(0, id);
        return;
    }
    std::lock_guard guard(self->lock_);
    auto it = self->tasks_.find(id);
    if (it == self->tasks_.end()) {
        platform::KillTimer(0, id);
        return;
    }
    // The timer repeats until the task may run.
    if (it->second && !it->second->MayRunNow()) {
        return;
    }
    platform::KillTimer(0, id); // one shot
    // Out of the map before it runs, so that a task cancelling itself cannot free it twice.
    std::unique_ptr<IDelayTask> task = std::move(it->second);
    self->tasks_.erase(it);
    if (task) {
        task->Run();
    }
    task.reset();
}

void DelayTaskScheduler::Cancel(platform::TimerId id) {
    std::lock_guard guard(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
        return;
    }
    platform::KillTimer(0, id);
    std::unique_ptr<IDelayTask> task = std::move(it->second);
    tasks_.erase(it);
    task.reset(); // freed after the map is consistent: its destructor may post or cancel
}

std::size_t DelayTaskScheduler::PendingCount() const {
    std::lock_guard guard(lock_);
    return tasks_.size();
}
