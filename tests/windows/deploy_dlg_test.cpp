// The deploy window over a headless window, against the real engine and the stand-in servers and
// installers.

#include "windows/deploy_dlg.h"

#include "runtime/message_loop.h"
#include "cloud/image_loader.h"
#include "common/peers.h"
#include "common/test_env.h"
#include "engine/disk_space.h"
#include "engine/install_layout.h"
#include "engine/package_config.h"
#include "engine/settings.h"
#include "support/utf.h"
#include "ui/controls/image_wnd.h"
#include "ui/dpi/scale_ctrl.h"
#include "window_test_support.h"
#include "windows/window_texts.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace wintest;

namespace {

// Drives a DeployDlg with clicks, notifications and window messages, then checks the views it
// shows, their texts, the files on disk and the recorded desktop calls. A test first prepares the
// program folder with StartPeers or WithoutPeers, then calls Open, which ties the dialog to the
// recorder in the fixture. Results of background work reach the views while the message loop is
// pumped, so waits go through PumpUntil or RunToEnd. RunToEnd also collects the short-lived
// progress texts for later checks. The picture test adds a PictureSource, which hands loaded
// pictures to this thread through a posted message.
constexpr char kMarker[] = "manifests/registry.ollama.ai/library/deepseek-r1/1.5b";

// What the window asked of the desktop.
struct DesktopCalls {
    // One title for each time the folder picker was opened, so the size also tells whether a click
    // opened it at all.
    std::vector<std::wstring> folderTitles;
    // The answer the picker gives next. Empty stands for a cancelled picker, which is the state a
    // test starts in.
    std::optional<std::wstring> pick;
    // Shared by the window and its settings popup; entries from the popup start with "popup:".
    std::vector<std::wstring> urls;
    // Title first, body second.
    std::vector<std::pair<std::wstring, std::wstring>> notifications;
    int launches = 0;

    // Builds callbacks that record their arguments instead of touching the real desktop. They
    // capture this, so the recorder has to stay in place and outlive the dialog that holds them;
    // the fixture declares calls_ before dialog_ for that reason.
    DeployDlg::Desktop Desktop() {
        DeployDlg::Desktop d;
        d.chooseFolder = [this](const std::wstring& title) {
            folderTitles.push_back(title);
            return pick;
        };
        d.openUrl = [this](const std::wstring& url) {
            urls.push_back(url);
            return true;
        };
        d.notify = [this](const std::wstring& title, const std::wstring& body) {
            notifications.emplace_back(title, body);
            return true;
        };
        d.launchChatClient = [this] {
            ++launches;
            return true;
        };
        return d;
    }
};

class DeployDlgTest : public ::testing::Test {
protected:
    // Only works out the install path and does not create it, so a test can start with nothing
    // installed.
    void SetUp() override {
        logs_ = user_.root() / "logs";
        fs::create_directories(logs_);
        install_ = user_.home() / "VoroDSAi";
    }
    // The dialog goes first, while the objects it points to still exist. Pumping then clears out
    // what it left in the queue, and processes started from the install folder are ended before
    // the fixture's members are destroyed.
    void TearDown() override {
        dialog_.reset();
        Pump();
        testpeers::KillProcessesUnder(install_);
    }

    // Call this before Open. The program folder is built over the running peers, and the package
    // configuration is loaded last, once both are there.
    void StartPeers(testpeers::PeersOptions options = {}) {
        peers_ = std::make_unique<testpeers::Peers>(options);
        ASSERT_TRUE(peers_->ok()) << peers_->error();
        program_ = std::make_unique<testpeers::ProgramFolder>(peers_.get());
        fs::create_directories(install_);
        // Links the model server's own folder into the install folder, so a model the server
        // writes shows up at the path where the tests look for kMarker. The parent folder must
        // exist before the link can be made.
        fs::create_directory_symlink(peers_->modelsDir(), install_ / "ollama_models");
        LoadPackageConfig(GetPackageConfig());
    }
    // For tests that start no deployment: a program folder with no servers behind it.
    void WithoutPeers() { program_ = std::make_unique<testpeers::ProgramFolder>(); }

    // Creates a fresh dialog, replacing an earlier one, and configures it before Show. A test that
    // wants remote pictures must set viewContext_ beforehand. The check on Show is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    DeployDlg& Open() {
        dialog_ = std::make_unique<DeployDlg>();
        dialog_->SetBackend(platform::WindowBackend::Headless);
        dialog_->SetDesktop(calls_.Desktop());
        dialog_->SetViewContext(viewContext_);
        dialog_->SettingsPopup().SetBackend(platform::WindowBackend::Headless);
        // The prefix lets a test tell a link opened by the popup from one opened by the window, as
        // both end up in the same list.
        dialog_->SettingsPopup().SetUrlOpener([this](const std::wstring& url) {
            calls_.urls.push_back(L"popup:" + url);
            return true;
        });
        EXPECT_TRUE(dialog_->Show());
        Pump();
        return *dialog_;
    }

    // Runs the loop until the deployment ended, noting every progress text shown meanwhile.
    bool RunToEnd(DeployDlg& dlg) {
        // The condition samples the two texts each time it is evaluated, so a text replaced
        // between two evaluations is not recorded. The end needs both an idle installer and a
        // visible outcome, either the finished page or the failure line; waiting for idle alone
        // could return before the window has caught up. The result is false if PumpUntil gives up.
        return PumpUntil([&] {
            progress_.insert(TextOf(dlg, DeployDlg::kProgressText));
            details_.insert(TextOf(dlg, DeployDlg::kDetailText));
            return !dlg.Installer().IsRunning() && !dlg.Installer().IsInstalling() &&
                   (IsShown(dlg, DeployDlg::kPageFinished) ||
                    IsShown(dlg, DeployDlg::kFailureText));
        });
    }
    bool SawProgressStartingWith(const std::wstring& start) const {
        // Searching backwards from position 0 can match only at the very start, so rfind(start, 0)
        // == 0 is a prefix test.
        for (const std::wstring& text : progress_)
            if (text.rfind(start, 0) == 0)
                return true;
        return false;
    }
    void PlaceProgram(const char* folder, const char* name) {
        fs::create_directories(install_ / folder);
        fs::copy_file(fs::path(PELORIN_PEERS_BIN_DIR) / name, install_ / folder / name);
    }
    // Lays down both Ollama programs, the chat client and one model marker, the state in which the
    // window opens on its finished page.
    void PlaceEverything() {
        PlaceProgram("Ollama", "ollama");
        PlaceProgram("Ollama", "ollama-app");
        PlaceProgram("Chatbox", "chatbox");
        fs::create_directories((install_ / "ollama_models" / kMarker).parent_path());
        std::ofstream(install_ / "ollama_models" / kMarker) << "{}";
    }

    // As in the program: tasks that workers hand to the UI thread (animation frames) run.
    KAppMessageLoop loop_;
    // Declared ahead of the members below because their initialisers already read user_.root().
    testenv::IsolatedUser user_;
    fs::path logs_;
    fs::path install_;
    testenv::ScopedEnv setupLog_{"PELORIN_FAKE_SETUP_LOG", (user_.root() / "setup.log").string()};
    testenv::ScopedEnv trayLog_{"PELORIN_FAKE_OLLAMA_APP_LOG",
                                (user_.root() / "tray.log").string()};
    testenv::ScopedEnv noSystemctl_{"PELORIN_SYSTEMCTL", std::string()};
    // Reports 1 TiB free (1 << 40 bytes) for whatever path is asked, so the tests do not depend on
    // the disk they run on. A test can put another source on top for its own scope.
    ScopedFreeSpaceSource plentyOfRoom_{
        [](const std::wstring&) { return std::optional<std::uint64_t>(1ull << 40); }};
    // Declared before program_, which receives a plain pointer to it and is therefore destroyed
    // first.
    std::unique_ptr<testpeers::Peers> peers_;
    std::unique_ptr<testpeers::ProgramFolder> program_;
    DesktopCalls calls_;
    // Not owned. A test that sets it must reset the dialog and clear this pointer before the
    // object it points to goes away.
    ui::IUiViewContext* viewContext_ = nullptr;
    std::unique_ptr<DeployDlg> dialog_;
    // Every distinct text sampled so far, without order or count. It is not cleared between two
    // runs in the same test.
    std::set<std::wstring> progress_;
    std::set<std::wstring> details_;
};

TEST_F(DeployDlgTest, StartRunsTheDeploymentToTheFinishedPage) {
    StartPeers();
    DeployDlg& dlg = Open();
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kPagePrepare));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kPageFinished));
    EXPECT_EQ(TextOf(dlg, DeployDlg::kFolderText), install_.wstring());
    // Only the label is compared, since position 0 means the text begins with it; the amount after
    // it is left open.
    EXPECT_EQ(TextOf(dlg, DeployDlg::kFreeSpaceText).rfind(L"剩余空间: ", 0), 0u);
    EXPECT_EQ(TextOf(dlg, DeployDlg::kVersionText), L"v" + ProgramVersion());

    Click(dlg, DeployDlg::kStartButton);
    // The busy look at once: the start button gives way to the progress button.
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kStartButton));
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kProgressButton));
    EXPECT_TRUE(dlg.Installer().IsRunning());
    // Someone who looks away is told of the end.
    dlg.Window()->Minimize();

    ASSERT_TRUE(RunToEnd(dlg));
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kPageFinished));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kPagePrepare));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kFailureText));
    // The three prefixes stand for the three phases: downloading the programs, installing them,
    // pulling the model. They must match to the character: the first ends in a full-width bracket,
    // the second in an ASCII one.
    EXPECT_TRUE(SawProgressStartingWith(L"正在下载中...（")) << progress_.size();
    EXPECT_TRUE(SawProgressStartingWith(L"正在安装中...("));
    EXPECT_TRUE(SawProgressStartingWith(L"大模型正在下载中..."));
    bool sawSpeed = false;
    for (const std::wstring& detail : details_)
        sawSpeed = sawSpeed || detail.rfind(L"下载速度: ", 0) == 0;
    EXPECT_TRUE(sawSpeed);

    EXPECT_TRUE(fs::is_regular_file(install_ / "Ollama/ollama"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "Chatbox/chatbox"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "ollama_models" / kMarker));
    // One message for the whole deployment, although it went through several phases. The size is
    // asserted first because the next line reads element 0.
    ASSERT_EQ(calls_.notifications.size(), 1u);
    EXPECT_EQ(calls_.notifications[0].second, L"部署完成，点击开始使用");

    // The finished page's buttons.
    dlg.Window()->Restore();
    Pump();
    Click(dlg, DeployDlg::kStartUsingButton);
    EXPECT_EQ(calls_.launches, 1);
    Click(dlg, DeployDlg::kTutorialButton);
    ASSERT_EQ(calls_.urls.size(), 1u);
    EXPECT_EQ(calls_.urls[0], settings::ResourceServer() + L"/client/pelor/tutorial/help.html");
}

// The model server is set to answer with an error, so the run ends with code 1004. The test then
// switches the same server to success and starts again from the same window.
TEST_F(DeployDlgTest, FailedPullShowsItsCodeAndTheStartButtonAgain) {
    testpeers::PeersOptions options;
    options.modelMode = "error";
    StartPeers(options);
    DeployDlg& dlg = Open();
    Click(dlg, DeployDlg::kStartButton);
    ASSERT_TRUE(RunToEnd(dlg));
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kFailureText));
    EXPECT_EQ(TextOf(dlg, DeployDlg::kFailureText), L"下载失败(1004)，请重试！");
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kStartButton));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kProgressButton));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kDetailText));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kPageFinished));
    // The window had the focus: no desktop notification.
    EXPECT_TRUE(calls_.notifications.empty());

    // A second start hides the failure line again and skips what is in place.
    ASSERT_TRUE(peers_->ModelControl(R"({"mode": "success"})"));
    // The failure line has to vanish at the click itself. RunToEnd takes a visible failure line as
    // the end of a run, so a leftover one could end the second wait too early.
    Click(dlg, DeployDlg::kStartButton);
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kFailureText));
    ASSERT_TRUE(RunToEnd(dlg));
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kPageFinished));
}

TEST_F(DeployDlgTest, AFullDiskIsNamedAfterTheCode) {
    StartPeers();
    // Takes the place of plentyOfRoom_ until the end of the test. 1024 * 1024 bytes is the "1.0
    // MB" looked for in the message below.
    ScopedFreeSpaceSource almostFull{
        [](const std::wstring&) { return std::optional<std::uint64_t>(1024 * 1024); }};
    DeployDlg& dlg = Open();
    Click(dlg, DeployDlg::kStartButton);
    ASSERT_TRUE(RunToEnd(dlg));
    const std::wstring failure = TextOf(dlg, DeployDlg::kFailureText);
    // The reason follows the code in the same line of text, so the fixed part is checked as a
    // prefix and the rest by searching.
    EXPECT_EQ(failure.rfind(L"下载失败(1001)，请重试！", 0), 0u) << cf::WideToUtf8(failure);
    EXPECT_NE(failure.find(L"磁盘空间不足"), std::wstring::npos) << cf::WideToUtf8(failure);
    EXPECT_NE(failure.find(L"1.0 MB"), std::wstring::npos) << cf::WideToUtf8(failure);
}

// A pull reports many times a second; each report repaints the progress lines and nothing else.
TEST_F(DeployDlgTest, ProgressRepaintsOnlyTheProgressLines) {
    // No server is needed, as the test calls the progress callback itself.
    WithoutPeers();
    DeployDlg& dlg = Open();
    dlg.OnModelProgress(0, 1e9); // enters the busy look: the start button goes
    Pump();
    // The smallest rectangle holding both the progress button and the detail text. It is read
    // after the switch to the busy look has been pumped through, so it reflects the layout the
    // later reports paint into.
    const ui::Rect progress = dlg.GetViewById(DeployDlg::kProgressButton)
                                  ->GetRect()
                                  .United(dlg.GetViewById(DeployDlg::kDetailText)->GetRect());
    platform::HeadlessWindow& window = Headless(dlg);
    // Entering the busy look repaints more than the progress lines; those areas are dropped so
    // that just the reports below are judged.
    window.ForgetPresentedAreas();
    // Twenty reports of 1e7 each end at 2e8 out of 1e9, which is the 20.00% expected below.
    for (int i = 1; i <= 20; ++i) {
        dlg.OnModelProgress(i * 1e7, 1e9);
        Pump();
    }
    EXPECT_EQ(TextOf(dlg, DeployDlg::kProgressText), L"大模型正在下载中...（20.00%)");
    // Without this the loop below would pass when nothing was painted at all.
    ASSERT_FALSE(window.PresentedAreas().empty());
    for (const platform::Rect& area : window.PresentedAreas()) {
        const ui::Rect painted{area.left, area.top, area.right, area.bottom};
        // A rectangle equals its intersection with another exactly when it lies wholly inside it.
        EXPECT_EQ(painted.Intersected(progress), painted)
            << "painted " << painted.left << "," << painted.top << "," << painted.right << ","
            << painted.bottom << " outside the progress lines";
    }
}

TEST_F(DeployDlgTest, CloseIsIgnoredWhileAnInstallerRuns) {
    // Stretches the fake installer's run so that both attempts to close fall within it. It is set
    // before the deployment starts.
    testenv::ScopedEnv slowInstaller("PELORIN_FAKE_OLLAMASETUP_DELAY_MS", "3000");
    StartPeers();
    DeployDlg& dlg = Open();
    Click(dlg, DeployDlg::kStartButton);
    // Waits for the installing state, not merely for a running deployment: during a model pull a
    // close is accepted and cancels the run.
    ASSERT_TRUE(PumpUntil([&] { return dlg.Installer().IsInstalling(); }));
    Notify(dlg, ui::notify_code::kClick, DeployDlg::kCloseButton);
    EXPECT_TRUE(dlg.Window()->IsVisible());
    EXPECT_TRUE(dlg.Installer().IsRunning());
    // The second way to close, through the window itself instead of the button. The message must
    // be pumped before its effect can be judged.
    Headless(dlg).InjectClose();
    Pump();
    EXPECT_TRUE(dlg.Window()->IsVisible());
    ASSERT_TRUE(RunToEnd(dlg));
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kPageFinished));

    // Once nothing runs, close takes the window away.
    Notify(dlg, ui::notify_code::kClick, DeployDlg::kCloseButton);
    // Accepts either outcome, a window that is gone or one that is merely hidden.
    EXPECT_FALSE(dlg.Window() && dlg.Window()->IsVisible());
}

TEST_F(DeployDlgTest, CloseDuringThePullCancelsTheRun) {
    testpeers::PeersOptions options;
    options.modelMode = "stall"; // progress lines, then the reply stays open
    StartPeers(options);
    DeployDlg& dlg = Open();
    Click(dlg, DeployDlg::kStartButton);
    // The condition collects the texts itself, because RunToEnd would wait for an end that a
    // stalled pull does not reach.
    ASSERT_TRUE(PumpUntil([&] {
        progress_.insert(TextOf(dlg, DeployDlg::kProgressText));
        return SawProgressStartingWith(L"大模型正在下载中...");
    }));
    Notify(dlg, ui::notify_code::kClick, DeployDlg::kCloseButton);
    // There is no pump between the click and this check, so the run must already be over when the
    // close handler returns.
    EXPECT_FALSE(dlg.Installer().IsRunning());
    EXPECT_FALSE(dlg.Window() && dlg.Window()->IsVisible());
}

TEST_F(DeployDlgTest, FolderChoiceOnlyBeforeAnythingIsInstalled) {
    WithoutPeers();
    DeployDlg& dlg = Open();

    // A cancelled picker changes nothing.
    Click(dlg, DeployDlg::kFolderButton);
    ASSERT_EQ(calls_.folderTitles.size(), 1u);
    EXPECT_EQ(calls_.folderTitles[0], L"请选择目标文件夹");
    EXPECT_EQ(TextOf(dlg, DeployDlg::kFolderText), install_.wstring());

    const fs::path picked = user_.root() / "disk";
    fs::create_directories(picked);
    // The trailing slash checks that the paths are joined cleanly: "disk/" has to become
    // "disk/VoroDSAi", with a single slash.
    calls_.pick = picked.wstring() + L"/";
    Click(dlg, DeployDlg::kFolderButton);
    const std::wstring chosen = (picked / "VoroDSAi").wstring();
    EXPECT_EQ(TextOf(dlg, DeployDlg::kFolderText), chosen);
    // The choice must reach the engine's install folder as well as the text on the page.
    EXPECT_EQ(GetInstallDir(), chosen);
    EXPECT_EQ(TextOf(dlg, DeployDlg::kFreeSpaceText).rfind(L"剩余空间: ", 0), 0u);

    // Once a program is in the chosen folder, the drop-down does nothing.
    install_ = picked / "VoroDSAi";
    PlaceProgram("Ollama", "ollama");
    calls_.pick = user_.root().wstring();
    Click(dlg, DeployDlg::kFolderButton);
    // Still two titles after three clicks: the picker was not even opened, though a different
    // answer was waiting in pick.
    EXPECT_EQ(calls_.folderTitles.size(), 2u);
    EXPECT_EQ(GetInstallDir(), chosen);
}

TEST_F(DeployDlgTest, EverythingPresentOpensOnTheFinishedPage) {
    WithoutPeers();
    // Must come before Open, since the first page shown depends on what is already on disk.
    PlaceEverything();
    DeployDlg& dlg = Open();
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kPageFinished));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kPagePrepare));
    Click(dlg, DeployDlg::kStartUsingButton);
    EXPECT_EQ(calls_.launches, 1);

    // The chat client went missing: back to the first page in its idle look.
    fs::remove(install_ / "Chatbox/chatbox");
    Click(dlg, DeployDlg::kStartUsingButton);
    // The count stays at 1, so the second click checked the files again instead of launching a
    // missing client.
    EXPECT_EQ(calls_.launches, 1);
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kPagePrepare));
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kStartButton));
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kProgressButton));
}

TEST_F(DeployDlgTest, ServicePopupFollowsThePointerAndSettingsPopupSitsBesideTheWindow) {
    WithoutPeers();
    DeployDlg& dlg = Open();
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kServicePopup));
    Notify(dlg, ui::notify_code::kMouseMove, DeployDlg::kServiceButton);
    EXPECT_TRUE(IsShown(dlg, DeployDlg::kServicePopup));
    Notify(dlg, ui::notify_code::kMouseLeave, DeployDlg::kServiceButton);
    EXPECT_FALSE(IsShown(dlg, DeployDlg::kServicePopup));

    Notify(dlg, ui::notify_code::kClick, DeployDlg::kSettingsButton);
    SetPopupDlg& popup = dlg.SettingsPopup();
    ASSERT_NE(popup.Window(), nullptr);
    EXPECT_TRUE(popup.Window()->IsVisible());
    const ui::BKWndScaleCtrl& scale = ui::BKWndScaleCtrl::Instance();
    // The expected place is computed from the window's own rectangle and the current scale, so the
    // check holds at any scaling.
    EXPECT_EQ(popup.Window()->GetRect(),
              SettingsPopupRect(dlg.Window()->GetRect(), [&](int v) { return scale.Scale(v); }));

    Click(popup, SetPopupDlg::kWebsiteButton);
    ASSERT_EQ(calls_.urls.size(), 1u);
    EXPECT_EQ(calls_.urls[0], L"popup:" + settings::Website());

    // Losing the focus hides it; the settings button shows it again at the same place.
    const platform::Rect place = popup.Window()->GetRect();
    // Posted, not sent, so the popup reacts only once the queue is pumped.
    platform::PostMessage(popup.Handle(), platform::WM_KILLFOCUS, 0, 0);
    Pump();
    EXPECT_FALSE(popup.Window()->IsVisible());
    Notify(dlg, ui::notify_code::kClick, DeployDlg::kSettingsButton);
    EXPECT_TRUE(popup.Window()->IsVisible());
    EXPECT_EQ(popup.Window()->GetRect(), place);
}

// Plays the application's part for remote pictures: the loader, and its hand-over to this thread.
class PictureSource final : public ui::IUiViewContext,
                            public ui::IImageLoader::IUiThreadDetector,
                            public platform::IMessageTarget {
public:
    static constexpr std::uint32_t kDeliver = platform::WM_USER + 7;

    // The target is registered before the loader starts, so there is already a window to post to
    // when the first picture arrives.
    PictureSource() {
        window_ = platform::RegisterTarget(this, L"DeployDlgTestPictures");
        loader_.Start(this, KImageLoader::DefaultCacheFolder());
    }
    // Stopping the loader first ends new posts. The target is then unregistered and its queued
    // messages removed, so none of them can reach this object after it is gone.
    ~PictureSource() {
        loader_.Stop();
        platform::UnregisterTarget(window_);
        platform::RemoveQueuedMessages(window_, 0);
    }
    PictureSource(const PictureSource&) = delete;
    PictureSource& operator=(const PictureSource&) = delete;

    ui::IImageLoader* GetImageLoader() override { return &loader_; }
    // Passes on just the key. The picture itself is handed over by Deliver, on the thread that
    // pumps the queue.
    void PostToUiThread(std::uint32_t key) override {
        platform::PostMessage(window_, kDeliver, key, 0);
    }
    // Claims every message with result 0 but acts on kDeliver alone, whose wParam carries the
    // loader's key.
    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam,
                       platform::LResult& result) override {
        result = 0;
        if (message == kDeliver)
            loader_.Deliver(static_cast<std::uint32_t>(wParam));
        return true;
    }

private:
    platform::WindowHandle window_ = 0;
    KImageLoader loader_;
};

// How many sampled pixels of the view's place differ from the picture (drawn at the place's size).
int PixelsUnlike(DeployDlg& dlg, const ui::Rect& place, const std::string& pictureBytes) {
    // Decoding to the size of the place makes the two pictures comparable pixel by pixel. Bytes
    // that cannot be decoded give -1 instead of a count.
    const ui::BkImage picture = ui::DecodeImageToSize(pictureBytes, place.GetSize());
    if (!picture)
        return -1;
    cairo_surface_flush(picture.get());
    const unsigned char* data = cairo_image_surface_get_data(picture.get());
    const int stride = cairo_image_surface_get_stride(picture.get());
    int unlike = 0;
    // Every third pixel in both directions, about one in nine: a place of 120 by 120 gives 40 * 40
    // = 1600 samples.
    for (int y = 0; y < place.Height(); y += 3) {
        for (int x = 0; x < place.Width(); x += 3) {
            // The stride counts bytes, so the row offset is added to the byte pointer before the
            // cast to 32-bit pixels.
            const std::uint32_t want = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
            // The window is read at the view's offset. A difference of up to 48 in the lowest byte
            // counts as alike: 100 against 148 passes, 100 against 149 does not.
            const std::uint32_t shown = Headless(dlg).PixelAt(place.left + x, place.top + y);
            // Grey pictures: one channel tells.
            if (std::abs(static_cast<int>(want & 0xFF) - static_cast<int>(shown & 0xFF)) > 48)
                ++unlike;
        }
    }
    return unlike;
}

TEST_F(DeployDlgTest, ServiceCardShowsTheServedPictureAndKeepsItsOwnUntilThen) {
    StartPeers();
    // The shipped picture must be in the data folder before a window opens, because the card falls
    // back to it.
    ASSERT_TRUE(fs::copy_file(fs::path(PELORIN_SOURCE_DIR) / "data" / "c_qr.png",
                              program_->DataFile("c_qr.png")));
    const std::string standBy = program_->ReadFile("c_qr.png").value_or("");
    const std::string served = [&] {
        std::ifstream in(peers_->root() / "client/pelor/kf/customer_qr_0.png", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_FALSE(served.empty());
    const std::string remote = "/client/pelor/kf/customer_qr_0.png";

    {
        // A broken answer: the card keeps the shipped picture.
        ASSERT_TRUE(peers_->SetBehaviour(remote, R"({"body": "<html>busy</html>"})"));
        PictureSource pictures;
        viewContext_ = &pictures;
        DeployDlg& dlg = Open();
        auto* card = dynamic_cast<ui::KBkImageDlg*>(dlg.GetViewById(DeployDlg::kServiceQrImage));
        ASSERT_NE(card, nullptr);
        Notify(dlg, ui::notify_code::kMouseMove, DeployDlg::kServiceButton);
        // Waits until the server has logged the request, so the checks below do not pass merely
        // because nothing had been asked for yet.
        ASSERT_TRUE(PumpUntil([&] {
            for (const auto& r : peers_->Requests())
                if (r.path == remote)
                    return true;
            return false;
        }));
        Pump();
        const ui::Rect place = card->GetRect();
        EXPECT_EQ(place.GetSize(), card->WantedSize());
        // The card holds no remote picture, while the pixels below show that the shipped one is
        // still painted.
        EXPECT_EQ(card->CurrentImage(), nullptr);
        EXPECT_LT(PixelsUnlike(dlg, place, standBy), 20) << "the shipped picture is shown";
        // The dialog was given a pointer to pictures, so it must go before this block ends and
        // destroys that object.
        dialog_.reset();
        viewContext_ = nullptr;
    }
    // Removes the set behaviour, so that the next block starts from the server's normal answers.
    ASSERT_TRUE(peers_->Control(R"({"clear": true})"));
    {
        // A server that never answers: the window keeps working and shows the shipped picture.
        ASSERT_TRUE(peers_->SetBehaviour(remote, R"({"hang": true})"));
        PictureSource pictures;
        viewContext_ = &pictures;
        DeployDlg& dlg = Open();
        auto* card = dynamic_cast<ui::KBkImageDlg*>(dlg.GetViewById(DeployDlg::kServiceQrImage));
        ASSERT_NE(card, nullptr);
        Notify(dlg, ui::notify_code::kMouseMove, DeployDlg::kServiceButton);
        ASSERT_TRUE(PumpUntil([&] {
            for (const auto& r : peers_->Requests())
                if (r.path == remote)
                    return true;
            return false;
        }));
        // Moving out and in again while the request hangs shows that the window still reacts to
        // the pointer.
        Notify(dlg, ui::notify_code::kMouseLeave, DeployDlg::kServiceButton);
        EXPECT_FALSE(IsShown(dlg, DeployDlg::kServicePopup)) << "the pointer is still followed";
        Notify(dlg, ui::notify_code::kMouseMove, DeployDlg::kServiceButton);
        Pump();
        EXPECT_EQ(card->CurrentImage(), nullptr);
        EXPECT_LT(PixelsUnlike(dlg, card->GetRect(), standBy), 20);
        dialog_.reset();
        viewContext_ = nullptr;
    }
    ASSERT_TRUE(peers_->Control(R"({"clear": true})"));
    {
        // The served picture replaces the shipped one once it came.
        PictureSource pictures;
        viewContext_ = &pictures;
        DeployDlg& dlg = Open();
        auto* card = dynamic_cast<ui::KBkImageDlg*>(dlg.GetViewById(DeployDlg::kServiceQrImage));
        ASSERT_NE(card, nullptr);
        Notify(dlg, ui::notify_code::kMouseMove, DeployDlg::kServiceButton);
        // This time the wait is for the picture itself, not the request, since it is delivered
        // through the message queue after the answer came.
        ASSERT_TRUE(PumpUntil([&] { return card->CurrentImage() != nullptr; }));
        Pump();
        const ui::Rect place = card->GetRect();
        EXPECT_LT(PixelsUnlike(dlg, place, served), 20) << "the served picture is shown";
        // The counterpart of the check above: more than 100 samples differ from the shipped
        // picture, so the two cannot be mistaken for each other.
        EXPECT_GT(PixelsUnlike(dlg, place, standBy), 100);
        dialog_.reset();
        viewContext_ = nullptr;
    }
}

} // namespace
