#pragma once
// Takes over objects whose worker thread is still finishing after their owner has gone (a window
// closed while its worker gives up a transfer) and destroys each on a thread of its own, so the
// destructor's wait for the worker never holds the UI thread. The owner stops the worker first
// and makes sure it touches nothing of the owner any more.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace cf::thread {

class WorkerReaper {
public:
    static WorkerReaper& Instance();

    WorkerReaper() = default;
    WorkerReaper(const WorkerReaper&) = delete;
    WorkerReaper& operator=(const WorkerReaper&) = delete;
    // Waits for what is still being destroyed.
    ~WorkerReaper();

    template <typename T> void Adopt(std::unique_ptr<T> object) {
        if (!object)
            return;
        std::shared_ptr<T> held(std::move(object));
        Adopt(std::function<void()>([held]() mutable { held.reset(); }));
    }
    // Runs `destroy` on a thread of its own (on the calling thread when none can be made).
    void Adopt(std::function<void()> destroy);

    // Waits until everything adopted has been destroyed (before the process ends).
    void JoinAll();
    // Adopted objects not destroyed yet.
    std::size_t Pending() const;

private:
    struct Reaping {
        std::thread thread;
        bool done = false;
    };
    void JoinFinished(); // under lock_

    mutable std::mutex lock_;
    std::list<Reaping> reaping_;
};

} // namespace cf::thread
