// The model download window over a headless window: its rows, and pulls through the model server
// emulator one after another.

#include "windows/download_model_dlg.h"

#include "runtime/message_loop.h"
#include "common/peers.h"
#include "common/test_env.h"
#include "engine/disk_space.h"
#include "engine/install_layout.h"
#include "platform/machine_facts.h"
#include "runtime/message_loop.h"
#include "support/utf.h"
#include "support/worker_reaper.h"
#include "window_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace wintest;

namespace {

constexpr char kMarkerFirst[] = "manifests/registry.ollama.ai/library/deepseek-r1/1.5b";
constexpr char kMarkerSecond[] = "manifests/registry.ollama.ai/library/deepseek-r1/7b";
constexpr char kMarkerThird[] = "manifests/registry.ollama.ai/library/qwen2/0.5b";

// The order matters: tests address these models as rows 0, 1 and 2.
std::vector<ModelEntry> Catalogue() {
    // The three numbers are CPU cores, memory in GB and graphics memory in GB. Here 4, 8 and 0
    // show as "CPU4核", "内存8GB+" and "显存 非必须", as 0 means no graphics memory is needed.
    ModelEntry first{L"deepseek-r1:1.5b",
                     L"DS R1 1.5B",
                     L"推荐",
                     L"1.1GB",
                     4,
                     8,
                     0,
                     cf::Utf8ToWide(kMarkerFirst),
                     L""};
    // The empty third text is the tip; without one the row shows no badge.
    ModelEntry second{L"deepseek-r1:7b",
                      L"DS R1 7B",
                      L"",
                      L"4.7GB",
                      8,
                      16,
                      6,
                      cf::Utf8ToWide(kMarkerSecond),
                      L""};
    ModelEntry third{
        L"qwen2:0.5b", L"Qwen2 0.5B", L"", L"352MB", 2, 4, 0, cf::Utf8ToWide(kMarkerThird), L""};
    return {first, second, third};
}

class DownloadModelDlgTest : public ::testing::Test {
protected:
    // Everything has to be on disk before a window opens. The closing check stops a test at once
    // if the engine does not accept the copied programs as an installation.
    void SetUp() override {
        ASSERT_TRUE(peers_.ok()) << peers_.error();
        install_ = user_.home() / "VoroDSAi";
        const fs::path ollama = install_ / "Ollama";
        fs::create_directories(ollama);
        for (const char* name : {"ollama", "ollama-app"})
            fs::copy_file(fs::path(PELORIN_PEERS_BIN_DIR) / name, ollama / name);
        fs::create_directory_symlink(peers_.modelsDir(), install_ / "ollama_models");
        ASSERT_TRUE(IsOllamaInstalled());
    }
    // Pumping after the dialog is gone clears its leftover messages. Workers are joined before the
    // processes are ended and before the members they may still use are destroyed.
    void TearDown() override {
        dialog_.reset();
        Pump();
        cf::thread::WorkerReaper::Instance().JoinAll();
        testpeers::KillProcessesUnder(install_);
    }

    // A second call replaces the dialog, so references from an earlier call are no longer valid
    // afterwards.
    DownloadModelDlg& Open() {
        dialog_ = std::make_unique<DownloadModelDlg>(Catalogue());
        dialog_->SetBackend(platform::WindowBackend::Headless);
        EXPECT_NE(dialog_->Create(), 0u);
        dialog_->Window()->Show(true);
        Pump();
        return *dialog_;
    }
    // Makes a model look downloaded by writing its marker file. Tests call it before Open so that
    // the row starts in that state.
    void MarkPresent(const char* marker) {
        const fs::path file = install_ / "ollama_models" / marker;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "{}";
    }
    bool Present(const char* marker) {
        return fs::is_regular_file(install_ / "ollama_models" / marker);
    }

    // As in the program: tasks that workers hand to the UI thread (animation frames) run.
    KAppMessageLoop loop_;
    testenv::IsolatedUser user_;
    testenv::ScopedEnv trayLog_{"PELORIN_FAKE_OLLAMA_APP_LOG",
                                (user_.root() / "tray.log").string()};
    // Declared ahead of program_, which takes its address.
    testpeers::Peers peers_;
    testpeers::ProgramFolder program_{&peers_};
    // The catalogue's sizes are real models'; the test machine's disk need not hold them.
    ScopedFreeSpaceSource plentyOfRoom_{
        [](const std::wstring&) { return std::optional<std::uint64_t>(1ull << 40); }};
    fs::path install_;
    std::unique_ptr<DownloadModelDlg> dialog_;
};

TEST_F(DownloadModelDlgTest, RowsShowEachModelWithItsNeedsAndState) {
    // Just the third model is present, so the rows cover both states in one window.
    MarkPresent(kMarkerThird);
    DownloadModelDlg& dlg = Open();
    ASSERT_EQ(dlg.RowCount(), 3);
    using D = DownloadModelDlg;
    EXPECT_EQ(dlg.RowText(0, D::kRowDisplay), L"DS R1 1.5B");
    EXPECT_EQ(dlg.RowText(0, D::kRowRequirements),
              L"大小1.1GB  ∣  CPU4核  ∣  内存8GB+  ∣  显存 非必须");
    EXPECT_EQ(dlg.RowText(1, D::kRowRequirements),
              L"大小4.7GB  ∣  CPU8核  ∣  内存16GB+  ∣  显存6GB+");
    // The badge only with tips.
    EXPECT_TRUE(dlg.RowViewShown(0, D::kRowBadge));
    EXPECT_EQ(dlg.RowText(0, D::kRowTips), L"推荐");
    EXPECT_FALSE(dlg.RowViewShown(1, D::kRowBadge));
    // Download button, or "已下载" for a model already there.
    EXPECT_TRUE(dlg.RowViewShown(0, D::kRowDownload));
    EXPECT_FALSE(dlg.RowViewShown(0, D::kRowState));
    EXPECT_FALSE(dlg.RowViewShown(2, D::kRowDownload));
    EXPECT_TRUE(dlg.RowViewShown(2, D::kRowState));
    EXPECT_EQ(dlg.RowText(2, D::kRowStateText), L"已下载");
}

TEST_F(DownloadModelDlgTest, TwoModelsArePulledOneAfterTheOther) {
    // Slow lines, so the second model is still waiting while the first is pulled.
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "slow", "slow_delay": 0.05})"));
    DownloadModelDlg& dlg = Open();
    using D = DownloadModelDlg;
    dlg.QueueRow(0);
    dlg.QueueRow(1);
    EXPECT_FALSE(dlg.RowViewShown(0, D::kRowDownload));
    EXPECT_TRUE(dlg.RowViewShown(1, D::kRowState));
    EXPECT_EQ(dlg.RowText(1, D::kRowStateText), L"等待下载");

    // The waiting state is gone once both pulls are done, so it has to be caught inside the
    // condition while the loop runs.
    bool secondWaitedWhileFirstRan = false;
    ASSERT_TRUE(PumpUntil([&] {
        const std::wstring first = dlg.RowText(0, D::kRowStateText);
        // A text ending in a percent sign means the pull is reporting progress. The test for empty
        // comes first because back() must not be called on an empty string.
        if (!first.empty() && first.back() == L'%' &&
            dlg.RowText(1, D::kRowStateText) == L"等待下载")
            secondWaitedWhileFirstRan = true;
        return dlg.RowText(0, D::kRowStateText) == L"已下载" &&
               dlg.RowText(1, D::kRowStateText) == L"已下载";
    }));
    EXPECT_TRUE(secondWaitedWhileFirstRan);
    EXPECT_TRUE(Present(kMarkerFirst));
    EXPECT_TRUE(Present(kMarkerSecond));
    EXPECT_EQ(dlg.RowText(0, D::kRowSpeed), L"");
    // Requests went out in click order.
    std::vector<std::string> bodies;
    // Other requests are logged too, so the pulls are picked out by path. Their order in the log
    // is the order in which they arrived.
    for (const auto& request : peers_.ModelRequests())
        if (request.path == "/api/pull")
            bodies.push_back(request.body);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find("deepseek-r1:1.5b"), std::string::npos);
    EXPECT_NE(bodies[1].find("deepseek-r1:7b"), std::string::npos);
}

TEST_F(DownloadModelDlgTest, CloseDuringAPullStopsItAndTheRowReturnsNextTime) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "stall"})"));
    DownloadModelDlg& dlg = Open();
    using D = DownloadModelDlg;
    dlg.QueueRow(1);
    // Waits for a percentage, so the close below meets a pull that is really under way and not one
    // still waiting.
    ASSERT_TRUE(PumpUntil([&] {
        const std::wstring state = dlg.RowText(1, D::kRowStateText);
        return !state.empty() && state.back() == L'%';
    }));
    ASSERT_TRUE(dlg.IsPulling());
    dlg.Close();
    // The pull gives up at once; the close itself waits only briefly for it.
    EXPECT_TRUE(PumpUntil([&] { return !dlg.IsPulling(); }));
    EXPECT_FALSE(Present(kMarkerSecond));

    // Opened again, the model offers its download button.
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "success"})"));
    DownloadModelDlg& again = Open();
    EXPECT_TRUE(again.RowViewShown(1, D::kRowDownload));
    EXPECT_FALSE(again.RowViewShown(1, D::kRowState));
}

TEST_F(DownloadModelDlgTest, AFailedPullBringsTheDownloadButtonBack) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "http500"})"));
    DownloadModelDlg& dlg = Open();
    using D = DownloadModelDlg;
    dlg.QueueRow(0);
    // Queueing hides the button at once, so seeing it again means the failure has been handled.
    ASSERT_TRUE(PumpUntil([&] { return dlg.RowViewShown(0, D::kRowDownload); }));
    EXPECT_FALSE(dlg.RowViewShown(0, D::kRowState));
    EXPECT_EQ(dlg.RowText(0, D::kRowSpeed), L"");
}

// Starting with an unsigned 64-bit factor keeps the products below in 64 bits; 64 * kGiB would not
// fit in 32.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST_F(DownloadModelDlgTest, EveryRowSaysHowTheModelSuitsThisMachine) {
    using D = DownloadModelDlg;
    struct Case {
        const char* name;
        // In the order cores, memory, graphics memory. An empty value means there is no such card
        // or the amount is not known.
        platform::MachineFacts facts;
        const wchar_t* first;  // 4 cores, 8 GB, no graphics memory needed
        const wchar_t* second; // 8 cores, 16 GB, 6 GB of graphics memory
    };
    // Too few cores or no graphics card makes a model tight, not impossible. Memory weighs more: 6
    // GB against the 8 GB of the first model is tight, against the 16 GB of the second
    // insufficient. With the memory unknown there is no verdict.
    const Case cases[] = {
        {"ample", {16, 64 * kGiB, 12 * kGiB}, L"适合本机", L"适合本机"},
        {"no graphics card", {16, 64 * kGiB, std::nullopt}, L"适合本机", L"本机配置偏紧，运行较慢"},
        {"few cores", {4, 64 * kGiB, 12 * kGiB}, L"适合本机", L"本机配置偏紧，运行较慢"},
        {"little memory", {16, 6 * kGiB, std::nullopt}, L"本机配置偏紧，运行较慢", L"本机配置不足"},
        {"memory unknown",
         {16, std::nullopt, std::nullopt},
         L"无法判断本机配置",
         L"无法判断本机配置"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before Open, so that the new window's rows are judged by this case's facts.
        platform::ScopedMachineFacts facts(c.facts);
        DownloadModelDlg& dlg = Open();
        EXPECT_EQ(dlg.RowText(0, D::kRowFit), c.first);
        EXPECT_EQ(dlg.RowText(1, D::kRowFit), c.second);
    }
}

TEST_F(DownloadModelDlgTest, AModelThatDoesNotSuitTheMachineDownloadsOnlyOnceConfirmed) {
    using D = DownloadModelDlg;
    // 4 GB of memory against the 16 GB the second model asks for gives the insufficient verdict.
    platform::ScopedMachineFacts facts({4, 4 * kGiB, std::nullopt});
    DownloadModelDlg& dlg = Open();
    ASSERT_EQ(dlg.RowText(1, D::kRowFit), L"本机配置不足");
    dlg.OnRowButton(1, D::kRowDownload);
    EXPECT_TRUE(dlg.RowViewShown(1, D::kRowDownload)); // asked, not queued
    EXPECT_EQ(dlg.RowText(1, D::kRowDownloadText), L"仍要下载");
    EXPECT_FALSE(dlg.IsPulling());
    // The same button again. Its label now reads as a confirmation, so this press queues the
    // model.
    dlg.OnRowButton(1, D::kRowDownload);
    EXPECT_FALSE(dlg.RowViewShown(1, D::kRowDownload));
    ASSERT_TRUE(PumpUntil([&] { return dlg.RowText(1, D::kRowStateText) == L"已下载"; }));
    EXPECT_TRUE(Present(kMarkerSecond));
}

TEST_F(DownloadModelDlgTest, AModelTheDiskCannotHoldIsNotQueued) {
    using D = DownloadModelDlg;
    // 100 << 20 bytes is 100 MiB, or about 0.098 GiB, shown as "0.10 GB". The first model needs
    // 1.1GB. This source covers plentyOfRoom_ for the rest of the test.
    ScopedFreeSpaceSource full(
        [](const std::wstring&) { return std::optional<std::uint64_t>(100ull << 20); });
    DownloadModelDlg& dlg = Open();
    EXPECT_EQ(TextOf(dlg, D::kFreeSpaceText), L"模型目录剩余空间: 0.10 GB");
    dlg.OnRowButton(0, D::kRowDownload);
    EXPECT_TRUE(dlg.RowViewShown(0, D::kRowDownload));
    // The refusal is shown in place of the verdict on the machine, and the download button stays.
    EXPECT_EQ(dlg.RowText(0, D::kRowFit), L"磁盘空间不足");
    EXPECT_FALSE(dlg.IsPulling());
    // The server's log confirms that no pull was sent, beyond what the row shows.
    for (const auto& request : peers_.ModelRequests())
        EXPECT_NE(request.path, "/api/pull");
}

TEST_F(DownloadModelDlgTest, ADownloadedModelIsRemovedAfterAConfirmation) {
    using D = DownloadModelDlg;
    MarkPresent(kMarkerThird);
    DownloadModelDlg& dlg = Open();
    EXPECT_TRUE(dlg.RowViewShown(2, D::kRowRemove));
    EXPECT_FALSE(dlg.RowViewShown(0, D::kRowRemove)); // nothing to remove
    // The first press merely changes the label. Pumping afterwards gives a deletion started too
    // early the chance to show up before the marker is checked.
    dlg.OnRowButton(2, D::kRowRemove);
    EXPECT_EQ(dlg.RowText(2, D::kRowRemoveText), L"确认删除");
    Pump();
    EXPECT_TRUE(Present(kMarkerThird));
    dlg.OnRowButton(2, D::kRowRemove);
    ASSERT_TRUE(PumpUntil([&] { return dlg.RowViewShown(2, D::kRowDownload); }));
    EXPECT_FALSE(Present(kMarkerThird));
    EXPECT_FALSE(dlg.RowViewShown(2, D::kRowState));
    EXPECT_FALSE(dlg.RowViewShown(2, D::kRowRemove));
    // The marker's absence alone would not show how the model was removed. One logged request must
    // match in method, path and model name together.
    bool deleted = false;
    for (const auto& request : peers_.ModelRequests())
        deleted = deleted || (request.method == "DELETE" && request.path == "/api/delete" &&
                              request.body.find("qwen2:0.5b") != std::string::npos);
    EXPECT_TRUE(deleted);
}

} // namespace
