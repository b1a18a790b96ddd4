/*
 * Runs queued tasks on threads that start on demand and end after idling too long. Post fills the
 * queue under the pool's own lock, then takes state_ to hand an idle thread a token or start a new
 * one. ThreadBody drains the queue and rechecks queued_ under state_ before it idles, so a task
 * posted in between is not missed. An ending thread moves its handle from threads_ to finished_,
 * for Stop or ReapEnded to join.
 */
#include "support/runnable_pool.h"

#include <chrono>
#include <system_error>

namespace cf {

KRunnablePool::KRunnablePool(int threadLimit, std::uint32_t idleTimeoutMs)
    : KMutex(true), threadLimit_(threadLimit < 1 ? 1 : threadLimit), idleTimeoutMs_(idleTimeoutMs) {
}

KRunnablePool::~KRunnablePool() {
    Stop();
    ReapEnded();
    KMutexGuard guard(*this);
    // Tasks can be left here when no thread could be started for them; unmarked ones are only
    // dropped from the queue, not freed.
    for (KRunnable* runnable : queue_) {
        if (runnable->DeleteAfterRun())
            delete runnable;
    }
    queue_.clear();
}

int KRunnablePool::Post(KRunnable* runnable) {
    if (!runnable)
        return -1;
    // A task that posts while its pool stops must not wait for the Stop that waits for it.
    const bool fromPool = IsPoolThread();
    if (!fromPool)
        stopLock_.Lock();
    ReapEnded();
    {
        KMutexGuard guard(*this);
        queue_.push_back(runnable);
        ++queued_;
    }
    {
        std::lock_guard lock(state_);
        if (idle_ > 0) {
            // At most one token per idle thread: with idle_ 2 and tokens_ 2, both sleepers are
            // already due to wake and will drain the queue, so a third post adds none.
            if (tokens_ < idle_) {
                ++tokens_;
                wake_.notify_one();
            }
        } else if (static_cast<int>(threads_.size()) < threadLimit_) {
            try {
                std::thread worker([this] { ThreadBody(); });
                const auto id = worker.get_id();
                threads_.emplace(id, std::move(worker));
            } catch (const std::system_error&) {
                // No thread now: the runnable waits for the next post or a running thread.
            }
        }
    }
    if (!fromPool)
        stopLock_.Unlock();
    return 0;
}

void KRunnablePool::Stop() {
    KMutexGuard stopGuard(stopLock_);
    const bool fromPool = IsPoolThread();
    {
        std::lock_guard lock(state_);
        stopping_ = true;
        // A Stop called from a task may clear stopping_ before a sleeper looks at it; the tokens
        // still let that sleeper wake.
        tokens_ = idle_;
        wake_.notify_all();
    }
    if (!fromPool) {
        for (;;) {
            std::thread done;
            {
                std::unique_lock lock(state_);
                ended_.wait(lock, [this] { return !finished_.empty() || threads_.empty(); });
                if (finished_.empty())
                    break;
                done = std::move(finished_.back());
                finished_.pop_back();
            }
            done.join();
        }
    }
    std::lock_guard lock(state_);
    stopping_ = false;
}

int KRunnablePool::ThreadCount() const {
    std::lock_guard lock(state_);
    return static_cast<int>(threads_.size());
}

int KRunnablePool::IdleCount() const {
    std::lock_guard lock(state_);
    return idle_;
}

KRunnable* KRunnablePool::TakeFirst() {
    KMutexGuard guard(*this);
    if (queue_.empty())
        return nullptr;
    KRunnable* first = queue_.front();
    queue_.pop_front();
    --queued_;
    return first;
}

bool KRunnablePool::IsPoolThread() const {
    std::lock_guard lock(state_);
    return threads_.count(std::this_thread::get_id()) != 0;
}

// Joins outside state_. A thread adds its handle only after its last task, so a task that calls
// Post cannot join itself here.
void KRunnablePool::ReapEnded() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(state_);
        done.swap(finished_);
    }
    for (auto& thread : done)
        thread.join();
}

void KRunnablePool::ThreadBody() {
    const auto self = std::this_thread::get_id();
    // Post holds state_ until it has stored the new thread in threads_, so IsPoolThread is already
    // true for the first task.
    std::unique_lock lock(state_);
    for (;;) {
        lock.unlock();
        while (KRunnable* runnable = TakeFirst()) {
            runnable->Run();
            // Read after Run, so an unmarked runnable must stay alive until this check is done.
            if (runnable->DeleteAfterRun())
                delete runnable;
        }
        lock.lock();
        // Something may have been queued between the last take and now.
        if (queued_.load() > 0)
            continue;
        if (stopping_)
            break;
        ++idle_;
        const bool woken = wake_.wait_for(lock, std::chrono::milliseconds(idleTimeoutMs_), [this] {
            return tokens_ > 0 || queued_.load() > 0 || stopping_;
        });
        --idle_;
        if (tokens_ > 0)
            --tokens_;
        if (tokens_ > idle_)
            tokens_ = idle_;
        if (!woken)
            break; // idle for the whole time-out, and nothing queued meanwhile
    }
    // Leave the list under the same lock as Post's decision to start a thread.
    auto it = threads_.find(self);
    if (it != threads_.end()) {
        finished_.push_back(std::move(it->second));
        threads_.erase(it);
    }
    ended_.notify_all();
}

} // namespace cf
