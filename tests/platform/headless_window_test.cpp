/*
 * Drives a window that has no screen and checks what its client is told. Injected input, posted
 * messages, paints and timers wait until the test takes them from the queue and dispatches them,
 * whereas creation and state changes such as Show reach the client during the call. The client
 * records each message and, on a paint, the region to be redrawn. As the queue outlives a single
 * test, the fixture empties it before making its window.
 */
#include "platform/headless_window.h"

#include "common/window_params.h"

#include <gtest/gtest.h>

#include <chrono>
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

// A client whose answers can be set by the test. The window pointer is still null while WM_CREATE
// arrives, because the window is returned only afterwards; it must be set before the first paint.
class Client : public platform::IMessageTarget {
public:
    bool HandleMessage(std::uint32_t message, WParam wParam, LParam lParam,
                       LResult& result) override {
        // Recorded before any answer is chosen, so a nested message would come after its cause.
        // The handle is left 0, as the tests compare only number and parameters.
        received.push_back(Message{0, message, wParam, lParam});
        if (message == platform::WM_PAINT) {
            // BeginPaint hands over the region collected so far; the window's update region is
            // empty once the paint is done.
            painted.push_back(platform::BeginPaint(window->Handle()));
            if (invalidateWhilePainting) {
                // Cleared first so that only one paint asks for another; otherwise each paint
                // would cause the next and Pump would not end.
                invalidateWhilePainting = false;
                platform::Invalidate(window->Handle(), {50, 50, 60, 60});
            }
        }
        if (message == platform::WM_CREATE) {
            // 0 accepts the window, and -1 makes the creation fail.
            result = createAnswer;
            return true;
        }
        result = 0;
        // False leaves the message to the window's default handling. That happens only for
        // WM_CLOSE with keepOnClose off, and the default then destroys the window.
        return message != platform::WM_CLOSE || keepOnClose;
    }

    // Reduces the record to message numbers, for tests that care about order alone.
    std::vector<std::uint32_t> Numbers() const {
        std::vector<std::uint32_t> numbers;
        for (const auto& m : received) {
            numbers.push_back(m.message);
        }
        return numbers;
    }

    // Not owned: the window belongs to the fixture or the test.
    platform::HeadlessWindow* window = nullptr;
    std::vector<Message> received;
    // One region for each WM_PAINT, in order.
    std::vector<platform::Region> painted;
    LResult createAnswer = 0;
    bool keepOnClose = true;
    bool invalidateWhilePainting = false;
};

class HeadlessWindowTest : public testing::Test {
protected:
    // The pointer is set as soon as the window exists, and the record is then cleared so that
    // WM_CREATE does not appear in the tests' expectations.
    void SetUp() override {
        Drain();
        window_ = platform::CreateHeadlessWindow(&client_, Params(L"headless", {10, 20, 210, 170}));
        ASSERT_NE(window_, nullptr);
        client_.window = window_.get();
        client_.received.clear();
    }

    // Takes messages off without dispatching them, so leftovers of an earlier test reach no
    // client.
    static void Drain() {
        Message m;
        while (platform::PeekMessage(m, true)) {
        }
    }

    // Handles everything queued now (and paints), then stops.
    void Pump() {
        Message m;
        // The loop ends only on an empty queue, so whatever a handler adds meanwhile is handled in
        // the same call.
        while (platform::PeekMessage(m, true)) {
            platform::DispatchMessage(m);
        }
    }

    // Declared before the window and therefore destroyed after it, so messages sent while the
    // window goes still find a living client.
    Client client_;
    std::unique_ptr<platform::HeadlessWindow> window_;
};

TEST_F(HeadlessWindowTest, InjectedInputArrivesAsWindowMessagesWithMovesMerged) {
    window_->InjectMouseMove({1, 2});
    window_->InjectMouseMove({3, 4});
    window_->InjectMouseMove({-5, 6}); // merged into one, the latest position
    // The button counts as held from here on, and the moves that follow carry MK_LBUTTON without
    // being told.
    window_->InjectButton(platform::WM_LBUTTONDOWN, {-5, 6});
    window_->InjectMouseMove({7, 8}, platform::MK_SHIFT); // held button: not merged with the above
    window_->InjectMouseMove({9, 10});                    // other key state: not merged either
    window_->InjectButton(platform::WM_LBUTTONUP, {9, 10});
    window_->InjectWheel(-platform::WHEEL_DELTA, {9, 10});
    window_->InjectMouseLeave();
    window_->InjectKey('A', true);
    window_->InjectChar(U'a');
    window_->InjectKey('A', true); // held
    window_->InjectKey('A', false);
    Pump();

    struct Expected {
        std::uint32_t message;
        WParam wParam;
        LParam lParam;
    };
    // Thirteen injections give eleven messages, since the first three moves become one. The wheel
    // position is injected in window coordinates but delivered in screen ones: (9, 10) plus the
    // window's corner (10, 20) is (19, 30). The second key press carries the repeat flag because
    // the key was not released in between.
    const std::vector<Expected> expected = {
        {platform::WM_MOUSEMOVE, 0, platform::MakePointLParam(-5, 6)},
        {platform::WM_LBUTTONDOWN, platform::MK_LBUTTON, platform::MakePointLParam(-5, 6)},
        {platform::WM_MOUSEMOVE, platform::MK_LBUTTON | platform::MK_SHIFT,
         platform::MakePointLParam(7, 8)},
        {platform::WM_MOUSEMOVE, platform::MK_LBUTTON, platform::MakePointLParam(9, 10)},
        {platform::WM_LBUTTONUP, 0, platform::MakePointLParam(9, 10)},
        {platform::WM_MOUSEWHEEL, platform::MakeWheelWParam(0, -platform::WHEEL_DELTA),
         platform::MakePointLParam(19, 30)}, // screen coordinates
        {platform::WM_MOUSELEAVE, 0, 0},
        {platform::WM_KEYDOWN, 'A', platform::MakeKeyLParam(true, false)},
        {platform::WM_CHAR, U'a', 1},
        {platform::WM_KEYDOWN, 'A', platform::MakeKeyLParam(true, true)},
        {platform::WM_KEYUP, 'A', platform::MakeKeyLParam(false, false)},
    };
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(client_.received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client_.received[i].message, expected[i].message);
        EXPECT_EQ(client_.received[i].wParam, expected[i].wParam);
        EXPECT_EQ(client_.received[i].lParam, expected[i].lParam);
    }
    // A negative coordinate must come through packing and unpacking with its sign.
    EXPECT_EQ(platform::PointFromLParam(client_.received[0].lParam), (Point{-5, 6}));
    EXPECT_EQ(platform::WheelDeltaFromWParam(client_.received[5].wParam), -120);
}

TEST_F(HeadlessWindowTest, DisabledWindowGetsNoInput) {
    window_->SetEnabled(false);
    window_->InjectClick({5, 5});
    window_->InjectMouseMove({6, 6});
    window_->InjectKey(platform::VK_RETURN, true);
    Pump();
    // The input is dropped for good, not held back: after enabling, only the new click arrives.
    EXPECT_TRUE(client_.received.empty());
    window_->SetEnabled(true);
    window_->InjectClick({5, 5});
    Pump();
    EXPECT_EQ(client_.Numbers(),
              (std::vector<std::uint32_t>{platform::WM_LBUTTONDOWN, platform::WM_LBUTTONUP}));

    // Disabled with the button held: the release never comes, and later moves carry no button.
    window_->InjectButton(platform::WM_LBUTTONDOWN, {5, 5});
    window_->SetEnabled(false);
    window_->InjectButton(platform::WM_LBUTTONUP, {5, 5});
    window_->SetEnabled(true);
    window_->InjectMouseMove({6, 6});
    // Clears the click recorded above. The press and the move are still queued, because nothing
    // has been pumped since they were injected.
    client_.received.clear();
    Pump();
    ASSERT_EQ(client_.received.size(), 2u);
    // The press was injected while the window was enabled, so it comes first; the move's empty
    // wParam shows that disabling let go of the button.
    EXPECT_EQ(client_.received[1].message, platform::WM_MOUSEMOVE);
    EXPECT_EQ(client_.received[1].wParam, 0u);
}

TEST_F(HeadlessWindowTest, InvalidationsCoalesceIntoOnePaintWithTheirUnion) {
    const auto h = window_->Handle();
    ASSERT_TRUE(platform::Invalidate(h, {0, 0, 10, 10}));
    ASSERT_TRUE(platform::Invalidate(h, {5, 5, 20, 20}));
    ASSERT_TRUE(platform::Invalidate(h, {100, 100, 110, 105}));
    // Cuts the third rectangle of 10 by 5 in half, leaving 25 of its 50 pixels.
    const Rect validated{105, 100, 110, 105};
    ASSERT_TRUE(platform::Validate(h, &validated));
    EXPECT_FALSE(platform::Invalidate(h, {3, 3, 3, 9})); // empty
    // The first two rectangles have 100 and 225 pixels and share 25, so with the remaining 25 the
    // region has 325.
    EXPECT_EQ(platform::GetUpdateRegion(h).Area(), 100 + 225 - 25 + 25);
    Pump();
    ASSERT_EQ(client_.Numbers(), std::vector<std::uint32_t>{platform::WM_PAINT});
    const auto& region = client_.painted.at(0);
    EXPECT_EQ(region.Area(), 100 + 225 - 25 + 25);
    // The bounds end at 105, not 110, because the validated half is gone. (19, 2) lies within them
    // but was never invalidated, so a union kept as one box would fail below.
    EXPECT_EQ(region.Bounds(), (Rect{0, 0, 105, 105}));
    EXPECT_TRUE(region.Contains({19, 19}));
    EXPECT_FALSE(region.Contains({19, 2}));
    EXPECT_FALSE(region.Contains({106, 101}));
    EXPECT_TRUE(platform::GetUpdateRegion(h).IsEmpty());
}

TEST_F(HeadlessWindowTest, InvalidatingWhilePaintingPaintsAgainAndValidateAllPaintsNothing) {
    const auto h = window_->Handle();
    client_.invalidateWhilePainting = true;
    platform::Invalidate(h, {0, 0, 10, 10});
    Pump();
    ASSERT_EQ(client_.painted.size(), 2u);
    // The second paint holds only what was invalidated during the first, not the area already
    // painted.
    EXPECT_EQ(client_.painted[1].Bounds(), (Rect{50, 50, 60, 60}));

    platform::Invalidate(h, {0, 0, 10, 10});
    // A null rectangle validates the whole window, so the pending paint is withdrawn.
    platform::Validate(h, nullptr);
    Pump();
    EXPECT_EQ(client_.painted.size(), 2u);
}

TEST_F(HeadlessWindowTest, PaintComesAfterPostedMessagesAndInputAndBeforeTimers) {
    const auto h = window_->Handle();
    platform::SetTimer(h, 5, 10, nullptr);
    // Makes the 10 ms timer due before anything else is asked for. The paint is then requested
    // before the post and the move, so the expected order cannot come from the order of the calls.
    std::this_thread::sleep_for(30ms);
    platform::Invalidate(h, {0, 0, 5, 5});
    platform::PostMessage(h, platform::WM_USER, 0, 0);
    window_->InjectMouseMove({1, 1});
    Message m;
    std::vector<std::uint32_t> order;
    // GetMessage waits when nothing is ready, so the loop stops at the four messages expected.
    while (order.size() < 4 && platform::GetMessage(m) > 0) {
        order.push_back(m.message);
        platform::DispatchMessage(m);
    }
    // A timer left running could put messages into the queue of later tests.
    platform::KillTimer(h, 5);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{platform::WM_USER, platform::WM_MOUSEMOVE,
                                                 platform::WM_PAINT, platform::WM_TIMER}));
}

TEST_F(HeadlessWindowTest, PresentedBackBufferIsReadableWithOnlyTheDirtyPartReplaced) {
    constexpr int w = 4, h = 3;
    // The first buffer is presented whole, so each pixel has a known value before the partial
    // update.
    std::vector<std::uint32_t> first(w * h, 0x80402010u);
    window_->Present(first.data(), w, h, w * 4, {0, 0, w, h});
    // A buffer with wider rows (stride) and only its middle pixel marked dirty.
    std::vector<std::uint32_t> second(8 * h, 0xFF00FF00u);
    // The stride is in bytes: rows of 8 pixels take 32, though only 4 pixels are shown. The
    // half-open {1, 1, 2, 2} covers just the pixel (1, 1).
    window_->Present(second.data(), w, h, 8 * 4, {1, 1, 2, 2});
    EXPECT_EQ(window_->BufferWidth(), w);
    EXPECT_EQ(window_->BufferHeight(), h);
    EXPECT_EQ(window_->PresentCount(), 2);
    EXPECT_EQ(window_->PixelAt(1, 1), 0xFF00FF00u);
    EXPECT_EQ(window_->PixelAt(0, 0), 0x80402010u);
    EXPECT_EQ(window_->PixelAt(3, 2), 0x80402010u);
    // A position outside the buffer reads as 0: with a width of 4, the last column is 3.
    EXPECT_EQ(window_->PixelAt(4, 0), 0u); // outside
}

TEST_F(HeadlessWindowTest, WindowStateChangesAreSentToTheClient) {
    window_->Show(true);
    window_->SetRect({10, 20, 210, 170}); // unchanged: nothing
    // Position and size are compared separately, so a pure move sends WM_MOVE alone and the next
    // call WM_SIZE alone.
    window_->SetRect({30, 40, 230, 190}); // moved only
    window_->SetRect({30, 40, 330, 240}); // sized only
    window_->Minimize();
    window_->Restore();
    window_->Hide();
    // Read before any pumping, which shows that these messages are sent directly and not queued.
    std::vector<std::uint32_t> sent = client_.Numbers();
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{platform::WM_SHOWWINDOW, platform::WM_MOVE,
                                                platform::WM_SIZE, platform::WM_SIZE,
                                                platform::WM_SIZE, platform::WM_SHOWWINDOW}));
    EXPECT_EQ(client_.received[1].lParam, platform::MakePointLParam(30, 40));
    // The size is 330 - 30 = 300 by 240 - 40 = 200.
    EXPECT_EQ(client_.received[2].lParam, platform::MakePointLParam(300, 200));
    EXPECT_EQ(client_.received[3].wParam, 1u); // minimised
    EXPECT_EQ(client_.received[5].wParam, 0u); // hidden
    EXPECT_EQ(window_->GetRect(), (Rect{30, 40, 330, 240}));
    Pump(); // focus in and out
    EXPECT_FALSE(window_->IsVisible());
}

TEST_F(HeadlessWindowTest, MoveDragStartsOnlyWithTheButtonHeld) {
    // Ignored, as no button is down yet. After the press the same call counts, even though the
    // press has not been dispatched.
    window_->BeginMoveDrag();
    window_->InjectButton(platform::WM_LBUTTONDOWN, {1, 1});
    window_->BeginMoveDrag();
    EXPECT_EQ(window_->MoveDragsStarted(), 1);
}

TEST(HeadlessWindowLifeTest, CreateDestroyAndClose) {
    Client refusing;
    refusing.createAnswer = -1;
    EXPECT_EQ(platform::CreateHeadlessWindow(&refusing, Params(L"refused")), nullptr);
    // A refused window must not leave its name registered.
    EXPECT_EQ(platform::FindTarget(L"refused"), 0u);

    Client client;
    auto window = platform::CreateHeadlessWindow(&client, Params(L"Closing"));
    ASSERT_NE(window, nullptr);
    client.window = window.get();
    const auto handle = window->Handle();
    // Names are found regardless of case: "closing" finds "Closing".
    EXPECT_EQ(platform::FindTarget(L"closing"), handle);
    // This paint is still pending when the window closes and must vanish with it, so no WM_PAINT
    // is expected below.
    platform::Invalidate(handle, {0, 0, 4, 4});
    // A client that leaves WM_CLOSE alone gets its window destroyed.
    client.keepOnClose = false;
    // The close is queued like input. When it is dispatched, the client declines it and WM_DESTROY
    // follows.
    window->InjectClose();
    Message m;
    while (platform::PeekMessage(m, true)) {
        platform::DispatchMessage(m);
    }
    EXPECT_EQ(client.Numbers(), (std::vector<std::uint32_t>{platform::WM_CREATE, platform::WM_CLOSE,
                                                            platform::WM_DESTROY}));
    // The object outlives its window: it is still owned here, but its handle is 0 and the old
    // handle no longer accepts messages.
    EXPECT_EQ(window->Handle(), 0u);
    EXPECT_FALSE(platform::IsTarget(handle));
    EXPECT_FALSE(platform::PostMessage(handle, platform::WM_USER, 0, 0));
}

} // namespace
