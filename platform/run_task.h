#pragma once
// A task that another thread hands to the UI thread as a thread message. The UI thread's loops run
// it wherever they are (modal runs and toolkit dialogs too), so views and the shell can both use it.

#include <cstdint>

// Thread message to the UI thread; wParam is an IRunTask* whose Run is called by the loop.
constexpr std::uint32_t WM_RUN_TASK = 0x69A;

// A task run on the UI thread by WM_RUN_TASK. The posting thread owns it and keeps it valid until
// the loop has run it.
class IRunTask {
public:
    virtual void Run() = 0;

protected:
    ~IRunTask() = default;
};
