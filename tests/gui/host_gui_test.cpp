// The dialog host on a real X server: a window made from a layout, clicked through the server,
// reports the click to its window class with the view's id.

#include "ui/host/dialog_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Plays the window class in the test: it keeps the view id from the latest press and the latest
// click notification. An id of 0 means nothing has arrived yet, so the button under test needs a
// nonzero id.
class ClickRecorder : public ui::CBkDialogViewImplEx {
public:
    ClickRecorder() : CBkDialogViewImplEx(0) {}
    int clickedId = 0;
    int pressedId = 0;

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam, platform::LParam lParam,
                              platform::LResult&) override {
        if (message != platform::WM_NOTIFY)
            return false;
        // lParam is the address of a record only for WM_NOTIFY, so the message check above must
        // come before this cast.
        const auto& record = *reinterpret_cast<const ui::BkNotifyRecord*>(lParam);
        if (record.code == ui::notify_code::kLButtonDown)
            pressedId = record.itemId;
        if (record.code == ui::notify_code::kClick)
            clickedId = record.itemId;
        return true;
    }
};

// Handles one message per pass and sleeps only when the queue is empty. The condition is tested
// before the deadline, so one that already holds succeeds whatever the limit. A condition that
// never holds turns this into a timed pump that returns false.
template <class Done> bool PumpUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::Message m;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (platform::PeekMessage(m, true))
            platform::DispatchMessage(m);
        else
            std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(GuiDialogHostTest, ServerClickReachesTheWindowClassWithTheViewId) {
    if (!platform::HasDisplay())
        GTEST_SKIP() << "no display";
    ClickRecorder dialog;
    ASSERT_TRUE(dialog.LoadLayoutXml(R"(<layer width="200" height="120">
        <header height="20"><text pos="0,0,-0,20" crbg="404040">drag me</text></header>
        <body><dlgbtn id="77" pos="20,20,180,80" crbg="2060C0"><text pos="0,0,-0,-0">go</text>
        </dlgbtn></body></layer>)"));
    ASSERT_NE(dialog.Create(), 0u);
    // The corners are left, top, right and bottom, which gives the layout's 200 x 120 size. The
    // button spans 20..180 by 20..80 in the body, so its centre is (100, 50); adding the header's
    // 20 and the window's (100, 100) gives the click at (200, 170).
    dialog.Window()->SetRect({100, 100, 300, 220});
    dialog.Window()->Show(true);
    // Pumps for the full 300 ms so that the window can appear before the real click is sent; the
    // false result is expected.
    PumpUntil([] { return false; }, 300ms);
    // The button's centre on the screen: body starts below the 20-pixel header.
    ASSERT_EQ(std::system("xdotool mousemove 200 170 click 1"), 0);
    EXPECT_TRUE(PumpUntil([&] { return dialog.clickedId != 0; }, 3000ms));
    EXPECT_EQ(dialog.pressedId, 77);
    EXPECT_EQ(dialog.clickedId, 77);
    std::system("xdotool mousemove 5 5");
    dialog.DestroyWindow();
    // Delivers what the destruction left in the queue while the dialog object still exists.
    PumpUntil([] { return false; }, 50ms);
}

} // namespace
