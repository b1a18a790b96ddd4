/*
 * Starts a callback on a thread held by the record and learns of its end through a shared
 * EndSignal. Wait and Kill release the handle, and Start has the previous thread collected before
 * it makes a new one.
 */
#include "support/simple_thread.h"

#include <chrono>
#include <system_error>

namespace cf::thread {

SimpleThread::~SimpleThread() {
    Wait(0);
    Kill();
}

bool SimpleThread::Start(ISimpleThreatCallback* callback, void* parameter) {
    if (!callback)
        return false;
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
        return false;
    // Assigning to a std::thread that is still joinable would terminate the program.
    Wait(kWaitForever);
    Kill();

    callback_ = callback;
    parameter_ = parameter ? parameter : this;
    auto end = std::make_shared<EndSignal>();
    try {
        // The lambda copies what it needs and does not capture the record, so its closing signal
        // still works after a detach.
        thread_ = std::thread([callback, param = parameter_, end] {
            callback->Run(param);
            std::lock_guard lock(end->lock);
            end->done = true;
            end->ended.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    end_ = std::move(end);
    threadId_ = thread_.get_id();
    return true;
}

// Waits on the done flag because std::thread has no timed join; after a time-out the handle stays,
// so Wait can be called again.
bool SimpleThread::Wait(std::uint32_t milliseconds) {
    if (!thread_.joinable())
        return true;
    if (thread_.get_id() == std::this_thread::get_id())
        return false; // a thread cannot wait for itself
    {
        std::unique_lock lock(end_->lock);
        auto done = [this] { return end_->done; };
        // As a real time-out, 0xFFFFFFFF ms would run out after about 49.7 days.
        if (milliseconds == kWaitForever)
            end_->ended.wait(lock, done);
        else if (!end_->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), done))
            return false;
    }
    // The body has returned; joining only collects the thread.
    thread_.join();
    end_.reset();
    threadId_ = std::thread::id();
    return true;
}

bool SimpleThread::IsRunning() const {
    if (!thread_.joinable())
        return false;
    std::lock_guard lock(end_->lock);
    return !end_->done;
}

void SimpleThread::Kill() {
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
    end_.reset();
    threadId_ = std::thread::id();
}

} // namespace cf::thread
