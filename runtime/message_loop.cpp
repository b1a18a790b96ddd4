#include "runtime/message_loop.h"

#include <algorithm>

namespace {

template <class T> bool AddOnce(std::vector<T*>& list, T* item) {
    if (item == nullptr || std::find(list.begin(), list.end(), item) != list.end()) {
        return false;
    }
    list.push_back(item);
    return true;
}

template <class T> bool RemoveItem(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) {
        return false;
    }
    list.erase(it);
    return true;
}

} // namespace

namespace {

// Dispatch hands thread messages here, in this loop and in every nested loop on the thread (modal
// dialogs, the folder chooser, menus), so animations keep running while a dialog is open.
void RunThreadTask(const platform::Message& message) {
    if (message.message != WM_RUN_TASK) {
        return;
    }
    if (auto* task = reinterpret_cast<IRunTask*>(message.wParam)) {
        task->Run();
    }
}

} // namespace

KAppMessageLoop::KAppMessageLoop() : threadId_(platform::CurrentThreadId()) {
    platform::EnsureMessageQueue();
    previousThreadHandler_ = platform::SetThreadMessageHandler(RunThreadTask);
}

KAppMessageLoop::~KAppMessageLoop() {
    platform::SetThreadMessageHandler(previousThreadHandler_);
}

bool KAppMessageLoop::AddMessageFilter(IMessageFilter* filter) {
    return AddOnce(filters_, filter);
}

bool KAppMessageLoop::RemoveMessageFilter(IMessageFilter* filter) {
    return RemoveItem(filters_, filter);
}

bool KAppMessageLoop::AddIdleHandler(IIdleHandler* handler) {
    return AddOnce(idleHandlers_, handler);
}

bool KAppMessageLoop::RemoveIdleHandler(IIdleHandler* handler) {
    return RemoveItem(idleHandlers_, handler);
}

bool KAppMessageLoop::RestartsIdle(const platform::Message& message) {
    switch (message.message) {
    case platform::WM_MOUSEMOVE:
    case platform::WM_NCMOUSEMOVE:
    case platform::WM_PAINT:
    case platform::WM_SYSTIMER:
        return false;
    default:
        return true;
    }
}

int KAppMessageLoop::Run() {
    bool idleAllowed = true;
    int idleCount = 0;
    for (;;) {
        while (idleAllowed && !platform::PeekMessage(message_, false)) {
            if (!OnIdle(idleCount++)) {
                idleAllowed = false;
            }
        }
        const int got = platform::GetMessage(message_);
        if (got == -1) {
            // Only a thread that is being torn down has no queue; waiting again would spin.
            return -1;
        }
        if (got == 0) {
            return static_cast<int>(message_.wParam);
        }
        if (!PreTranslateMessage(message_)) {
            platform::TranslateMessage(message_);
            platform::DispatchMessage(message_);
        }
        if (RestartsIdle(message_)) {
            idleAllowed = true;
            idleCount = 0;
        }
    }
}

bool KAppMessageLoop::PreTranslateMessage(platform::Message& message) {
    if (message.message == WM_RUN_TASK) {
        // Not for the filters; dispatch runs the task (see RunThreadTask).
        return false;
    }
    // By index on the live list: a filter may remove itself (or another) while it runs, and a
    // removed one must not be called.
    for (std::size_t i = filters_.size(); i-- > 0;) {
        if (i < filters_.size() && filters_[i]->PreTranslateMessage(message)) {
            return true;
        }
    }
    return false;
}

bool KAppMessageLoop::OnIdle(int) {
    for (std::size_t i = 0; i < idleHandlers_.size(); ++i) {
        idleHandlers_[i]->OnIdle();
    }
    return false;
}
