#pragma once
// Cross-thread calls: any thread queues a call of a member function of the application object;
// the call runs on the UI thread when the application window handles the call message.
//
// The call message is registered once per process run under a name made with the tick count, so
// separate runs never take each other's calls. The wrapper and the call record travel with the
// message and are freed by the receiver; when the post fails (the window is gone) the poster
// frees them, so nothing leaks.
//
// The owner type T provides `platform::WindowHandle MessageWindow() const`, the window that
// receives the calls.

#include "platform/message_queue.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Argument released with Release() after a kind-1 call (reference counted).
class IMsgThreadRefArg {
public:
    virtual void Release() = 0;

protected:
    ~IMsgThreadRefArg() = default;
};

// Argument deleted after a kind-2 call (owned by the call).
class IMsgThreadOwnedArg {
public:
    virtual ~IMsgThreadOwnedArg() = default;
};

// One queued call target.
class IMsgThreadFunc {
public:
    virtual void CallRefArgs(IMsgThreadRefArg* first, IMsgThreadRefArg* second) = 0;
    virtual void CallOwnedArgs(IMsgThreadOwnedArg* first, IMsgThreadOwnedArg* second) = 0;
    virtual void CallValues(std::uintptr_t first, std::uintptr_t second) = 0;
    virtual void Destroy() = 0; // frees the object

protected:
    ~IMsgThreadFunc() = default;
};

enum MsgThreadCallKind : std::uint32_t {
    kMsgThreadCallValues = 0,
    kMsgThreadCallRefArgs = 1,
    kMsgThreadCallOwnedArgs = 2,
};

// The call message's wParam.
struct MsgThreadCallRecord {
    IMsgThreadFunc* target = nullptr;
    std::uint32_t kind = kMsgThreadCallValues;
    bool release = false; // kinds 1 and 2: release the arguments after the call
    std::uintptr_t first = 0;
    std::uintptr_t second = 0;
};

// Registers the call message of this process run:
// "{CEB2733C-F957-46dc-9E4A-540CB8B1B257}_<tick count as a signed 32-bit number>".
std::uint32_t RegisterMsgThreadCallMessage();
// The name for a given tick count (exposed for tests).
std::wstring MsgThreadCallMessageName(std::uint32_t tickCount);

// Runs a call record on the receiving thread and frees it (wrapper included).
void RunMsgThreadCall(MsgThreadCallRecord* record);
// Frees a record that will never run; kind 1 and 2 arguments are released if `release` is set.
void DiscardMsgThreadCall(MsgThreadCallRecord* record);

template <class T> class MsgThreadFuncWrap final : public IMsgThreadFunc {
public:
    using ValueMember = void (T::*)(std::uintptr_t value);
    using ValuesMember = void (T::*)(std::uintptr_t first, std::uintptr_t second);
    using RefArgsMember = void (T::*)(IMsgThreadRefArg* first, IMsgThreadRefArg* second);
    using OwnedArgsMember = void (T::*)(IMsgThreadOwnedArg* first, IMsgThreadOwnedArg* second);

    MsgThreadFuncWrap(T* owner, ValueMember member) : owner_(owner), value_(member) {}
    MsgThreadFuncWrap(T* owner, ValuesMember member) : owner_(owner), values_(member) {}
    MsgThreadFuncWrap(T* owner, RefArgsMember member) : owner_(owner), refArgs_(member) {}
    MsgThreadFuncWrap(T* owner, OwnedArgsMember member) : owner_(owner), ownedArgs_(member) {}

    void CallRefArgs(IMsgThreadRefArg* first, IMsgThreadRefArg* second) override {
        if (refArgs_ != nullptr) {
            (owner_->*refArgs_)(first, second);
        }
    }
    void CallOwnedArgs(IMsgThreadOwnedArg* first, IMsgThreadOwnedArg* second) override {
        if (ownedArgs_ != nullptr) {
            (owner_->*ownedArgs_)(first, second);
        }
    }
    void CallValues(std::uintptr_t first, std::uintptr_t second) override {
        if (value_ != nullptr) {
            (owner_->*value_)(first);
        } else if (values_ != nullptr) {
            (owner_->*values_)(first, second);
        }
    }
    void Destroy() override { delete this; }

private:
    ~MsgThreadFuncWrap() = default;

    T* owner_;
    ValueMember value_ = nullptr;
    ValuesMember values_ = nullptr;
    RefArgsMember refArgs_ = nullptr;
    OwnedArgsMember ownedArgs_ = nullptr;
};

template <class T> class KMsgThreadFunc {
public:
    using Wrap = MsgThreadFuncWrap<T>;

    KMsgThreadFunc() : callMessage_(RegisterMsgThreadCallMessage()) {}

    std::uint32_t CallMessage() const { return callMessage_; }

    // Queues owner->member(value) on the owner window's thread. Any thread. False when the window
    // is gone (the call is dropped and freed).
    bool Post(T* owner, typename Wrap::ValueMember member, std::uintptr_t value) {
        return Queue(owner, new Wrap(owner, member), kMsgThreadCallValues, false, value, 0);
    }
    bool PostValues(T* owner, typename Wrap::ValuesMember member, std::uintptr_t first,
                    std::uintptr_t second) {
        return Queue(owner, new Wrap(owner, member), kMsgThreadCallValues, false, first, second);
    }
    // Both arguments must be set for the call to run; with `release` they are released after it
    // (or when the call is dropped).
    bool PostRefArgs(T* owner, typename Wrap::RefArgsMember member, IMsgThreadRefArg* first,
                     IMsgThreadRefArg* second, bool release) {
        return Queue(owner, new Wrap(owner, member), kMsgThreadCallRefArgs, release,
                     reinterpret_cast<std::uintptr_t>(first),
                     reinterpret_cast<std::uintptr_t>(second));
    }
    bool PostOwnedArgs(T* owner, typename Wrap::OwnedArgsMember member, IMsgThreadOwnedArg* first,
                       IMsgThreadOwnedArg* second, bool release) {
        return Queue(owner, new Wrap(owner, member), kMsgThreadCallOwnedArgs, release,
                     reinterpret_cast<std::uintptr_t>(first),
                     reinterpret_cast<std::uintptr_t>(second));
    }

    // For the owner window's message handler (UI thread): runs the call when the message is the
    // call message and answers 0 (-1 for a null record). False for any other message.
    bool HandleCallMessage(std::uint32_t message, platform::WParam wParam, platform::LParam,
                           platform::LResult& result) {
        if (message != callMessage_ || callMessage_ == 0) {
            return false;
        }
        auto* record = reinterpret_cast<MsgThreadCallRecord*>(wParam);
        if (record == nullptr) {
            result = -1;
            return true;
        }
        RunMsgThreadCall(record);
        result = 0;
        return true;
    }

    // Frees the calls still queued for `window` without running them. Call it on the window's
    // thread right after the window was unregistered: later posts fail and free themselves.
    std::size_t DiscardPendingCalls(platform::WindowHandle window) {
        if (callMessage_ == 0) {
            return 0;
        }
        auto pending = platform::RemoveQueuedMessages(window, callMessage_);
        for (const auto& message : pending) {
            DiscardMsgThreadCall(reinterpret_cast<MsgThreadCallRecord*>(message.wParam));
        }
        return pending.size();
    }

private:
    bool Queue(T* owner, Wrap* wrap, std::uint32_t kind, bool release, std::uintptr_t first,
               std::uintptr_t second) {
        auto* record = new MsgThreadCallRecord{wrap, kind, release, first, second};
        const platform::WindowHandle window = owner != nullptr ? owner->MessageWindow() : 0;
        if (window != 0 && callMessage_ != 0 &&
            platform::PostMessage(window, callMessage_, reinterpret_cast<platform::WParam>(record),
                                  0)) {
            return true;
        }
        DiscardMsgThreadCall(record);
        return false;
    }

    std::uint32_t callMessage_;
};
