// Native windows on a real X server: input through the server, pixels on the screen, modal runs.

#include "platform/native_window.h"

#include "common/window_params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::LParam;
using platform::LResult;
using platform::Message;
using platform::Point;
using platform::Rect;
using platform::WParam;

namespace {

using testwin::Params;

// Stands in for the program behind a window: it answers every message as handled with result 0 and
// keeps what the tests check. Only pointer messages go into `input`, so moves of the window and
// timers never disturb a comparison of that list. `window` is null until Open fills it in, after
// creation, and both the drag and the quit timer go through it.
class Client : public platform::IMessageTarget {
public:
    bool HandleMessage(std::uint32_t message, WParam wParam, LParam lParam,
                       LResult& result) override {
        result = 0;
        if (message == platform::WM_LBUTTONDOWN || message == platform::WM_LBUTTONUP ||
            message == platform::WM_MOUSEMOVE || message == platform::WM_LBUTTONDBLCLK ||
            message == platform::WM_MOUSELEAVE) {
            input.push_back(Message{0, message, wParam, lParam});
        }
        // The drag starts inside the press handler, while the button is still down.
        if (message == platform::WM_LBUTTONDOWN && dragOnPress) {
            window->BeginMoveDrag();
        }
        // Counts releases, not presses, so a double click adds two. A test that waits on `clicks`
        // has the matching press in `input` already.
        if (message == platform::WM_LBUTTONUP) {
            ++clicks;
        }
        if (message == platform::WM_MOVE) {
            ++moves;
        }
        // The timer is killed first so that it quits only once. The code 3 comes back as wParam of
        // the quit message in the modal test.
        if (message == platform::WM_TIMER && wParam == quitTimer) {
            platform::KillTimer(window->Handle(), quitTimer);
            platform::PostQuitMessage(3);
        }
        return true;
    }

    int Count(std::uint32_t message) const {
        int n = 0;
        for (const auto& m : input) {
            n += m.message == message ? 1 : 0;
        }
        return n;
    }

    platform::NativeWindow* window = nullptr;
    std::vector<Message> input;
    int clicks = 0;
    int moves = 0;
    bool dragOnPress = false;
    platform::TimerId quitTimer = 0;
};

// Serves the thread's messages until `done` or the time is up.
template <class Done> bool PumpUntil(Done done, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Message m;
    // The condition is tested before the clock and again after each dispatched message, so one
    // that already holds succeeds even with no time left.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (platform::PeekMessage(m, true)) {
            platform::DispatchMessage(m);
        } else {
            // A short sleep on an empty queue keeps the wait from taking a whole processor.
            std::this_thread::sleep_for(2ms);
        }
    }
    return true;
}

void PumpFor(std::chrono::milliseconds time) {
    // The condition never holds, so this always serves messages for the full time and the false
    // result means nothing. Tests use it to let the server catch up, or to give an unwanted extra
    // message time to arrive.
    PumpUntil([] { return false; }, time);
}

// Blocks the calling thread until the command ends. Messages it causes for that thread wait until
// the next pump.
int Shell(const std::string& command) {
    return std::system(command.c_str());
}

// Takes screen coordinates, not client ones. A failed assertion leaves only this function, and the
// calling test goes on.
void Click(Point p) {
    ASSERT_EQ(
        Shell("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " click 1"),
        0);
}

// The colour the screen shows at a point, as "#RRGGBB".
std::string ScreenColour(Point p) {
    const std::string command = "import -window root -crop 1x1+" + std::to_string(p.x) + "+" +
                                std::to_string(p.y) + " -depth 8 txt:- 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        text += chunk;
    }
    pclose(pipe);
    // The first line of the output is a header that has a '#' of its own, so the search starts
    // after the first line break. A pixel line such as "0,0: (255,0,0) #FF0000 red" then yields
    // the '#' and six digits. Without a match the whole text is returned, which shows up in the
    // failed comparison.
    const auto hash = text.find('#', text.find('\n') + 1);
    return hash == std::string::npos ? text : text.substr(hash, 7);
}

std::vector<std::uint32_t> Filled(int width, int height, std::uint32_t argb) {
    // Widened before multiplying, so the product is not computed in int. Pixels lie row by row:
    // (x, y) is at y * width + x.
    return std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, argb);
}

// The toolkit reads and writes settings, bookmarks and recent files under the home folder: give
// it a temporary one, and keep settings in memory.
class ToolkitHome : public testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array. If it
        // fails, `home_` stays empty, the environment is left as it was, and TearDown removes
        // nothing.
        char pattern[] = "/tmp/pelorin-gui-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        home_ = pattern;
        setenv("HOME", home_.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            // These variables take precedence over paths derived from HOME, so changing HOME alone
            // would not be enough if they are already set.
            setenv(name, (home_ + "/" + name).c_str(), 1);
        }
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        if (!home_.empty()) {
            std::filesystem::remove_all(home_);
        }
    }

private:
    std::string home_;
};
// Registered during static initialization, before the tests run; the test framework takes
// ownership and deletes the object. The variable exists only for that side effect.
[[maybe_unused]] testing::Environment* const g_home =
    testing::AddGlobalTestEnvironment(new ToolkitHome);

class GuiWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (!platform::HasDisplay()) {
            GTEST_SKIP() << "no display";
        }
        // Parks the pointer outside every window these tests open, so none starts with the pointer
        // left inside by the one before. It also fails early when xdotool cannot run.
        ASSERT_EQ(Shell("xdotool mousemove 5 5"), 0);
    }

    // The client must outlive the window, so tests declare it first. Pixels are presented before
    // Show, so the window has its content when it appears. Rectangles are left, top, right,
    // bottom: {100, 100, 300, 250} is 200 by 150.
    std::unique_ptr<platform::NativeWindow> Open(Client& client, const Rect& rect,
                                                 std::uint32_t colour) {
        auto window = platform::CreateNativeWindow(&client, Params(L"gui", rect));
        // EXPECT, because an ASSERT cannot be used in a function that returns a value; callers
        // assert on the result themselves.
        EXPECT_NE(window, nullptr);
        if (window == nullptr) {
            return nullptr;
        }
        client.window = window.get();
        const auto pixels = Filled(rect.Width(), rect.Height(), colour);
        window->Present(pixels.data(), rect.Width(), rect.Height(), rect.Width() * 4,
                        {0, 0, rect.Width(), rect.Height()});
        window->Show(true);
        return window;
    }
};

TEST_F(GuiWindowTest, ClickThroughTheServerArrivesAtClientCoordinates) {
    Client client;
    auto window = Open(client, {100, 100, 300, 250}, 0xFF808080u);
    ASSERT_NE(window, nullptr);
    PumpFor(500ms);
    // Drops whatever arrived while the window was being shown.
    client.input.clear();
    Click({150, 140});
    ASSERT_TRUE(PumpUntil([&] { return client.clicks > 0; }));
    ASSERT_EQ(client.Count(platform::WM_LBUTTONDOWN), 1);
    for (const auto& m : client.input) {
        if (m.message == platform::WM_LBUTTONDOWN) {
            // Screen (150, 140) minus the window's corner (100, 100) gives (50, 40).
            EXPECT_EQ(platform::PointFromLParam(m.lParam), (Point{50, 40}));
            // The button state describes the moment after the event: set on the press, already
            // clear on the release.
            EXPECT_EQ(m.wParam & platform::MK_LBUTTON, platform::MK_LBUTTON);
        }
        if (m.message == platform::WM_LBUTTONUP) {
            EXPECT_EQ(platform::PointFromLParam(m.lParam), (Point{50, 40}));
            EXPECT_EQ(m.wParam & platform::MK_LBUTTON, 0u);
        }
    }
    const auto monitor = window->Monitor();
    EXPECT_FALSE(monitor.workArea.IsEmpty());
    EXPECT_GE(monitor.deviceScale, 1);
}

// Without the moves: the sequence of buttons and leaves.
std::vector<std::uint32_t> Clicks(const std::vector<Message>& input) {
    std::vector<std::uint32_t> numbers;
    for (const auto& m : input) {
        if (m.message != platform::WM_MOUSEMOVE) {
            numbers.push_back(m.message);
        }
    }
    return numbers;
}

TEST_F(GuiWindowTest, LeavingAndDoubleClickingReadAsOnTheDesktop) {
    Client client;
    auto window = Open(client, {100, 600, 300, 700}, 0xFF808080u);
    ASSERT_NE(window, nullptr);
    PumpFor(500ms);

    // In and out: one leave.
    client.input.clear();
    Shell("xdotool mousemove 150 650");
    PumpFor(100ms);
    Shell("xdotool mousemove 500 650");
    ASSERT_TRUE(PumpUntil([&] { return !Clicks(client.input).empty(); }));
    // Keeps listening after the first leave, so a second one would show in the comparison.
    PumpFor(100ms);
    EXPECT_EQ(Clicks(client.input), std::vector<std::uint32_t>{platform::WM_MOUSELEAVE});

    // Pressed inside, released outside: the window keeps the pointer until the release, then
    // the pointer leaves.
    client.input.clear();
    Shell("xdotool mousemove 150 650 mousedown 1");
    PumpFor(100ms);
    Shell("xdotool mousemove 500 650");
    PumpFor(100ms);
    Shell("xdotool mouseup 1");
    ASSERT_TRUE(PumpUntil([&] { return client.Count(platform::WM_MOUSELEAVE) > 0; }));
    PumpFor(100ms);
    EXPECT_EQ(Clicks(client.input),
              (std::vector<std::uint32_t>{platform::WM_LBUTTONDOWN, platform::WM_LBUTTONUP,
                                          platform::WM_MOUSELEAVE}));
    for (const auto& m : client.input) {
        if (m.message == platform::WM_LBUTTONUP) {
            // 500 - 100 = 400 and 650 - 600 = 50. The window is only 200 wide, so a captured
            // release may lie beyond its edge.
            EXPECT_EQ(platform::PointFromLParam(m.lParam), (Point{400, 50}));
        }
    }

    // Past the double-click time, so the last press does not pair with the next one.
    PumpFor(600ms);
    client.input.clear();
    Shell("xdotool mousemove 150 650 click --repeat 2 --delay 60 1");
    // `clicks` is not cleared along with `input`: one release from the drag above plus two from
    // here make three.
    ASSERT_TRUE(PumpUntil([&] { return client.clicks >= 3; }));
    // The second press arrives as a double click in place of a plain press, not in addition to it.
    EXPECT_EQ(Clicks(client.input),
              (std::vector<std::uint32_t>{platform::WM_LBUTTONDOWN, platform::WM_LBUTTONUP,
                                          platform::WM_LBUTTONDBLCLK, platform::WM_LBUTTONUP}));
}

TEST_F(GuiWindowTest, FullyTransparentPixelsLetThePointerThrough) {
    Client below, above;
    auto under = Open(below, {900, 100, 1100, 200}, 0xFF303030u);
    // Same rectangle as the first window and opened later, so it is expected on top.
    auto over = Open(above, {900, 100, 1100, 200}, 0xFF303030u);
    ASSERT_NE(under, nullptr);
    ASSERT_NE(over, nullptr);
    // The upper window's left half clear, its right half faintly there.
    auto pixels = Filled(200, 100, 0x10101010u);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            // Alpha zero lets clicks through, while the 0x10 of the right half, 16 of 255, is
            // already enough to take them.
            pixels[y * 200 + x] = 0;
        }
    }
    over->Present(pixels.data(), 200, 100, 200 * 4, {0, 0, 200, 100});
    PumpFor(500ms);
    // Client x is 50 here, in the clear half, and 150 for the second click, in the faint half.
    Click({950, 150});
    ASSERT_TRUE(PumpUntil([&] { return below.clicks == 1; }));
    Click({1050, 150});
    ASSERT_TRUE(PumpUntil([&] { return above.clicks == 1; }));
    PumpFor(100ms);
    EXPECT_EQ(below.clicks, 1);
    EXPECT_EQ(above.clicks, 1);
}

TEST_F(GuiWindowTest, MoveDragStartedOnPressFollowsThePointer) {
    Client client;
    client.dragOnPress = true;
    auto window = Open(client, {700, 400, 850, 500}, 0xFF406080u);
    ASSERT_NE(window, nullptr);
    window->SetCursor(platform::CursorShape::Hand);
    window->SetTooltip(L"drag me");
    PumpFor(500ms);
    // The pointer is driven from a second thread so that this one can serve messages while the
    // button is held.
    std::thread user([] {
        Shell("xdotool mousemove 720 420 mousedown 1");
        std::this_thread::sleep_for(200ms);
        Shell("xdotool mousemove 760 440");
        std::this_thread::sleep_for(100ms);
        Shell("xdotool mousemove 820 480");
        std::this_thread::sleep_for(200ms);
        Shell("xdotool mouseup 1");
    });
    const bool moved =
        PumpUntil([&] { return window->GetRect().left == 800 && window->GetRect().top == 460; });
    // Joined before any check, so the button is released even when the window never got there.
    user.join();
    PumpFor(200ms);
    EXPECT_TRUE(moved) << window->GetRect().left << "," << window->GetRect().top;
    EXPECT_GT(client.moves, 0);
    EXPECT_EQ(window->GetRect().Width(), 150);
}

TEST_F(GuiWindowTest, PresentedPixelsShowOnTheScreen) {
    Client client;
    const Rect rect{400, 100, 600, 250};
    auto window = Open(client, rect, 0xFFFF0000u);
    ASSERT_NE(window, nullptr);
    // Right half blue, then a green square in the corner presented as the only dirty part.
    auto pixels = Filled(200, 150, 0xFFFF0000u);
    for (int y = 0; y < 150; ++y) {
        for (int x = 100; x < 200; ++x) {
            pixels[y * 200 + x] = 0xFF0000FFu;
        }
    }
    window->Present(pixels.data(), 200, 150, 200 * 4, {0, 0, 200, 150});
    PumpFor(500ms);
    EXPECT_EQ(ScreenColour({450, 175}), "#FF0000");
    EXPECT_EQ(ScreenColour({550, 175}), "#0000FF");

    auto green = Filled(200, 150, 0xFF00FF00u);
    // The whole buffer is green but only its first 20 by 20 pixels are declared dirty. Screen
    // (405, 105) is client (5, 5), inside; (450, 175) is client (50, 75), outside.
    window->Present(green.data(), 200, 150, 200 * 4, {0, 0, 20, 20});
    PumpFor(300ms);
    EXPECT_EQ(ScreenColour({405, 105}), "#00FF00");
    EXPECT_EQ(ScreenColour({450, 175}), "#FF0000"); // outside the dirty part: kept

    // A dirty part away from the corner shows the buffer's pixels of that place, at that place.
    auto spot = Filled(200, 150, 0xFF000000u);
    for (int y = 90; y < 110; ++y) {
        for (int x = 140; x < 160; ++x) {
            spot[y * 200 + x] = 0xFF00FF00u;
        }
    }
    // On the screen the patch covers x 540 to 559 and y 190 to 209. The probes at x 535 and y 215
    // fall just outside and must stay blue; black there would mean that too much was copied.
    window->Present(spot.data(), 200, 150, 200 * 4, {140, 90, 160, 110});
    PumpFor(300ms);
    EXPECT_EQ(ScreenColour({550, 195}), "#00FF00");
    EXPECT_EQ(ScreenColour({535, 195}), "#0000FF");
    EXPECT_EQ(ScreenColour({550, 215}), "#0000FF");

    window->Hide();
    PumpFor(300ms);
    EXPECT_NE(ScreenColour({450, 175}), "#FF0000");
}

TEST_F(GuiWindowTest, ModalRunDisablesItsOwnerAndEndsCleanlyOnQuit) {
    Client ownerClient, dialogClient;
    auto owner = Open(ownerClient, {100, 400, 250, 500}, 0xFF202020u);
    auto dialog = Open(dialogClient, {400, 400, 550, 500}, 0xFFE0E0E0u);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(dialog, nullptr);
    PumpFor(500ms);
    ownerClient.input.clear();

    // While the dialog runs, clicks on its owner go nowhere; a click on the dialog ends it.
    owner->SetEnabled(false);
    std::thread user([] {
        std::this_thread::sleep_for(300ms);
        Click({150, 450});
        std::this_thread::sleep_for(200ms);
        Click({450, 450});
    });
    // Ends the loop even if no click arrives, so the test cannot hang. The loop returns true
    // either way; the click count below tells the two apart.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const bool ended = platform::RunModalLoop(
        [&] { return dialogClient.clicks > 0 || std::chrono::steady_clock::now() > deadline; });
    user.join();
    owner->SetEnabled(true);
    EXPECT_TRUE(ended);
    EXPECT_EQ(dialogClient.clicks, 1);
    // Stricter than counting clicks: not even a move may reach a disabled owner.
    EXPECT_TRUE(ownerClient.input.empty());

    Click({150, 450});
    EXPECT_TRUE(PumpUntil([&] { return ownerClient.clicks == 1; }));

    // A quit while the dialog runs ends the dialog and then the loop outside it.
    owner->SetEnabled(false);
    dialogClient.quitTimer = 9;
    platform::SetTimer(dialog->Handle(), 9, 100, nullptr);
    // The condition never holds, so only the quit posted by the timer after about 100 ms can end
    // this loop, and false reports that.
    EXPECT_FALSE(platform::RunModalLoop([] { return false; }));
    owner->SetEnabled(true);
    dialog->Destroy();
    Message m;
    // GetMessage returns 0 for a quit. The modal loop must leave the quit for the loop outside,
    // with its code 3 intact.
    EXPECT_EQ(platform::GetMessage(m), 0);
    EXPECT_EQ(m.wParam, 3u);
}

constexpr std::uint32_t kTask = platform::WM_APP + 9;
int g_tasksRun = 0;

void CountTask(const Message& m) {
    // Other messages do not count, because the increment runs only for kTask. The third task posts
    // the quit, with code 4.
    if (m.message == kTask && ++g_tasksRun == 3) {
        platform::PostQuitMessage(4);
    }
}

TEST_F(GuiWindowTest, FolderChooserKeepsThreadTasksRunningAndGivesWayToQuit) {
    g_tasksRun = 0;
    const auto previous = platform::SetThreadMessageHandler(CountTask);
    // Taken before the thread starts; asked for inside it, the id would be the animator's own.
    const auto self = platform::CurrentThreadId();
    std::thread animator([self] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(150ms);
            platform::PostThreadMessage(self, kTask, 0, 0);
        }
    });
    // Nobody answers the chooser. The tasks arrive about 150, 300 and 450 ms after the animator
    // starts and must be handled while it is open, since the third one's quit is what closes it.
    const auto chosen = platform::ChooseFolder(L"Pick a folder", 0);
    animator.join();
    // Puts back the earlier handler, so later tests on this thread do not count tasks.
    platform::SetThreadMessageHandler(previous);
    EXPECT_FALSE(chosen.has_value());
    EXPECT_EQ(g_tasksRun, 3);
    Message m;
    // The quit that closed the chooser must still reach the outer loop, with its code 4.
    EXPECT_EQ(platform::GetMessage(m), 0);
    EXPECT_EQ(m.wParam, 4u);
}

} // namespace
