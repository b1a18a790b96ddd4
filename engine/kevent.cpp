/*
 * Signals pass through a shared State object, and each Wait or Set keeps its own reference to the
 * one it started with. Close can thus detach and mark the old State while waiters still sleep on
 * it. The two locks are never held together: lock_ covers the pointer, the State's own lock its
 * flags.
 */
#include "engine/kevent.h"

#include <chrono>
#include <new>

KEvent::~KEvent() {
    Close();
}

std::shared_ptr<KEvent::State> KEvent::Current() {
    std::lock_guard guard(lock_);
    return state_;
}

bool KEvent::Create() {
    Close();
    std::shared_ptr<State> state(new (std::nothrow) State);
    if (!state)
        return false;
    std::lock_guard guard(lock_);
    state_ = std::move(state);
    return true;
}

bool KEvent::Wait(std::uint32_t milliseconds) {
    std::shared_ptr<State> state = Current();
    if (!state)
        return false;
    std::unique_lock guard(state->lock);
    auto ready = [&] { return state->signalled || state->closed; };
    if (milliseconds == kInfinite)
        state->changed.wait(guard, ready);
    else if (!state->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), ready))
        return false;
    // Closing wins over a signal that is still pending.
    if (state->closed)
        return false;
    state->signalled = false; // auto-reset: this waiter takes the signal
    return true;
}

int KEvent::Set() {
    std::shared_ptr<State> state = Current();
    if (!state)
        return -1;
    {
        std::lock_guard guard(state->lock);
        // Signals do not add up: two Sets before a Wait release one waiter.
        state->signalled = true;
    }
    state->changed.notify_one();
    return 0;
}

void KEvent::Close() {
    std::shared_ptr<State> state;
    {
        std::lock_guard guard(lock_);
        state = std::move(state_);
    }
    if (!state)
        return;
    {
        std::lock_guard guard(state->lock);
        state->closed = true;
    }
    state->changed.notify_all();
}
