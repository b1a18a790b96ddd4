#pragma once
// The UI thread's message loop: message filters, idle handlers, and tasks that other threads hand
// to the UI thread as a thread message.

#include "platform/message_queue.h"
#include "platform/run_task.h"

#include <cstdint>
#include <vector>

// Sees each message before it is dispatched; true consumes it.
class IMessageFilter {
public:
    virtual bool PreTranslateMessage(platform::Message& message) = 0;

protected:
    ~IMessageFilter() = default;
};

// Called once each time the queue runs empty after real work.
class IIdleHandler {
public:
    virtual bool OnIdle() = 0;

protected:
    ~IIdleHandler() = default;
};

class KAppMessageLoop {
public:
    // Binds the loop to the calling thread (the UI thread) and makes sure its queue exists, so
    // workers can post thread messages to it at once.
    KAppMessageLoop();
    virtual ~KAppMessageLoop();
    KAppMessageLoop(const KAppMessageLoop&) = delete;
    KAppMessageLoop& operator=(const KAppMessageLoop&) = delete;

    // Filters are asked from the last added to the first; idle handlers run in the order added.
    // Adding one twice or removing one that is not there answers false.
    bool AddMessageFilter(IMessageFilter* filter);
    bool RemoveMessageFilter(IMessageFilter* filter);
    bool AddIdleHandler(IIdleHandler* handler);
    bool RemoveIdleHandler(IIdleHandler* handler);

    // Runs until WM_QUIT and returns its wParam (-1 if the thread lost its queue).
    int Run();

    // Offers the message to the filters; true when one consumed it. A WM_RUN_TASK is not offered:
    // it goes on to dispatch, which runs its task (also inside nested loops of the thread).
    virtual bool PreTranslateMessage(platform::Message& message);
    // Calls every idle handler; false, so that idle handlers run once per idle phase.
    virtual bool OnIdle(int idleCount);

    platform::ThreadId ThreadId() const { return threadId_; }
    const platform::Message& CurrentMessage() const { return message_; }

    // Whether handling the message starts a new idle phase. Mouse moves, paints and the system
    // timer come in streams and do not.
    static bool RestartsIdle(const platform::Message& message);

private:
    std::vector<IMessageFilter*> filters_;
    std::vector<IIdleHandler*> idleHandlers_;
    platform::Message message_;
    platform::ThreadId threadId_;
    platform::ThreadMessageHandler previousThreadHandler_ = nullptr;
};
