// The dialog host over a headless native window: input injected as the desktop would deliver it
// travels the thread's queue and comes back to the window class as WM_NOTIFY records.

#include "ui/host/dialog_host.h"

#include "platform/headless_window.h"
#include "ui/controls/list_wnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace ui;
using platform::HeadlessWindow;

// A window class that records what reaches it: "code:id", list records "14/sub:row:id" (the
// child's id for row-level ones).
class RecordingDialog : public CBkDialogViewImplEx {
public:
    // With layout id 0 a layout has to be loaded before Create, which otherwise returns 0. The
    // backend is chosen here, ahead of Create, because Headless() casts the window to that
    // backend's type without a check.
    RecordingDialog() : CBkDialogViewImplEx(0) { SetBackend(platform::WindowBackend::Headless); }

    // Valid while the window exists: Window() is null once the dialog has been destroyed.
    HeadlessWindow& Headless() { return *static_cast<HeadlessWindow*>(Window()); }
    using CBkDialogViewImplEx::IsUserCloseRequest;
    std::string Trace() const { return trace_.str(); }
    void ClearTrace() { trace_.str(""); }
    // Called after the record has been written to the trace, so a callback that ends a modal run
    // still leaves its own record there.
    std::function<void(const BkNotifyRecord&)> onNotify;

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam, platform::LParam lParam,
                              platform::LResult&) override {
        if (message != platform::WM_NOTIFY)
            return false;
        // The early return above has to stay ahead of this cast, because lParam holds a record's
        // address for WM_NOTIFY.
        const auto& r = *reinterpret_cast<const BkNotifyRecord*>(lParam);
        EXPECT_EQ(r.hwndFrom, Handle());
        if (!trace_.str().empty())
            trace_ << ' ';
        // In "14/101:1:1003" 101 is the sub code, 1 the row index and 1003 the id.
        if (r.code == notify_code::kList)
            trace_ << "14/" << r.view.subCode << ':' << r.view.rowIndex << ':'
                   << (r.view.rowLevel ? r.view.childId : r.itemId);
        else
            trace_ << r.code << ':' << r.itemId;
        if (onNotify)
            onNotify(r);
        return true;
    }

private:
    std::ostringstream trace_;
};

// Runs until the queue is empty, so messages posted by handlers in the meantime are handled too,
// and so are pending repaints. Where a test calls it also decides how many moves a window sees,
// since moves queued back to back merge.
void Pump() {
    platform::Message m;
    while (platform::PeekMessage(m, true))
        platform::DispatchMessage(m);
}

// Body positions start below the 30 pixel header, so view 11 at 40..70 covers window rows 70..100,
// which is why the tests press at {20, 80}. View 13 likewise covers 130..150. Positions in the
// header need no shift.
constexpr const char* kLayout = R"(<layer width="300" height="200">
<header height="30"><text pos="0,0,200,30">title</text>
  <dlgbtn id="9" pos="260,0,290,30" crbg="FF0000"/></header>
<body>
  <dlgbtn id="11" pos="10,40,110,70"><text pos="0,0,-0,-0">go</text></dlgbtn>
  <text id="12" pos="150,40,250,70">label</text>
  <text id="13" pos="10,100,110,120" crbg="00FF00">plain</text>
</body></layer>)";

struct Host {
    // EXPECT_ is used because gtest's ASSERT_ macros return from the function, which a constructor
    // does not allow.
    explicit Host(const char* xml = kLayout) {
        XmlError error;
        EXPECT_TRUE(dialog.LoadLayoutXml(xml, &error)) << error.message << " at " << error.line;
        EXPECT_NE(dialog.Create(), 0u);
        dialog.Window()->Show(false);
        // Handles what creating and showing the window queued, the first paint included. Tests
        // then start with an empty update region, at least one present and, after the clear, an
        // empty trace.
        Pump();
        dialog.ClearTrace();
    }
    // The queue belongs to the thread and outlives this window, so the pump after the destruction
    // keeps leftovers from reaching the next test.
    ~Host() {
        dialog.DestroyWindow();
        Pump();
    }
    RecordingDialog dialog;
};

TEST(DialogHostTest, InputBecomesTheNotificationSequence) {
    struct Case {
        const char* name;
        std::function<void(HeadlessWindow&)> input;
        const char* trace;
    };
    const Case cases[] = {
        {"a click on a button's text reports the button",
         [](HeadlessWindow& w) {
             w.InjectMouseMove({20, 80});
             w.InjectClick({20, 80});
         },
         "3:11 7:11 1:11"},
        {"pressed on the button, released outside it: no click",
         [](HeadlessWindow& w) {
             w.InjectMouseMove({20, 80});
             w.InjectButton(platform::WM_LBUTTONDOWN, {20, 80});
             // Neither move adds a record, because the pressed view keeps the mouse while the
             // button is down. The leave "4:11" comes with the release at {200, 150}, in place of
             // the click.
             w.InjectMouseMove({200, 150}, platform::MK_LBUTTON);
             w.InjectMouseMove({250, 150}, platform::MK_LBUTTON);
             w.InjectButton(platform::WM_LBUTTONUP, {200, 150});
         },
         "3:11 7:11 4:11"},
        {"the same, the moves merged while the button is held",
         [](HeadlessWindow& w) {
             w.InjectMouseMove({20, 80});
             Pump();
             // These two moves reach the window as one, while the pump before them let the first
             // through on its own. Hence two "3:11" records for three moves; code 3 repeats for a
             // move within the same view.
             w.InjectMouseMove({25, 80});
             w.InjectMouseMove({30, 82});
         },
         "3:11 3:11"},
        {"hovering from view to view, then out of the window",
         [](HeadlessWindow& w) {
             // Moves queued back to back merge into one, as on the desktop.
             w.InjectMouseMove({20, 80});
             Pump();
             // Entering view 12 is reported before leaving view 11, so the order is "3:12 4:11";
             // leaving the window then adds "4:12".
             w.InjectMouseMove({160, 80});
             w.InjectMouseLeave();
         },
         "3:11 3:12 4:11 4:12"},
        {"a press on a view without a click notification still reports the press",
         [](HeadlessWindow& w) {
             w.InjectMouseMove({160, 80});
             w.InjectClick({160, 80});
         },
         "3:12 7:12 1:12"},
        {"a header button is clickable and starts no drag",
         [](HeadlessWindow& w) {
             w.InjectMouseMove({270, 10});
             w.InjectClick({270, 10});
         },
         "3:9 7:9 1:9"},
    };
    for (const Case& c : cases) {
        // Each case gets a new host, so hover, capture and trace from one input cannot change the
        // next.
        Host host;
        c.input(host.dialog.Headless());
        Pump();
        EXPECT_EQ(host.dialog.Trace(), c.trace) << c.name;
        EXPECT_EQ(host.dialog.Headless().MoveDragsStarted(), 0) << c.name;
    }
}

TEST(DialogHostTest, CancelCommandArrivesAsClickOnItemTwo) {
    Host host;
    // SendMessage has the window handle the command before it returns, so no Pump is needed. The
    // command id in wParam becomes the item id of a click record: cancel gives "1:2" and ok "1:1".
    platform::SendMessage(host.dialog.Handle(), platform::WM_COMMAND, kIdCancel, 0);
    platform::SendMessage(host.dialog.Handle(), platform::WM_COMMAND, kIdOk, 0);
    EXPECT_EQ(host.dialog.Trace(), "1:2 1:1");
}

TEST(DialogHostTest, HeaderSpaceDragsTheWindowBodySpaceDoesNot) {
    Host host;
    HeadlessWindow& w = host.dialog.Headless();
    // The drag starts while the button is held, so each press is handled before its release.
    const auto press = [](HeadlessWindow& window, platform::Point p) {
        window.InjectButton(platform::WM_LBUTTONDOWN, p);
        Pump();
        window.InjectButton(platform::WM_LBUTTONUP, p);
        Pump();
    };
    // This point is in the body but inside none of its views.
    press(w, {250, 180});
    EXPECT_EQ(w.MoveDragsStarted(), 0) << "body space";
    press(w, {50, 10});
    EXPECT_EQ(w.MoveDragsStarted(), 1) << "header text";
    host.dialog.ClearTrace();

    Host fixed(R"(<layer width="300" height="200" nomove="1"><header height="30">
        <text pos="0,0,200,30">title</text></header><body/></layer>)");
    press(fixed.dialog.Headless(), {50, 10});
    EXPECT_EQ(fixed.dialog.Headless().MoveDragsStarted(), 0) << "a window that may not move";
}

TEST(DialogHostTest, PaintsViewsIntoThePresentedBuffer) {
    Host host;
    HeadlessWindow& w = host.dialog.Headless();
    ASSERT_GT(w.PresentCount(), 0);
    EXPECT_EQ(w.BufferWidth(), 300);
    // Pixels read as alpha, red, green, blue from the high byte down, so crbg 00FF00 becomes
    // 0xFF00FF00. The transparency check shifts by 24 to look at alpha alone.
    EXPECT_EQ(w.PixelAt(20, 140), 0xFF00FF00u) << "green background of view 13";
    EXPECT_EQ(w.PixelAt(275, 15), 0xFFFF0000u) << "red header button";
    EXPECT_EQ(w.PixelAt(200, 180) >> 24, 0u) << "nothing drawn: transparent";
}

TEST(DialogHostTest, ChangesRepaintOnlyTheChangedView) {
    Host host;
    const platform::WindowHandle h = host.dialog.Handle();
    // Anything still pending here would be merged into the bounds compared below.
    EXPECT_TRUE(platform::GetUpdateRegion(h).IsEmpty());
    ASSERT_TRUE(host.dialog.SetViewAttribute(13, "crbg", "0000FF"));
    // View 13 starts at 100 in the body, and the header adds 30, so the region is exactly that
    // view's rectangle in window coordinates.
    EXPECT_EQ(platform::GetUpdateRegion(h).Bounds(), (platform::Rect{10, 130, 110, 150}));
    const int presents = host.dialog.Headless().PresentCount();
    Pump();
    EXPECT_EQ(host.dialog.Headless().PresentCount(), presents + 1);
    EXPECT_EQ(host.dialog.Headless().PixelAt(20, 140), 0xFF0000FFu);
    EXPECT_EQ(host.dialog.Headless().PixelAt(275, 15), 0xFFFF0000u) << "kept from before";

    // Hiding has to mark the area the view used to cover; without that the old blue would stay in
    // the buffer, which keeps its contents from paint to paint.
    ASSERT_TRUE(host.dialog.ShowView(13, false));
    EXPECT_EQ(platform::GetUpdateRegion(h).Bounds(), (platform::Rect{10, 130, 110, 150}));
    Pump();
    EXPECT_EQ(host.dialog.Headless().PixelAt(20, 140) >> 24, 0u) << "hidden view erased";

    ASSERT_TRUE(host.dialog.SetViewText(12, L"changed"));
    EXPECT_EQ(host.dialog.GetViewById(12)->GetInnerText(), L"changed");
    EXPECT_FALSE(host.dialog.SetViewText(99, L"no such view"));
    EXPECT_EQ(host.dialog.GetViewById(9)->GetElementName(), std::string("dlgbtn"))
        << "header views are found too";
}

// What window classes treat as the user closing them; a close of any kind is refused while a
// modal child has the window disabled.
TEST(DialogHostTest, UserCloseRequests) {
    Host h;
    constexpr platform::WParam kScClose = 0xF060, kScMinimize = 0xF020;
    struct Case {
        std::uint32_t message;
        platform::WParam wParam;
        bool enabled;
        bool close;
    };
    // 0xF060 with the bit 0x2 gives 0xF062, which still has to count as a close. The WM_NOTIFY row
    // carries a close value in wParam to show that the message is tested as well.
    const Case cases[] = {
        {platform::WM_CLOSE, 0, true, true},
        {platform::WM_CLOSE, 0, false, false},
        {platform::WM_SYSCOMMAND, kScClose, true, true},
        {platform::WM_SYSCOMMAND, kScClose | 0x2, true, true}, // low bits are the system's own
        {platform::WM_SYSCOMMAND, kScClose, false, false},
        {platform::WM_SYSCOMMAND, kScMinimize, true, false},
        {platform::WM_NOTIFY, kScClose, true, false},
    };
    for (const Case& c : cases) {
        // The cases share one window, so the enabled state is set each time instead of carrying
        // over from the case before.
        h.dialog.Window()->SetEnabled(c.enabled);
        EXPECT_EQ(h.dialog.IsUserCloseRequest(c.message, c.wParam), c.close)
            << std::hex << c.message << " " << c.wParam << " enabled " << c.enabled;
    }
}

TEST(DialogHostTest, BrokenOrMissingLayoutCreatesNoWindow) {
    RecordingDialog dialog;
    EXPECT_EQ(dialog.Create(), 0u) << "layout id 0 and nothing loaded";
    XmlError error;
    EXPECT_FALSE(dialog.LoadLayoutXml("<layer width=\"10\">\n<body></layer>", &error));
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(dialog.Create(), 0u);
    EXPECT_EQ(dialog.DoModal(), 0);
}

// Once its window is up, the user clicks its button.
class ClickedModal : public RecordingDialog {
protected:
    void OnInitDialogEnd() override {
        // Posted rather than sent, so the click waits in the queue for the modal loop. The point
        // lies on view 11 of kLayout, so a test using this class has to load that layout. No move
        // is posted, so the trace starts with "7:11".
        platform::PostInputMessage(Handle(), platform::WM_LBUTTONDOWN, platform::MK_LBUTTON,
                                   platform::MakePointLParam(20, 80));
        platform::PostInputMessage(Handle(), platform::WM_LBUTTONUP, 0,
                                   platform::MakePointLParam(20, 80));
    }
};

TEST(DialogHostTest, ModalRunDisablesTheOwnerUntilEndDialog) {
    Host owner;
    ClickedModal modal;
    ASSERT_TRUE(modal.LoadLayoutXml(kLayout));
    bool ownerDisabledDuringRun = false;
    modal.onNotify = [&](const BkNotifyRecord& r) {
        if (r.code == notify_code::kClick && r.itemId == 11) {
            // The owner's state has to be read inside the run, since DoModal has enabled the owner
            // again by the time it returns.
            ownerDisabledDuringRun = !owner.dialog.Window()->IsEnabled();
            modal.EndDialog(42);
        }
    };
    EXPECT_EQ(modal.DoModal(owner.dialog.Window()), 42);
    EXPECT_TRUE(ownerDisabledDuringRun);
    EXPECT_TRUE(owner.dialog.Window()->IsEnabled());
    EXPECT_EQ(modal.Handle(), 0u) << "the modal window is gone";
    EXPECT_EQ(modal.Trace(), "7:11 1:11");
}

// The program is asked to quit (the tray's exit) while the dialog runs.
class QuitDuringModal : public RecordingDialog {
protected:
    // Queued while the dialog is being set up, so the modal run meets the quit without any
    // EndDialog, and DoModal returns 0 rather than the exit code 5.
    void OnInitDialogEnd() override { platform::PostQuitMessage(5); }
};

TEST(DialogHostTest, QuitEndsTheModalRunAndReachesTheOuterLoop) {
    Host owner;
    QuitDuringModal modal;
    ASSERT_TRUE(modal.LoadLayoutXml(kLayout));
    EXPECT_EQ(modal.DoModal(owner.dialog.Window()), 0);
    EXPECT_TRUE(owner.dialog.Window()->IsEnabled());
    EXPECT_EQ(modal.Handle(), 0u);
    // The outer loop first handles what the owner got back (focus, repaint), then quits.
    platform::Message m;
    int handled = 0;
    // GetMessage returns 0 for WM_QUIT, which ends the loop with the quit still in m. The limit of
    // 20 stops a stream of other messages from running on without end; the checks below then fail.
    while (handled < 20 && platform::GetMessage(m) == 1) {
        platform::DispatchMessage(m);
        ++handled;
    }
    EXPECT_EQ(m.message, platform::WM_QUIT) << "the quit is there for the outer loop";
    EXPECT_EQ(m.wParam, 5u);
}

// A window class that goes when the user closes it, as the program's windows do.
class ClosingDialog : public RecordingDialog {
public:
    int closes = 0;

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                              platform::LParam lParam, platform::LResult& result) override {
        // Tested ahead of the recording and answered with true straight after DestroyWindow, so
        // nothing more is done with a window that is gone. A refused request is not counted and
        // goes on to the base class.
        if (IsUserCloseRequest(message, wParam)) {
            ++closes;
            DestroyWindow();
            return true;
        }
        return RecordingDialog::ProcessWindowMessage(message, wParam, lParam, result);
    }
};

// The desktop's close (the panel's close, Alt+F4) reaches the owner while the modal child runs:
// the owner stays, and the modal run ends with the owner enabled as before.
TEST(DialogHostTest, TheOwnerOfAModalRunRefusesTheDesktopsClose) {
    ClosingDialog owner;
    ASSERT_TRUE(owner.LoadLayoutXml(kLayout));
    ASSERT_NE(owner.Create(), 0u);
    owner.Window()->Show(false);
    Pump();
    ClickedModal modal;
    ASSERT_TRUE(modal.LoadLayoutXml(kLayout));
    const platform::WindowHandle ownerHandle = owner.Handle();
    modal.onNotify = [&](const BkNotifyRecord& r) {
        if (r.code != notify_code::kClick || r.itemId != 11)
            return;
        // What a desktop close sends, whatever the window's state.
        platform::PostInputMessage(ownerHandle, platform::WM_CLOSE, 0, 0);
        // The posted close travels the queue, while the sent one is handled before this call
        // returns. Both are issued ahead of EndDialog, with the owner still disabled.
        platform::SendMessage(ownerHandle, platform::WM_CLOSE, 0, 0);
        modal.EndDialog(7);
    };
    EXPECT_EQ(modal.DoModal(owner.Window()), 7);
    EXPECT_EQ(owner.closes, 0);
    ASSERT_NE(owner.Window(), nullptr);
    EXPECT_EQ(owner.Handle(), ownerHandle);
    EXPECT_TRUE(owner.Window()->IsEnabled());

    // Enabled again, it closes as usual.
    platform::PostInputMessage(ownerHandle, platform::WM_CLOSE, 0, 0);
    Pump();
    EXPECT_EQ(owner.closes, 1);
    EXPECT_EQ(owner.Window(), nullptr);
}

TEST(DialogHostTest, ListRowsReportThroughTheHost) {
    Host host(R"(<layer width="500" height="500"><body>
        <listwnd id="2000" pos="0,0,400,416"/></body></layer>)");
    auto* list = dynamic_cast<CBkListWnd*>(host.dialog.GetViewById(2000));
    ASSERT_NE(list, nullptr);
    // Negative positions count from the right edge: in the 400 wide list, -110..-10 is 290..390.
    // AppendItem returns the new row's index, so row i holds id 500 + i.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(list->AppendItem("<listitem id=\"" + std::to_string(500 + i) +
                                   "\" height=\"95\"><dlgbtn id=\"1003\" pos=\"-110,30,-10,60\">"
                                   "<text pos=\"0,0,-0,-0\">download</text></dlgbtn></listitem>"),
                  i);
    Pump();
    host.dialog.ClearTrace();
    HeadlessWindow& w = host.dialog.Headless();
    // Row 1 spans 95..190; its button 1003 lies at 290..390 x 125..155.
    struct Step {
        const char* name;
        std::function<void()> input;
        const char* trace;
    };
    // An input is reported from the inside out: the button in the row (1003), the row (501), then
    // the list itself (2000). The first step is a move, a press and a release, hence three groups
    // of three.
    const Step steps[] = {
        {"click on the row's button",
         [&] {
             w.InjectMouseMove({340, 135});
             w.InjectClick({340, 135});
         },
         "14/101:1:1003 14/21:1:501 3:2000 14/102:1:1003 14/22:1:501 7:2000 14/103:1:1003 "
         "14/23:1:501 1:2000"},
        {"right click on the same button",
         [&] {
             w.InjectButton(platform::WM_RBUTTONDOWN, {340, 135});
             w.InjectButton(platform::WM_RBUTTONUP, {340, 135});
         },
         "14/104:1:1003 14/24:1:501 9:2000 14/105:1:1003 14/25:1:501 13:2000"},
        {"moving onto row 2's button leaves row 1",
         [&] {
             // Row 2 spans 190..285 and its button 220..250. The new button is entered before the
             // old one is left, whereas row 1 is left before row 2 is entered.
             w.InjectMouseMove({340, 230});
         },
         "14/101:2:1003 14/106:1:1003 14/26:1:501 14/21:2:502 3:2000"},
        {"double click: the host reports it before the view handles it",
         [&] {
             w.InjectButton(platform::WM_LBUTTONDBLCLK, {340, 230});
         },
         "8:2000 14/107:2:1003 14/27:2:502"},
    };
    // The steps share one host and build on each other: the third needs the pointer left on row 1
    // by the earlier ones. Just the trace is cleared in between, so their order matters.
    for (const Step& step : steps) {
        host.dialog.ClearTrace();
        step.input();
        Pump();
        EXPECT_EQ(host.dialog.Trace(), step.trace) << step.name;
    }
    const int presents = w.PresentCount();
    // A negative delta scrolls down. Ten rows of 95 make 950 in a list 416 high, so up to 534
    // could be scrolled and the 65 of this notch is not cut off at the end.
    w.InjectWheel(-platform::WHEEL_DELTA, {340, 135});
    Pump();
    EXPECT_EQ(list->ScrollPosition(), 65);
    EXPECT_GT(w.PresentCount(), presents) << "scrolling repaints";
}

} // namespace
