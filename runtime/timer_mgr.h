#pragma once
// Timers of the application window: each timer id maps to a handler that WM_TIMER calls. Ids are
// handed out from 0x80000000 upwards so they never meet the small ids windows pick themselves.
//
// The owner type T provides `platform::WindowHandle MessageWindow() const`.

#include "platform/message_queue.h"

#include <cstdint>
#include <map>
#include <utility>

class ITimerHandler {
public:
    virtual void OnTimer(platform::TimerId id) = 0;
    // Called once when the timer is killed or the registry goes away.
    virtual void Release() = 0;

protected:
    ~ITimerHandler() = default;
};

template <class T> class KTimerMgr {
public:
    static constexpr platform::TimerId kFirstTimerId = 0x80000000u;

    explicit KTimerMgr(T* owner) : owner_(owner) {}
    ~KTimerMgr() { KillAll(); }
    KTimerMgr(const KTimerMgr&) = delete;
    KTimerMgr& operator=(const KTimerMgr&) = delete;

    // Starts a timer on the owner's window (on its thread). The registry holds the handler until
    // the timer is killed. 0 when the timer cannot be made (the handler is not kept).
    platform::TimerId SetTimer(ITimerHandler* handler, unsigned intervalMs) {
        if (handler == nullptr) {
            return 0;
        }
        const platform::TimerId id = nextId_++;
        if (platform::SetTimer(owner_->MessageWindow(), id, intervalMs, nullptr) == 0) {
            return 0;
        }
        timers_.emplace(id, handler);
        return id;
    }

    // A handler may kill its own timer from OnTimer; it is released at once.
    bool KillTimer(platform::TimerId id) {
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            return false;
        }
        ITimerHandler* handler = it->second;
        timers_.erase(it);
        platform::KillTimer(owner_->MessageWindow(), id);
        handler->Release();
        return true;
    }

    // For the owner window's handler: true (answer 0) when the WM_TIMER was for a held id.
    bool HandleTimerMessage(std::uint32_t message, platform::WParam wParam, platform::LParam,
                            platform::LResult& result) {
        if (message != platform::WM_TIMER) {
            return false;
        }
        auto it = timers_.find(wParam);
        if (it == timers_.end()) {
            return false;
        }
        it->second->OnTimer(wParam);
        result = 0;
        return true;
    }

    void KillAll() {
        auto timers = std::exchange(timers_, {});
        for (auto& [id, handler] : timers) {
            platform::KillTimer(owner_->MessageWindow(), id);
            handler->Release();
        }
    }

    std::size_t Count() const { return timers_.size(); }

private:
    T* owner_;
    std::map<platform::TimerId, ITimerHandler*> timers_;
    platform::TimerId nextId_ = kFirstTimerId;
};
