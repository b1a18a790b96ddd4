// The loading window: at least 1.5 seconds on screen, then one done message to the application
// window with the launch source; closing it joins its worker.

#include "windows/loading_dlg.h"

#include "runtime/message_loop.h"
#include "common/test_env.h"
#include "window_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace wintest;

namespace {

// Stands in for the application window: notes the done messages.
class DoneCatcher : public platform::IMessageTarget {
public:
    DoneCatcher() : handle(platform::RegisterTarget(this, L"LoadingDoneCatcher")) {}
    ~DoneCatcher() { platform::UnregisterTarget(handle); }
    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam,
                       platform::LResult& result) override {
        result = 0;
        if (message != LoadingDlg::WM_LOADING_DONE)
            return false;
        sources.push_back(static_cast<int>(wParam));
        at = std::chrono::steady_clock::now();
        return true;
    }
    platform::WindowHandle handle;
    std::vector<int> sources;
    std::chrono::steady_clock::time_point at;
};

class LoadingDlgTest : public ::testing::Test {
protected:
    // As in the program: tasks that workers hand to the UI thread (animation frames) run.
    KAppMessageLoop loop_;
    testenv::IsolatedUser user_;
};

TEST_F(LoadingDlgTest, StaysAtLeastTheMinimumThenReportsTheLaunchSource) {
    DoneCatcher app;
    LoadingDlg loading(app.handle, 4);
    loading.SetBackend(platform::WindowBackend::Headless);
    const auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(loading.Show());
    EXPECT_TRUE(loading.Window()->IsVisible());
    EXPECT_TRUE(loading.WorkerRunning());
    ASSERT_TRUE(PumpUntil([&] { return !app.sources.empty(); }));
    EXPECT_GE(app.at - shown, std::chrono::milliseconds(LoadingDlg::kMinimumShowMs));
    EXPECT_EQ(app.sources, std::vector<int>{4});

    loading.CloseAndJoin();
    EXPECT_FALSE(loading.WorkerRunning());
    EXPECT_EQ(loading.Window(), nullptr);
    // Nothing more arrives.
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(app.sources.size(), 1u);
}

TEST_F(LoadingDlgTest, ClosedEarlyItSendsNothing) {
    DoneCatcher app;
    auto loading = std::make_unique<LoadingDlg>(app.handle, 0);
    loading->SetBackend(platform::WindowBackend::Headless);
    ASSERT_TRUE(loading->Show());
    loading->CloseAndJoin();
    EXPECT_FALSE(loading->WorkerRunning());
    loading.reset();
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(app.sources.empty());
}

} // namespace
