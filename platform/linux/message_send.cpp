// Sent messages: a call on the owner's thread is direct; from another thread the message waits in
// the owner's queue while the sender serves messages sent to itself until the answer comes.

#include "platform/linux/message_queue_internal.h"
#include "platform/message_queue.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

using namespace mq;

namespace {

std::optional<std::chrono::steady_clock::time_point> NoDeadline() {
    return std::nullopt;
}

// True means a target was called, or the owner answered that one was. It returns false for an
// unknown handle, a queue that is gone, or a passed deadline. A call to a window of the same
// thread runs directly, so the deadline has no effect there.
bool SendInternal(WindowHandle window, std::uint32_t number, WParam wParam, LParam lParam,
                  std::optional<std::chrono::steady_clock::time_point> deadline, LResult& result) {
    ThreadQueue* self = CurrentQueue();
    if (self == nullptr) {
        return false;
    }
    const Message message{window, number, wParam, lParam};
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    if (!owner) {
        return false;
    }
    if (owner.get() == self) {
        return DeliverToTarget(*self, message, result);
    }

    auto send = std::make_shared<PendingSend>();
    send->message = message;
    send->sender = self->shared_from_this();
    {
        // ShutDownQueue clears alive and empties incoming under this same lock. A send is
        // therefore either refused here or answered as undelivered at shutdown, and cannot wait on
        // a queue nobody serves.
        std::lock_guard guard(owner->lock);
        if (!owner->alive) {
            return false;
        }
        owner->incoming.push_back(send);
    }
    Wake(*owner);

    std::unique_lock lock(self->lock);
    while (!send->done) {
        // Serving our own senders while waiting keeps two threads that send to each other from
        // blocking for good. The lock must be released first, since ProcessIncoming takes the same
        // non-recursive mutex.
        if (!self->incoming.empty()) {
            lock.unlock();
            ProcessIncoming(*self);
            lock.lock();
            continue;
        }
        if (!deadline) {
            self->wake.wait(lock);
        } else if (self->wake.wait_until(lock, *deadline) == std::cv_status::timeout) {
            // An answer or a new incoming message can arrive together with the timeout. Either one
            // sends the loop round again, so a finished answer is not thrown away.
            if (!send->done && self->incoming.empty()) {
                break;
            }
        }
    }
    if (send->done) {
        result = send->result;
        return send->delivered;
    }
    // Two queue locks are not held together: two senders timing out on each other would take them
    // in opposite order and deadlock.
    lock.unlock();
    // Withdraw the message if the owner has not taken it yet; otherwise its answer is dropped.
    std::lock_guard guard(owner->lock);
    auto& incoming = owner->incoming;
    incoming.erase(std::remove(incoming.begin(), incoming.end(), send), incoming.end());
    return false;
}

} // namespace

namespace mq {

// The flags change under the sender's lock, so the sender cannot miss the notification between
// testing done and starting to wait.
void CompleteSend(PendingSend& send, bool delivered, LResult result) {
    {
        std::lock_guard guard(send.sender->lock);
        send.done = true;
        send.delivered = delivered;
        send.result = result;
    }
    send.sender->wake.notify_all();
}

// Each message leaves the queue before its handler runs, and the handler runs without the lock. It
// may therefore post, send or re-enter this function without handling a message twice.
void ProcessIncoming(ThreadQueue& queue) {
    for (;;) {
        std::shared_ptr<PendingSend> send;
        {
            std::lock_guard guard(queue.lock);
            if (queue.incoming.empty()) {
                return;
            }
            send = std::move(queue.incoming.front());
            queue.incoming.pop_front();
        }
        LResult result = 0;
        bool delivered = DeliverToTarget(queue, send->message, result);
        CompleteSend(*send, delivered, result);
    }
}

} // namespace mq

// A return of 0 can be the target's own answer or a failed send; SendMessageTimeout tells them
// apart.
LResult SendMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    LResult result = 0;
    if (!SendInternal(window, message, wParam, lParam, NoDeadline(), result)) {
        return 0;
    }
    return result;
}

bool SendMessageTimeout(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam,
                        unsigned timeoutMs, LResult* result) {
    LResult answer = 0;
    // The deadline is fixed once, so messages served during the wait do not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!SendInternal(window, message, wParam, lParam, deadline, answer)) {
        return false;
    }
    if (result != nullptr) {
        *result = answer;
    }
    return true;
}

} // namespace platform
