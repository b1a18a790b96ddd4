#pragma once
// A worker thread record embedded in its owner: the owner supplies the body through
// ISimpleThreatCallback and starts, waits for and ends the thread through SimpleThread.
//
// A thread cannot be ended by force portably, so owners stop their threads themselves (stop flags,
// cancel calls) before they wait for, restart or destroy the record. Kill and the destructor wait
// for a thread that is still running instead of cutting it off: waiting may take as long as the
// body needs, but it never leaves a thread running on freed memory.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace cf::thread {

class ISimpleThreatCallback {
public:
    virtual ~ISimpleThreatCallback() = default;
    virtual void Run(void* parameter) = 0;
};

class SimpleThread {
public:
    static constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;

    SimpleThread() = default;
    SimpleThread(const SimpleThread&) = delete;
    SimpleThread& operator=(const SimpleThread&) = delete;
    // Waits 0 ms, then Kill: a thread still running is waited for.
    ~SimpleThread();

    // Waits for a previous thread to end, then runs callback->Run(parameter) on a new thread;
    // a null parameter passes this record instead. False when no thread could be created, for a
    // null callback, or when called from the record's own running thread.
    bool Start(ISimpleThreatCallback* callback, void* parameter);

    // Waits up to `milliseconds` for the thread; once it has ended, its handle is released.
    // True when no thread is left running.
    bool Wait(std::uint32_t milliseconds);

    bool IsRunning() const;

    // Ends the record's hold on the thread: waits for it to finish (a thread cannot be cut off
    // safely), or, when called from the thread itself, lets it run on detached.
    void Kill();

    // Id of the running thread; a default id when there is none.
    std::thread::id ThreadId() const { return threadId_; }

private:
    // Shared with the thread so that the end of the body can be signalled even after a detach.
    struct EndSignal {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };

    std::thread thread_;
    std::shared_ptr<EndSignal> end_;
    void* parameter_ = nullptr;
    ISimpleThreatCallback* callback_ = nullptr;
    std::thread::id threadId_;
};

} // namespace cf::thread
