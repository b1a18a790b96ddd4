/*
 * Exercises model downloads from the request body up to whole pulls against an emulated model
 * server. The stream tests hand bytes straight to DownloadResponseCallback and look at what
 * reached a Recorder. The pull tests first set the emulator's behaviour through ModelControl, run
 * ModelDownloadEx::Pull, and then compare the recorded reports and retries with the requests the
 * emulator logged and the starts of the tray program. Tests that interfere with a running pull run
 * it on a second thread and wait on the Recorder, so that they act in a known phase.
 */
#include "engine/model_download.h"

#include "engine/deploy_lock.h"
#include "engine/disk_space.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "engine/install_layout.h"
#include "engine/process_control.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kFirstModel[] = "deepseek-r1:1.5b";
// Relative to the models folder. A model counts as present when a regular file stands at this
// path.
constexpr char kFirstMarker[] = "manifests/registry.ollama.ai/library/deepseek-r1/1.5b";

// Everything the puller reports, in order, safe to read from the test thread.
class Recorder : public ModelDownloadProgressEx {
public:
    struct Report {
        std::wstring name;
        double completed;
        double total;
    };

    int OnModelProgress(const wchar_t* name, double completed, double total) override {
        {
            std::lock_guard guard(lock_);
            // The name is copied, so a report does not depend on the caller's pointer; a null name
            // is stored as empty text.
            reports_.push_back({name ? name : L"", completed, total});
        }
        // Notifying after the lock is released lets the woken thread take it at once.
        changed_.notify_all();
        return 0;
    }
    int OnModelRetry(int attempt) override {
        {
            std::lock_guard guard(lock_);
            retries_.push_back(attempt);
        }
        changed_.notify_all();
        return 0;
    }

    // Returns a copy made under the lock, so a test can look through it while a pull on another
    // thread keeps adding reports.
    std::vector<Report> Reports() {
        std::lock_guard guard(lock_);
        return reports_;
    }
    std::vector<int> Retries() {
        std::lock_guard guard(lock_);
        return retries_;
    }
    // Waits (up to a bound that only catches a hang) until the condition holds.
    bool WaitUntil(
        const std::function<bool(const std::vector<Report>&, const std::vector<int>&)>& condition) {
        std::unique_lock lock(lock_);
        // The condition is tested under the lock and before the first sleep, so a report that came
        // in earlier is not missed. False means that 30 seconds passed without it.
        return changed_.wait_for(lock, 30s, [&] { return condition(reports_, retries_); });
    }

private:
    // Guards both lists, which the pull's thread fills and the test thread reads.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<int> retries_;
};

// Sets only the name and the marker path. The size stays empty, so a test about disk space has to
// fill it in itself.
ModelEntry Entry(const std::wstring& name, const std::wstring& local) {
    ModelEntry entry;
    entry.name = name;
    entry.local = local;
    return entry;
}

// Two ordinary models, one without a marker path, and two entries that share a name but differ in
// their marker, which shows which of them a look-up returns.
std::vector<ModelEntry> TestCatalogue() {
    return {Entry(cf::Utf8ToWide(kFirstModel), cf::Utf8ToWide(kFirstMarker)),
            Entry(L"deepseek-r1:7b", L"manifests/registry.ollama.ai/library/deepseek-r1/7b"),
            Entry(L"no-marker", L""), Entry(L"Dup", L"first"), Entry(L"Dup", L"second")};
}

// ---- the pull body

TEST(BuildPullBodyTest, CatalogueNameGivesTheExactBody) {
    EXPECT_EQ(BuildPullBody(L"deepseek-r1:1.5b"), R"({"name":"deepseek-r1:1.5b","stream":true})");
    EXPECT_EQ(BuildPullBody(L"library/model:tag"), R"({"name":"library/model:tag","stream":true})");
}

TEST(BuildPullBodyTest, NameCannotChangeTheRequest) {
    // Tries to close the name's string and add members of its own, then goes on with a backslash,
    // control characters and non-ASCII text.
    const std::wstring hostile = L"x\",\"insecure\":true,\"name\":\"y\\\n\t\x01模型";
    const std::string body = BuildPullBody(hostile);
    cf::BkJson::Document document;
    ASSERT_TRUE(document.Parse(cf::Utf8ToWide(body))) << body;
    // Two members mean that the name stayed one string; had its quotes gone through unescaped,
    // "insecure" would have become a member too.
    ASSERT_EQ(document.Size(), 2) << body;
    // Checked first, because building a std::wstring from a null pointer is undefined.
    ASSERT_NE(document.Find(L"name").GetString(), nullptr);
    EXPECT_EQ(std::wstring(document.Find(L"name").GetString()), hostile);
    EXPECT_TRUE(document.Find(L"stream").GetBool());
    EXPECT_FALSE(document.HasMember(L"insecure"));
    EXPECT_NE(body.find("模型"), std::string::npos); // UTF-8 passes as it is
}

// ---- reading the reply stream

class StreamTest : public ::testing::Test {
protected:
    // Passes one chunk as a network read would, with an explicit length, so the bytes need no
    // terminating zero.
    void Feed(std::string_view bytes) {
        callback_.OnData(bytes.data(), static_cast<int>(bytes.size()));
    }

    Recorder recorder_;
    // Declared after the recorder it points to, so the recorder is built first and destroyed last.
    DownloadResponseCallback callback_{&recorder_, L"m"};
};

TEST_F(StreamTest, LineSplitAcrossChunksIsReadOnceComplete) {
    // There is no line feed yet, so the half line has to be kept without a report. The next chunk
    // completes it to 10 of 100.
    Feed(R"({"status":"pulling","completed":10,)");
    EXPECT_TRUE(recorder_.Reports().empty());
    Feed("\"total\":100}\n");
    const auto reports = recorder_.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, L"m");
    EXPECT_EQ(reports[0].completed, 10);
    EXPECT_EQ(reports[0].total, 100);
    EXPECT_EQ(callback_.PendingBytes(), 0u);
}

TEST_F(StreamTest, TwoLinesInOneChunkReportInOrder) {
    Feed("{\"completed\":1,\"total\":9}\n{\"completed\":2,\"total\":9}\n");
    const auto reports = recorder_.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].completed, 1);
    EXPECT_EQ(reports[1].completed, 2);
}

TEST_F(StreamTest, ByteByByteGivesTheSameReports) {
    const std::string reply = "{\"status\":\"pulling manifest\"}\n"
                              "{\"total\":5000000000,\"completed\":4000000000}\n"
                              "\n"
                              "{\"status\":\"success\"}\n";
    // The view points at a loop variable, so the callback has to copy each byte before it returns.
    for (char c : reply)
        Feed(std::string_view(&c, 1));
    const auto reports = recorder_.Reports();
    // Four lines but one report: two carry a status only and one is empty.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].completed, 4000000000.0); // 64-bit figures
    EXPECT_EQ(reports[0].total, 5000000000.0);
}

// One reply line and the report expected from it; the two figures are compared only when a report
// is expected.
struct LineCase {
    const char* line;
    bool reported;
    double completed;
    double total;
};

class StreamLineTest : public StreamTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(StreamLineTest, OnlyLinesWithBothFiguresReport) {
    Feed(std::string(GetParam().line) + "\n");
    const auto reports = recorder_.Reports();
    ASSERT_EQ(reports.size(), GetParam().reported ? 1u : 0u);
    if (GetParam().reported) {
        EXPECT_EQ(reports[0].completed, GetParam().completed);
        EXPECT_EQ(reports[0].total, GetParam().total);
    }
}

// The presence of both keys decides, not their type: a "completed" of "5" is still reported, as 0,
// and so is a null total. A carriage return before the line feed does no harm.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamLineTest,
    ::testing::Values(LineCase{R"({"completed":5})", false, 0, 0},
                      LineCase{R"({"total":5})", false, 0, 0},
                      LineCase{R"({"status":"success"})", false, 0, 0},
                      LineCase{R"({"error":"pull model manifest: file does not exist"})", false, 0,
                               0},
                      LineCase{"not json", false, 0, 0}, LineCase{"[1,2]", false, 0, 0},
                      LineCase{R"({"completed":"5","total":10})", true, 0, 10},
                      LineCase{R"({"completed":5,"total":null})", true, 5, 0},
                      LineCase{R"({"completed":5,"total":10,"digest":"sha256:ab"})", true, 5, 10},
                      LineCase{"{\"completed\":5,\"total\":10}\r", true, 5, 10}));

TEST_F(StreamTest, LastLineWithoutLineFeedIsNeverRead) {
    // Without a line feed the callback cannot tell that the line is complete, so it leaves the
    // bytes pending.
    Feed("{\"completed\":3,\"total\":4}");
    EXPECT_TRUE(recorder_.Reports().empty());
    EXPECT_GT(callback_.PendingBytes(), 0u);
}

TEST_F(StreamTest, OverlongLineIsDroppedWithoutGrowingTheBuffer) {
    const std::string chunk(256 * 1024, 'x');
    // The start of the long line already holds both figures, so a report of 1 would show that a
    // dropped line had been read after all.
    Feed("{\"completed\":1,\"total\":2,\"pad\":\"");
    for (int i = 0; i < 16; ++i) { // 4 MiB without a line feed
        Feed(chunk);
        EXPECT_LE(callback_.PendingBytes(), DownloadResponseCallback::kMaxLineBytes);
    }
    // The first line feed ends the dropped line, and reading resumes with the line behind it.
    Feed("\"}\n{\"completed\":7,\"total\":8}\n");
    const auto reports = recorder_.Reports();
    ASSERT_EQ(reports.size(), 1u); // only the line after the dropped one
    EXPECT_EQ(reports[0].completed, 7);
    EXPECT_EQ(callback_.PendingBytes(), 0u);
}

TEST_F(StreamTest, OverlongLineInOneChunkIsDropped) {
    std::string line = "{\"completed\":1,\"total\":2,\"pad\":\"";
    // The padding alone is as long as the limit, so the line exceeds it. Its line feed comes in
    // the same chunk, so the limit must hold for complete lines as well as for the pending rest.
    line += std::string(DownloadResponseCallback::kMaxLineBytes, 'y');
    line += "\"}\n{\"completed\":3,\"total\":4}\n";
    Feed(line);
    const auto reports = recorder_.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].completed, 3);
}

TEST_F(StreamTest, LineOfExactlyTheLimitIsRead) {
    std::string line = "{\"completed\":1,\"total\":2,\"pad\":\"";
    const std::string tail = "\"}";
    // Fills up with just enough padding that start, padding and tail together make kMaxLineBytes.
    line += std::string(DownloadResponseCallback::kMaxLineBytes - line.size() - tail.size(), 'z');
    line += tail;
    ASSERT_EQ(line.size(), DownloadResponseCallback::kMaxLineBytes);
    Feed(line.substr(0, 1000));
    // The line feed is not counted towards the limit. Splitting the line at byte 1000 sends it
    // through the pending buffer.
    Feed(line.substr(1000) + "\n");
    EXPECT_EQ(recorder_.Reports().size(), 1u);
}

// Every line with a status reaches the status listener, with the part's digest and size when the
// line names them; the figures go to the progress listener as before.
TEST(DownloadResponseCallbackTest, StatusLinesReachTheStatusListener) {
    struct Statuses : PullStatusListener {
        void OnPullStatus(std::wstring_view status, std::wstring_view digest,
                          std::int64_t total) override {
            // The views are copied, since they need not outlive the call. No lock is needed here,
            // as OnData runs on the test's own thread.
            seen.push_back({std::wstring(status), std::wstring(digest), total});
        }
        std::vector<std::tuple<std::wstring, std::wstring, std::int64_t>> seen;
    } statuses;
    Recorder figures;
    DownloadResponseCallback callback(&figures, L"m", &statuses);
    const std::string reply =
        "{\"status\":\"pulling manifest\"}\n"
        "{\"status\":\"pulling aa\",\"digest\":\"sha256:aa\",\"total\":5000000000}\n"
        "{\"status\":\"pulling aa\",\"digest\":\"sha256:aa\",\"total\":5000000000,"
        "\"completed\":7}\n"
        "{\"error\":\"boom\"}\n"
        "{\"status\":\"verifying sha256 digest\",\"total\":\"x\"}\n";
    callback.OnData(reply.data(), static_cast<int>(reply.size()));
    using Seen = std::tuple<std::wstring, std::wstring, std::int64_t>;
    // Five lines give four statuses, because the error line has none. A total that is missing or
    // no number arrives as -1, a missing digest as empty text.
    EXPECT_EQ(statuses.seen, (std::vector<Seen>{{L"pulling manifest", L"", -1},
                                                {L"pulling aa", L"sha256:aa", 5000000000},
                                                {L"pulling aa", L"sha256:aa", 5000000000},
                                                {L"verifying sha256 digest", L"", -1}}));
    // Only the third line has both "completed" and "total".
    ASSERT_EQ(figures.Reports().size(), 1u);
    EXPECT_EQ(figures.Reports()[0].completed, 7);
}

// The size of a model, the stall limit, and the wait that should result from them.
struct VerifyWaitCase {
    double modelBytes;
    int stallLimitMs;
    int expectedMs;
};

TEST(VerifyWaitLimitTest, ModelAtTheSlowPacePlusTheMarginAndNeverBelowTheStallLimit) {
    constexpr double pace = ModelDownloadEx::kVerifyBytesPerSecond;
    constexpr int margin = ModelDownloadEx::kVerifyMarginMs;
    for (const VerifyWaitCase& c : {
             VerifyWaitCase{43e9, 120000, 1433334 + margin}, // 43 GB: about 24 minutes
             VerifyWaitCase{1.1e9, 120000, 120000},          // 37 s + 60 s: the stall limit
             VerifyWaitCase{3e9, 120000, 160000}, VerifyWaitCase{0, 120000, 120000}, // size unknown
             VerifyWaitCase{1e18, 120000, 2147483647},                               // no overflow
         }) {
        // The wait is size divided by pace, plus the margin, then raised to the stall limit if it
        // is lower and capped at the largest int. For 3e9 bytes that is 100 s + 60 s = 160000 ms;
        // for 1.1e9 bytes about 97 s, which the limit of 120 s replaces.
        EXPECT_EQ(VerifyWaitLimitMs(c.modelBytes, c.stallLimitMs, pace, margin), c.expectedMs)
            << c.modelBytes;
    }
}

TEST(DownloadResponseCallbackTest, WithoutListenerNothingBreaks) {
    DownloadResponseCallback callback(nullptr, L"m");
    const std::string line = "{\"completed\":1,\"total\":2}\n";
    callback.OnData(line.data(), static_cast<int>(line.size()));
    // A null pointer with a length and a valid pointer with length 0 are both ignored, leaving
    // nothing pending.
    callback.OnData(nullptr, 5);
    callback.OnData(line.data(), 0);
    EXPECT_EQ(callback.PendingBytes(), 0u);
}

// ---- catalogue look-ups

class CatalogueTest : public ::testing::Test {
protected:
    // Gives the test a home folder of its own, and with it a models folder that starts without
    // markers.
    testenv::IsolatedUser user_;
    ModelDownloadEx models_{TestCatalogue()};
};

TEST_F(CatalogueTest, LookUpsAreExactAndFirstWins) {
    EXPECT_TRUE(models_.Contains(L"deepseek-r1:7b"));
    EXPECT_FALSE(models_.Contains(L"DeepSeek-R1:7b"));
    EXPECT_FALSE(models_.Contains(L""));
    ModelEntry entry;
    // Both entries stay in the list of five; the look-up returns the one that comes first.
    ASSERT_TRUE(models_.Find(L"Dup", entry));
    EXPECT_EQ(entry.local, L"first");
    EXPECT_FALSE(models_.Find(L"dup", entry));
    EXPECT_EQ(models_.Entries().size(), 5u);
    EXPECT_EQ(models_.Entries()[0].name, cf::Utf8ToWide(kFirstModel));
}

TEST_F(CatalogueTest, PresenceFollowsTheMarkerFile) {
    // Presence is looked up on disk at each call, so the same object changes its answer once this
    // file appears.
    const fs::path marker = fs::path(GetOllamaModelsDir()) / kFirstMarker;
    EXPECT_FALSE(models_.IsPresent(cf::Utf8ToWide(kFirstModel)));
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "{}";
    EXPECT_TRUE(models_.IsPresent(cf::Utf8ToWide(kFirstModel)));
    // A folder in the marker's place does not count.
    fs::create_directories(fs::path(GetOllamaModelsDir()) /
                           "manifests/registry.ollama.ai/library/deepseek-r1/7b");
    EXPECT_FALSE(models_.IsPresent(L"deepseek-r1:7b"));
    // An empty marker never counts, and names outside the catalogue neither.
    EXPECT_FALSE(models_.IsPresent(L"no-marker"));
    EXPECT_FALSE(models_.IsPresent(L"unknown"));
}

TEST_F(CatalogueTest, ConstructedFromTheDataFolder) {
    testpeers::ProgramFolder program;
    // Built without a list, the object loads the catalogue from the program folder's data.
    ModelDownloadEx shipped;
    ASSERT_FALSE(shipped.Entries().empty());
    EXPECT_EQ(shipped.Entries()[0].name, cf::Utf8ToWide(kFirstModel));
    EXPECT_EQ(shipped.Entries()[0].local, cf::Utf8ToWide(kFirstMarker));
}

TEST_F(CatalogueTest, PullRefusesWithoutRequest) {
    Recorder recorder;
    EXPECT_FALSE(models_.Pull(L"", &recorder));
    EXPECT_FALSE(models_.Pull(L"unknown", &recorder));
    // The model server is not installed.
    EXPECT_FALSE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder));
    // Each refusal came before the first report, and none of them left the object marked as busy.
    EXPECT_TRUE(recorder.Reports().empty());
    EXPECT_TRUE(models_.IsIdle());
}

// ---- pulls against the model server emulator

// A user with the model server installed in the install folder, whose model store is the
// emulator's, and the emulator on a free port.
class PullTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers_.ok()) << peers_.error();
        install_ = user_.home() / "VoroDSAi";
        const fs::path ollama = install_ / "Ollama";
        fs::create_directories(ollama);
        // The emulated programs have to run from inside the install folder, because the code under
        // test finds and checks them by their path there.
        for (const char* name : {"ollama", "ollama-app"})
            fs::copy_file(fs::path(PELORIN_PEERS_BIN_DIR) / name, ollama / name);
        // The link makes the marker files the emulator writes visible to IsPresent, which looks
        // below the install folder.
        fs::create_directory_symlink(peers_.modelsDir(), install_ / "ollama_models");
        ASSERT_TRUE(IsOllamaInstalled());
        // Empties the request log, so that the counts in a test start at zero.
        ASSERT_TRUE(peers_.ModelControl(R"({"clear_log": true})"));
    }
    // The tray program a pull starts is a process of its own and would outlive the test, so
    // whatever runs from the install folder is ended here.
    void TearDown() override { testpeers::KillProcessesUnder(install_); }

    int PullRequests() {
        int count = 0;
        // The log can hold other requests, such as a DELETE, so only those to the pull path are
        // counted.
        for (const auto& request : peers_.ModelRequests())
            count += request.path == "/api/pull" ? 1 : 0;
        return count;
    }
    int TrayStarts(int expected) { return testpeers::LoggedLines(trayLog_, expected); }
    std::future<bool> PullAsync(const std::string& name) {
        // The async policy forces a real second thread; a deferred call would not start before
        // get() and the timed waits would not work. The name is captured by value, because the
        // caller's string may be gone by then.
        return std::async(std::launch::async,
                          [this, name] { return models_.Pull(cf::Utf8ToWide(name), &recorder_); });
    }

    testenv::IsolatedUser user_;
    testpeers::Peers peers_;
    // The order of these members matters: this one takes the address of peers_, and the log path
    // below needs user_.
    testpeers::ProgramFolder program_{&peers_};
    fs::path trayLog_ = user_.root() / "tray.log";
    // Tells the emulated tray program where to log its starts. Processes inherit the environment,
    // so this must be set before a pull starts one.
    testenv::ScopedEnv trayLogEnv_{"PELORIN_FAKE_OLLAMA_APP_LOG", trayLog_.string()};
    fs::path install_;
    Recorder recorder_;
    ModelDownloadEx models_{TestCatalogue()};
};

TEST_F(PullTest, PullsAndReportsTheServersFigures) {
    ASSERT_TRUE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_TRUE(models_.IsPresent(cf::Utf8ToWide(kFirstModel)));
    EXPECT_TRUE(models_.IsIdle());

    const auto reports = recorder_.Reports();
    // The opening report of 0 of 0 and at least one with figures from the server.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].completed, 0);
    EXPECT_EQ(reports[0].total, 0);
    for (const auto& report : reports) {
        EXPECT_EQ(report.name, cf::Utf8ToWide(kFirstModel));
        EXPECT_LE(report.completed, report.total);
    }
    EXPECT_GT(reports.back().total, 0);
    // The last report shows the download complete, so a progress display ends full.
    EXPECT_EQ(reports.back().completed, reports.back().total);
    EXPECT_TRUE(recorder_.Retries().empty());

    const auto requests = peers_.ModelRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/pull");
    EXPECT_EQ(requests[0].body, R"({"name":"deepseek-r1:1.5b","stream":true})");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Mozilla/4.0");
    // The tray program was not running, so the pull started it.
    EXPECT_EQ(TrayStarts(1), 1);
    EXPECT_TRUE(IsProcessRunning(GetOllamaAppExePath()));
}

TEST_F(PullTest, DiskWithoutRoomFailsThePullBeforeTheServerIsAsked) {
    std::vector<ModelEntry> catalogue = TestCatalogue();
    catalogue[0].size = L"1.1GB"; // needs 1.1 GB and the margin
    ModelDownloadEx models(catalogue);
    std::wstring asked;
    std::uint64_t free = 1024ull * 1024 * 1024;
    ScopedFreeSpaceSource source([&](const std::wstring& path) {
        // Keeps the path, to show below that the space is measured where the models are stored,
        // not somewhere else.
        asked = path;
        return std::optional<std::uint64_t>(free);
    });
    EXPECT_FALSE(models.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_EQ(asked, GetOllamaModelsDir());
    const std::optional<DiskShortage> shortage = models.SpaceShortage();
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->free, free);
    // 1 GiB is free, while the model alone takes 1.1 GiB before the space factor is applied.
    EXPECT_GE(shortage->needed, 1.1 * 1024 * 1024 * 1024 * ModelDownloadEx::kPullSpaceFactor);
    EXPECT_EQ(PullRequests(), 0);
    EXPECT_TRUE(recorder_.Reports().empty());
    EXPECT_TRUE(models.IsIdle());

    // With room the same object pulls, and the reason is gone.
    free = 100ull * 1024 * 1024 * 1024;
    // The source reads "free" by reference, so the larger figure applies at once. The successful
    // pull also clears the shortage kept from the failed one.
    EXPECT_TRUE(models.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_FALSE(models.SpaceShortage());
}

TEST_F(PullTest, PresentModelNeedsNoRequestAndNoReport) {
    ASSERT_TRUE(models_.Pull(cf::Utf8ToWide(kFirstModel), nullptr));
    // The first pull put the marker in place; clearing the log leaves only requests of the second
    // pull to be counted.
    ASSERT_TRUE(peers_.ModelControl(R"({"clear_log": true})"));
    EXPECT_TRUE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_EQ(PullRequests(), 0);
    EXPECT_TRUE(recorder_.Reports().empty());
}

TEST_F(PullTest, ByteSizedChunksGiveTheSameFigures) {
    ASSERT_TRUE(models_.Pull(cf::Utf8ToWide(kFirstModel), nullptr));
    Recorder whole;
    ModelDownloadEx other(
        {Entry(L"deepseek-r1:7b", L"manifests/registry.ollama.ai/library/deepseek-r1/7b"),
         Entry(L"deepseek-r1:8b", L"manifests/registry.ollama.ai/library/deepseek-r1/8b")});
    // Two different models are pulled, because a model already present would be skipped without
    // reports.
    ASSERT_TRUE(other.Pull(L"deepseek-r1:7b", &whole));
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "split"})"));
    Recorder split;
    ASSERT_TRUE(other.Pull(L"deepseek-r1:8b", &split));
    const auto a = whole.Reports();
    const auto b = split.Reports();
    ASSERT_EQ(a.size(), b.size());
    // More than the opening report must have come, or equal counts would prove nothing.
    ASSERT_GT(b.size(), 1u);
}

TEST_F(PullTest, ErrorLineFailsTheAttemptAndTheRetrySucceeds) {
    // Only the first request gets the error, so the second attempt succeeds.
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "error", "times": 1})"));
    EXPECT_TRUE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    // The number counts retries, not attempts: 1 is announced before the second attempt.
    EXPECT_EQ(recorder_.Retries(), std::vector<int>{1});
    EXPECT_EQ(PullRequests(), 2);
    // One start by the first attempt, one by the restart before the second.
    EXPECT_EQ(TrayStarts(2), 2);
}

TEST_F(PullTest, ServerErrorsGiveThreeRequestsOneRestartAndFalse) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "http500"})"));
    EXPECT_FALSE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_EQ(PullRequests(), 3);
    EXPECT_EQ(recorder_.Retries(), (std::vector<int>{1, 2}));
    // Three attempts but two starts: the first attempt starts the tray program and one restart
    // follows, with none before the third attempt.
    EXPECT_EQ(TrayStarts(2), 2);
    EXPECT_TRUE(models_.IsIdle());
}

TEST_F(PullTest, StatusWithoutMarkerIsAFailedAttempt) {
    // The marker file decides about success, so a reply that leaves none behind uses up all three
    // attempts.
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "nomarker"})"));
    EXPECT_FALSE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_EQ(PullRequests(), 3);
}

// A port nobody listens on: every request is refused.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so the system picks a free one at bind, and
    // getsockname reads it back. The socket never listens and is closed before the number is
    // returned.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(PullTest, RefusedConnectionsRetryRestartThenPollAndGiveUp) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
    testenv::ScopedEnv server("PELORIN_MODEL_SERVER", closed);
    testenv::ScopedEnv host("OLLAMA_HOST", closed.substr(7));
    // In this mode starting the tray program brings up no server, so the restart does not cure the
    // refusals.
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMA_APP_MODE", "noserver");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_EQ(recorder_.Retries(), (std::vector<int>{1, 2}));
    EXPECT_EQ(TrayStarts(2), 2); // the first attempt's start and the one restart
    // After the third failure the marker file is looked for about five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PullTest, CancelDuringPollingEndsItAtTheNextLook) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
    testenv::ScopedEnv server("PELORIN_MODEL_SERVER", closed);
    testenv::ScopedEnv host("OLLAMA_HOST", closed.substr(7));
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMA_APP_MODE", "noserver");
    auto pull = PullAsync(kFirstModel);
    // The second retry is announced before the third and last attempt, after which the polling for
    // the marker begins.
    ASSERT_TRUE(recorder_.WaitUntil([](auto&, auto& retries) { return retries.size() == 2; }));
    std::this_thread::sleep_for(500ms); // the third attempt is refused at once; polling runs
    models_.Cancel();
    // Were the polling to go on, it would find this marker and succeed.
    const fs::path marker = fs::path(GetOllamaModelsDir()) / kFirstMarker;
    fs::create_directories(marker.parent_path());
    // Written after the cancel on purpose; an earlier marker could let the polling succeed first.
    std::ofstream(marker) << "{}";
    ASSERT_EQ(pull.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pull.get());
}

TEST_F(PullTest, CancelAbortsAStalledRequestWithoutRetry) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "stall"})"));
    auto pull = PullAsync(kFirstModel);
    // The second report carries figures from the server, so the request is known to be under way
    // when it is cancelled.
    ASSERT_TRUE(recorder_.WaitUntil([](auto& reports, auto&) { return reports.size() >= 2; }));
    EXPECT_FALSE(models_.IsIdle());
    models_.Cancel();
    ASSERT_EQ(pull.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pull.get());
    // A cancel is not treated as a failed attempt, so no retry follows.
    EXPECT_TRUE(recorder_.Retries().empty());
    EXPECT_EQ(PullRequests(), 1);
    EXPECT_TRUE(models_.IsCancelled());
}

// Whoever asked for a removal may be closing: a cancel aborts a removal the server never answers.
TEST_F(PullTest, CancelAbortsARemovalTheServerDoesNotAnswer) {
    const fs::path marker = install_ / "ollama_models" / kFirstMarker;
    fs::create_directories(marker.parent_path());
    // Makes the model present without a pull, so that there is something to remove.
    std::ofstream(marker) << "{}";
    ASSERT_TRUE(peers_.ModelControl(R"({"delete_mode": "hang"})"));
    auto removal = std::async(std::launch::async,
                              [this] { return models_.Remove(cf::Utf8ToWide(kFirstModel)); });
    // A removal reports nothing to a recorder, so the emulator's log is what shows that the
    // request has arrived.
    auto asked = [this] {
        for (const auto& request : peers_.ModelRequests())
            if (request.method == "DELETE")
                return true;
        return false;
    };
    // 600 looks 50 ms apart bound the wait at about 30 seconds.
    for (int look = 0; look < 600 && !asked(); ++look)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(asked());
    models_.Cancel();
    // Far below the removal's own time limit: only the cancel can end it this soon.
    ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(removal.get());
    // The server never carried out the removal, so the model must still be there.
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(PullTest, SecondPullOfTheSameObjectIsRefusedWhileOneRuns) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "stall"})"));
    auto pull = PullAsync(kFirstModel);
    ASSERT_TRUE(recorder_.WaitUntil([](auto& reports, auto&) { return reports.size() >= 2; }));
    Recorder other;
    // A different model is asked for, which shows that the object takes one pull at a time,
    // whatever the name.
    EXPECT_FALSE(models_.Pull(L"deepseek-r1:7b", &other));
    EXPECT_TRUE(other.Reports().empty());
    models_.Cancel();
    ASSERT_EQ(pull.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pull.get());
    // A new pull clears the cancel.
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "success"})"));
    EXPECT_TRUE(models_.Pull(L"deepseek-r1:7b", nullptr));
}

TEST_F(PullTest, TwoObjectsPullAtTheSameTime) {
    // The busy state belongs to the object, so a second object can pull while the first is at
    // work.
    ModelDownloadEx other(TestCatalogue());
    auto first = PullAsync(kFirstModel);
    EXPECT_TRUE(other.Pull(L"deepseek-r1:7b", nullptr));
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(first.get());
}

TEST_F(PullTest, APullKeepsDeploymentsOutOfTheFolderButNotOtherPulls) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "stall"})"));
    auto pull = PullAsync(kFirstModel);
    ASSERT_TRUE(recorder_.WaitUntil([](auto& reports, auto&) { return reports.size() >= 2; }));

    DeploymentLock deployment;
    EXPECT_FALSE(deployment.Acquire(GetInstallDir()));
    EXPECT_TRUE(deployment.Busy());
    // The reason names the process that holds the folder. The pull runs on a thread of this test,
    // so that is its own id.
    EXPECT_NE(deployment.Reason().find(L"(process " + std::to_wstring(::getpid()) + L")"),
              std::wstring::npos);
    DeploymentLock otherPull;
    // Pulls share the folder among themselves and shut out deployments only.
    EXPECT_TRUE(otherPull.Acquire(GetInstallDir(), DeploymentLock::Use::Pull));
    EXPECT_FALSE(otherPull.Busy());

    models_.Cancel();
    ASSERT_EQ(pull.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pull.get());
    // Assigning an empty lock gives up the second pull's hold; the deployment needs both holds
    // gone.
    otherPull = DeploymentLock();
    EXPECT_TRUE(deployment.Acquire(GetInstallDir())); // free again once the pulls ended
}

// The server re-hashes what it fetched and says nothing meanwhile, for longer than a download may
// stall: the attempt waits it out, with no retry and no restart.
TEST_F(PullTest, SilenceWhileTheServerChecksTheModelIsWaitedOut) {
    ASSERT_TRUE(peers_.ModelControl(
        R"({"mode": "verifyslow", "verify_delay": 2.5, "layers": [2000000, 100]})"));
    models_.SetStallLimitMs(1000);
    // 2000100 bytes at 1e6 a second plus the margin of 2000 ms give about 4 s. The silence of 2.5
    // s lies between the stall limit of 1 s and that bound.
    models_.SetVerifyPace(1e6, 2000); // the 2 MB model gets 4 s
    EXPECT_TRUE(models_.Pull(cf::Utf8ToWide(kFirstModel), &recorder_));
    EXPECT_EQ(models_.StalledAttempts(), 0);
    EXPECT_TRUE(recorder_.Retries().empty());
    EXPECT_EQ(PullRequests(), 1);
    EXPECT_EQ(TrayStarts(1), 1);
}

// A check that never ends is still given up, at its own bound, and the pull fails.
TEST_F(PullTest, CheckThatNeverEndsIsGivenUp) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "verifyhang", "layers": [200000, 100]})"));
    models_.SetStallLimitMs(300);
    models_.SetVerifyPace(1e6, 300); // 0.5 s
    auto pull = PullAsync(kFirstModel);
    ASSERT_EQ(pull.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(pull.get());
    EXPECT_EQ(models_.StalledAttempts(), ModelDownloadEx::kAttempts);
    // 200100 bytes at 1e6 a second are 200.1 ms, rounded up to 201; with the margin of 300 that
    // makes 501, which is above the stall limit of 300.
    EXPECT_EQ(models_.GivenUpAfterMs(), 501);
    EXPECT_EQ(recorder_.Retries(), (std::vector<int>{1, 2}));
    EXPECT_EQ(PullRequests(), ModelDownloadEx::kAttempts);
}

TEST_F(PullTest, RestartModelServerStartsTheTrayProgramAgain) {
    ASSERT_TRUE(RestartModelServer());
    EXPECT_TRUE(IsProcessRunning(GetOllamaAppExePath()));
    // This time a tray program is already running and has to be ended before the new one starts.
    ASSERT_TRUE(RestartModelServer());
    EXPECT_TRUE(IsProcessRunning(GetOllamaAppExePath()));
    EXPECT_EQ(TrayStarts(2), 2);
    // The log shows two starts, yet one process is left, so the restart did not simply add
    // another.
    EXPECT_EQ(platform::FindProcessesByPath(GetOllamaAppExePath()).size(), 1u);
}

} // namespace
