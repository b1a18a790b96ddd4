#pragma once
// A small auto-reset event: Set wakes one waiter (or the next one to wait), and each successful
// Wait consumes the signal. Create makes a new, non-signalled event; until then (and after Close)
// there is none, and Wait and Set fail.
//
// All operations may be called from any thread. Closing or re-creating the event wakes threads
// that still wait on the old one; their Wait returns false.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class KEvent {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

    KEvent() = default;
    ~KEvent();
    KEvent(const KEvent&) = delete;
    KEvent& operator=(const KEvent&) = delete;

    // Closes an earlier event and creates a new one; true when created.
    bool Create();
    // Waits up to `milliseconds` (kInfinite: no limit) for the event; true when it was signalled.
    bool Wait(std::uint32_t milliseconds);
    // 0 when the event was signalled, -1 without an event.
    int Set();
    void Close();

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool signalled = false;
        bool closed = false;
    };

    std::shared_ptr<State> Current();

    std::mutex lock_; // guards state_ itself
    std::shared_ptr<State> state_;
};
