#include "support/worker_reaper.h"

#include <memory>
#include <system_error>
#include <utility>

namespace cf::thread {

WorkerReaper& WorkerReaper::Instance() {
    static WorkerReaper reaper;
    return reaper;
}

WorkerReaper::~WorkerReaper() {
    JoinAll();
}

void WorkerReaper::Adopt(std::function<void()> destroy) {
    if (!destroy)
        return;
    std::lock_guard guard(lock_);
    JoinFinished();
    Reaping& entry = reaping_.emplace_back();
    // Shared with the thread: when no thread can be made, the call is still here to be made.
    auto task = std::make_shared<std::function<void()>>(std::move(destroy));
    try {
        entry.thread = std::thread([this, &entry, task] {
            (*task)();
            *task = nullptr;
            std::lock_guard done(lock_);
            entry.done = true;
        });
    } catch (const std::system_error&) {
        reaping_.pop_back();
        (*task)();
    }
}

void WorkerReaper::JoinFinished() {
    for (auto it = reaping_.begin(); it != reaping_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        if (it->thread.joinable())
            it->thread.join(); // the body has returned: this only collects the thread
        it = reaping_.erase(it);
    }
}

void WorkerReaper::JoinAll() {
    std::list<Reaping> all;
    {
        std::lock_guard guard(lock_);
        JoinFinished();
        // Threads still running keep their entries (they mark them done); join them outside
        // the lock, then drop the entries.
        for (Reaping& entry : reaping_)
            if (entry.thread.joinable() && entry.thread.get_id() != std::this_thread::get_id())
                all.emplace_back().thread = std::move(entry.thread);
    }
    for (Reaping& entry : all)
        entry.thread.join();
    std::lock_guard guard(lock_);
    for (auto it = reaping_.begin(); it != reaping_.end();)
        it = it->thread.joinable() ? std::next(it) : reaping_.erase(it);
}

std::size_t WorkerReaper::Pending() const {
    std::lock_guard guard(lock_);
    std::size_t pending = 0;
    for (const Reaping& entry : reaping_)
        pending += entry.done ? 0 : 1;
    return pending;
}

} // namespace cf::thread
