// The registry of message targets: handles, their owner threads and class names, and the table of
// registered message numbers.

#include "platform/linux/message_queue_internal.h"
#include "platform/message_queue.h"
#include "support/text.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

using namespace mq;

namespace {

// One lock covers the lookup and the allocation, so two threads registering the same text get the
// same number.
struct RegisteredMessages {
    std::mutex lock;
    std::map<std::wstring, std::uint32_t> numbers;
    std::uint32_t next = kFirstRegisteredMessage;
};

// Never destroyed, like the registry.
RegisteredMessages& Messages() {
    static auto* messages = new RegisteredMessages;
    return *messages;
}

} // namespace

namespace mq {

// Never destroyed: threads may still post while the process exits.
Registry& Reg() {
    static Registry* registry = new Registry;
    return *registry;
}

// The returned copy keeps the queue alive after the registry lock is released, even if its thread
// ends meanwhile. The caller must still check alive under the queue's lock before adding to it.
std::shared_ptr<ThreadQueue> OwnerOf(WindowHandle window) {
    std::lock_guard guard(Reg().lock);
    auto it = Reg().targets.find(window);
    return it == Reg().targets.end() ? nullptr : it->second.owner;
}

// The registry lock is released before HandleMessage runs, because a handler may register, post or
// send, and each of those takes the lock again. A handler that declines the message still counts
// as delivered, with result 0.
bool DeliverToTarget(ThreadQueue& queue, const Message& message, LResult& result) {
    IMessageTarget* target = nullptr;
    {
        std::lock_guard guard(Reg().lock);
        auto it = Reg().targets.find(message.window);
        if (it == Reg().targets.end() || it->second.owner.get() != &queue) {
            return false;
        }
        target = it->second.target;
    }
    LResult answer = 0;
    if (!target->HandleMessage(message.message, message.wParam, message.lParam, answer)) {
        answer = 0; // default processing
    }
    result = answer;
    return true;
}

} // namespace mq

// The registry keeps the bare pointer, so the target must outlive its registration. Handles count
// up from 0x100 and are not reused, so a stale handle does not reach a newer target.
WindowHandle RegisterTarget(IMessageTarget* target, const std::wstring& className) {
    if (target == nullptr) {
        return 0;
    }
    // This comes before the registry lock is taken, because creating a queue locks the registry
    // too.
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return 0;
    }
    std::lock_guard guard(Reg().lock);
    WindowHandle handle = Reg().nextHandle++;
    Reg().targets[handle] =
        TargetEntry{target, cf::ToLowerAscii(className), self->shared_from_this()};
    return handle;
}

// Only the owning thread can unregister a target. A thread without a queue owns none, so none is
// created for it here.
bool UnregisterTarget(WindowHandle window) {
    ThreadQueue* self = ExistingQueue();
    if (self == nullptr || window == 0) {
        return false;
    }
    {
        std::lock_guard guard(Reg().lock);
        auto it = Reg().targets.find(window);
        if (it == Reg().targets.end() || it->second.owner.get() != self) {
            return false;
        }
        // The entry goes first: once it is erased, ChangeOwnerQueue refuses the handle, so no new
        // dirty region can appear after the cleanup below.
        Reg().targets.erase(it);
    }
    {
        std::lock_guard guard(self->lock);
        std::erase_if(self->dirty, [&](const auto& item) { return item.first == window; });
    }
    // Painting regions and timers belong to the owner thread, which is the caller here, so they
    // need no lock.
    self->painting.erase(window);
    KillWindowTimers(*self, window);
    return true;
}

WindowHandle FindTarget(const std::wstring& className) {
    const std::wstring wanted = cf::ToLowerAscii(className);
    std::lock_guard guard(Reg().lock);
    // If "Foo" is registered as 0x100 and "FOO" as 0x101, both are stored as "foo" and any
    // spelling finds 0x100.
    for (const auto& [handle, entry] : Reg().targets) {
        if (entry.className == wanted) {
            return handle;
        }
    }
    return 0;
}

bool IsTarget(WindowHandle window) {
    std::lock_guard guard(Reg().lock);
    return Reg().targets.count(window) != 0;
}

ThreadId TargetThread(WindowHandle window) {
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    return owner ? owner->thread : 0;
}

// Texts that differ only in ASCII case share one number for the life of the process. Zero means
// the text was empty or the range is used up.
std::uint32_t RegisterWindowMessage(const std::wstring& text) {
    if (text.empty()) {
        return 0;
    }
    std::wstring key = cf::ToLowerAscii(text);
    RegisteredMessages& messages = Messages();
    std::lock_guard guard(messages.lock);
    auto it = messages.numbers.find(key);
    if (it != messages.numbers.end()) {
        return it->second;
    }
    // The last number in the range is still handed out; the next new text gets 0. Texts already
    // known were found above and keep working.
    if (messages.next > kLastRegisteredMessage) {
        return 0;
    }
    std::uint32_t id = messages.next++;
    messages.numbers.emplace(std::move(key), id);
    return id;
}

} // namespace platform
