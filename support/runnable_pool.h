#pragma once
// Tasks and a small task thread pool. A KRunnable posted to a KRunnablePool runs on one of at most
// `threadLimit` pool threads, in posting order; a pool thread that stays idle for the idle
// time-out ends by itself, and the next post starts a new one. KThreadTaskBase is a one-shot task
// that frees itself after it ran.

#include "support/mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cf {

class KRunnable {
public:
    explicit KRunnable(bool deleteAfterRun = false) : deleteAfterRun_(deleteAfterRun) {}
    virtual ~KRunnable() = default;
    virtual void Run() = 0;

    bool DeleteAfterRun() const { return deleteAfterRun_; }
    void SetDeleteAfterRun(bool value) { deleteAfterRun_ = value; }

private:
    bool deleteAfterRun_;
};

// The pool is itself the (recursive) lock of its queue.
class KRunnablePool : public KMutex {
public:
    static constexpr std::uint32_t kDefaultIdleTimeoutMs = 30000;

    explicit KRunnablePool(int threadLimit, std::uint32_t idleTimeoutMs = kDefaultIdleTimeoutMs);
    // Stops the pool; runnables that never ran and are marked delete-after-run are freed.
    ~KRunnablePool() override;
    KRunnablePool(const KRunnablePool&) = delete;
    KRunnablePool& operator=(const KRunnablePool&) = delete;

    // Queues the runnable (the pool frees it after it ran when it is marked delete-after-run) and
    // wakes an idle thread or starts a new one below the limit. 0 when queued, -1 for null.
    int Post(KRunnable* runnable);

    // Runs everything queued so far (and whatever those tasks post) to the end, then waits for
    // every pool thread to end. Posts from other threads wait until Stop is done. Called from a
    // task of this pool, it cannot wait for its own thread: it only wakes the idle ones.
    void Stop();

    // Observers for callers and tests.
    int ThreadCount() const;
    int IdleCount() const;
    std::size_t QueuedCount() const { return queued_.load(); }

private:
    void ThreadBody();
    KRunnable* TakeFirst();
    bool IsPoolThread() const;
    void ReapEnded();

    const int threadLimit_;
    const std::uint32_t idleTimeoutMs_;

    std::deque<KRunnable*> queue_; // guarded by the pool itself
    std::atomic<std::size_t> queued_{0};

    // Thread list, idle count and wake tokens share one lock, so that a thread deciding to end
    // and a Post deciding whether to start a thread never miss each other.
    mutable std::mutex state_;
    std::condition_variable wake_;  // a wake token, the queue or a Stop ends an idle wait
    std::condition_variable ended_; // a pool thread has left the list
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_; // left the list, still to be joined
    int idle_ = 0;
    int tokens_ = 0; // never more than idle_
    bool stopping_ = false;

    KMutex stopLock_{true};
};

class KThreadTaskBase {
public:
    // Runs the task, then frees it: the object must have been created with new.
    void RunOnce() {
        Run();
        delete this;
    }
    virtual void Run() = 0;
    virtual ~KThreadTaskBase() = default;
};

} // namespace cf
