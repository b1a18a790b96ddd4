#pragma once
// Driving headless windows in tests: the thread's queue pumped until a condition holds, and clicks
// on a view of a window as the desktop would deliver them.

#include "platform/headless_window.h"
#include "platform/message_queue.h"
#include "ui/host/dialog_host.h"
#include "ui/views/bk_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace wintest {

inline void Pump() {
    platform::Message m;
    while (platform::PeekMessage(m, true))
        platform::DispatchMessage(m);
}

// Runs the thread's loop until `done` holds or `timeoutMs` passes; `done` is also asked on
// every tick of a 20 ms timer. The bound only catches a hang.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const platform::TimerId timer = platform::SetTimer(
        0, 0, 20, [](platform::WindowHandle, std::uint32_t, platform::TimerId, std::uint32_t) {});
    bool met = done();
    if (!met)
        platform::RunModalLoop([&] {
            met = done();
            return met || std::chrono::steady_clock::now() >= deadline;
        });
    platform::KillTimer(0, timer);
    return met;
}

inline platform::HeadlessWindow& Headless(ui::CBkDialogViewImplEx& dialog) {
    return *static_cast<platform::HeadlessWindow*>(dialog.Window());
}

inline bool IsShown(ui::CBkDialogViewImplEx& dialog, int id) {
    const ui::CBkWindow* view = dialog.GetViewById(id);
    return view && view->IsVisibleDeep();
}

inline std::wstring TextOf(ui::CBkDialogViewImplEx& dialog, int id) {
    const ui::CBkWindow* view = dialog.GetViewById(id);
    return view ? view->GetInnerText() : std::wstring(L"<no view>");
}

// Moves the pointer onto the view's centre and clicks there.
inline void Click(ui::CBkDialogViewImplEx& dialog, int id) {
    const ui::CBkWindow* view = dialog.GetViewById(id);
    ASSERT_NE(view, nullptr) << "view " << id;
    const ui::Rect r = view->GetRect();
    const platform::Point p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    Headless(dialog).InjectMouseMove(p);
    Headless(dialog).InjectClick(p);
    Pump();
}

inline void Hover(ui::CBkDialogViewImplEx& dialog, int id) {
    const ui::CBkWindow* view = dialog.GetViewById(id);
    ASSERT_NE(view, nullptr) << "view " << id;
    const ui::Rect r = view->GetRect();
    Headless(dialog).InjectMouseMove({(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    Pump();
}

// The record a view sends when the pointer or a click reaches it, for views whose place depends on
// art the tests do not load (image buttons take their size from their pictures).
inline void Notify(ui::CBkDialogViewImplEx& dialog, int code, int id) {
    ui::ViewNotification n;
    n.code = code;
    n.id = id;
    dialog.OnViewNotify(n);
    Pump();
}

} // namespace wintest
