/*
 * Downloads files from a local test server through BatchDownload and checks the results from three
 * sides: the files on disk, the progress reports and the server's request log. A test publishes
 * content, may give a path a misbehaviour such as a slow rate or a dropped connection, adds items
 * and calls Run. Run first sizes the items, then asks an optional space check, then transfers into
 * a ".tmp" file that takes the final name when complete. Recorder collects the reports under a
 * lock, because in the cancel tests Run works on a second thread while the test waits.
 */
#include "engine/batch_download.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "support/utf.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// One progress call: bytes done and bytes expected for the whole batch.
struct Report {
    double done;
    double total;
    // Exact comparison of doubles is fine here, as byte counts of this size are whole numbers a
    // double holds exactly.
    bool operator==(const Report&) const = default;
};

// Lets GoogleTest print readable figures when a comparison of reports fails.
std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "(" << r.done << ", " << r.total << ")";
}

// Stores the reports and wakes a waiting test. The hook runs on the thread that delivers the
// report.
class Recorder : public BatchDownloadCallback {
public:
    // Read without the lock, so it has to be set before Run starts.
    std::function<void(const Report&)> hook;

    int OnDownloadProgress(double done, double total) override {
        {
            // Held just for the push. The mutex is not recursive, so a hook that caused another
            // report or called reports() under this lock would block itself.
            std::lock_guard<std::mutex> hold(lock_);
            reports_.push_back({done, total});
        }
        changed_.notify_all();
        if (hook)
            hook({done, total});
        return 0;
    }
    // Hands out a copy, so the caller can walk through it without holding the lock.
    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    // Blocks until a report with bytes arrived (or the limit passed).
    bool WaitForBytes(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(lock_);
        // The condition searches the whole list, so a report that came before the wait began is
        // not missed. The opening (0, 0) does not satisfy it. The result is false if the limit
        // passes first.
        return changed_.wait_for(hold, limit, [&] {
            return std::any_of(reports_.begin(), reports_.end(),
                               [](const Report& r) { return r.done > 0; });
        });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// Repeats thirteen consecutive characters: seed 'a' gives "abcdefghijklm" over and over. Different
// seeds give different files. A tail joined at the wrong offset is noticed unless it is off by a
// multiple of 13.
std::string Pattern(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i % 13);
    return text;
}

class BatchDownloadTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(peers.ok()) << peers.error(); }

    // The "package" folder does not exist at first. For an empty name the path ends in a
    // separator, so Target("").parent_path() is the package folder itself; tests use that to
    // create it.
    fs::path Target(const std::string& name) const { return out.path() / "package" / name; }
    // A missing file gives a marker text, so a comparison fails visibly instead of looking like an
    // empty file.
    std::string Contents(const fs::path& path) const {
        return testpeers::ReadWholeFile(path).value_or("<missing>");
    }
    void Add(BatchDownload& batch, const std::string& remote, const std::string& name) const {
        batch.AddItem(peers.Url(remote), Target(name).wstring());
    }
    // Counts transfers alone. The header-only requests used for sizing are logged too, but with
    // another method, so a path can have been sized and still give 0 here.
    size_t Gets(const std::string& path) const {
        const auto log = peers.Requests();
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) {
            return r.method == "GET" && r.path == path;
        }));
    }
    // Counts requests of whatever method; 0 means the server was not even asked for the size.
    size_t AnyRequests(const std::string& path) const {
        const auto log = peers.Requests();
        return static_cast<size_t>(
            std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.path == path; }));
    }

    testenv::IsolatedUser user;
    // Declared before the program folder, which takes its address, and therefore destroyed after
    // it.
    testpeers::Peers peers;
    testpeers::ProgramFolder program{&peers};
    testenv::TempDir out;
};

TEST_F(BatchDownloadTest, CombinedFigureRisesToTheWholeBatch) {
    ASSERT_TRUE(peers.Publish("/pkg/a.run", Pattern(100, 'a')));
    ASSERT_TRUE(peers.Publish("/pkg/b.run", Pattern(50, 'b')));
    BatchDownload batch;
    Add(batch, "/pkg/a.run", "a.run");
    Add(batch, "/pkg/b.run", "b.run");
    Recorder recorder;

    ASSERT_TRUE(batch.Run(&recorder));

    const auto reports = recorder.reports();
    ASSERT_GE(reports.size(), 3u);
    // The opening report comes before the sizes are known, so its total is 0. Later loops start at
    // index 1 for that reason.
    EXPECT_EQ(reports.front(), (Report{0, 0}));
    EXPECT_EQ(reports.back(), (Report{150, 150}));
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i].done, 0) << i;
        EXPECT_EQ(reports[i].total, 150) << i;
        EXPECT_GE(reports[i].done, reports[i - 1].done) << i;
    }
    // The end of the first item must appear as 100 of 150, showing that the second item is added
    // on top and does not start again from 0.
    EXPECT_TRUE(std::count(reports.begin(), reports.end(), Report{100, 150}));
    EXPECT_EQ(Contents(Target("a.run")), Pattern(100, 'a'));
    EXPECT_EQ(Contents(Target("b.run")), Pattern(50, 'b'));
    EXPECT_FALSE(fs::exists(Target("a.run.tmp")));
    EXPECT_FALSE(fs::exists(Target("b.run.tmp")));
}

TEST_F(BatchDownloadTest, EmptyBatchSucceedsWithoutReports) {
    BatchDownload batch;
    Recorder recorder;
    EXPECT_TRUE(batch.Run(&recorder));
    EXPECT_TRUE(recorder.reports().empty());
}

TEST_F(BatchDownloadTest, CancelDuringTheFirstItemStopsTheBatch) {
    // At the throttled rate 400 KiB takes long enough for the cancel to arrive while the body is
    // still coming.
    ASSERT_TRUE(peers.Publish("/pkg/slow.run", Pattern(400 * 1024, 's')));
    ASSERT_TRUE(peers.Publish("/pkg/next.run", Pattern(50, 'n')));
    ASSERT_TRUE(peers.SetBehaviour("/pkg/slow.run", R"({"rate": 20000})"));
    fs::create_directories(Target("").parent_path());
    { std::ofstream(Target("slow.run")) << "previous copy"; }

    BatchDownload batch;
    Add(batch, "/pkg/slow.run", "slow.run");
    Add(batch, "/pkg/next.run", "next.run");
    Recorder recorder;
    // Starts as true, so the false expected later must come from Run.
    bool result = true;
    std::thread worker([&] { result = batch.Run(&recorder); });
    // Waits for real bytes, so the cancel hits the transfer and not the sizing before it.
    ASSERT_TRUE(recorder.WaitForBytes(std::chrono::seconds(30)));
    batch.Cancel();
    // Joining makes the worker's write to result visible here and guarantees that Run has finished
    // with the files.
    worker.join();

    EXPECT_FALSE(result);
    EXPECT_FALSE(fs::exists(Target("slow.run"))); // the final file goes with a failed item
    EXPECT_TRUE(fs::exists(Target("slow.run.tmp")));
    EXPECT_FALSE(fs::exists(Target("next.run")));
    // Gets is used because the second item may well have been sized before the cancel.
    EXPECT_EQ(Gets("/pkg/next.run"), 0u);
    EXPECT_LT(fs::file_size(Target("slow.run.tmp")), 400u * 1024);

    // The list was emptied: running again has nothing to do.
    Recorder again;
    EXPECT_TRUE(batch.Run(&again));
    EXPECT_TRUE(again.reports().empty());
}

TEST_F(BatchDownloadTest, CancelWhileSizingAServerThatDoesNotAnswer) {
    // The server takes the request and does not answer, which holds Run in the sizing step.
    ASSERT_TRUE(peers.SetBehaviour("/pkg/mute.run", R"({"hang": true})"));
    BatchDownload batch;
    Add(batch, "/pkg/mute.run", "mute.run");
    Recorder recorder;
    bool result = true;
    std::thread worker([&] { result = batch.Run(&recorder); });
    // The header-only request is under way once the server has logged it.
    for (int i = 0; i < 300 && AnyRequests("/pkg/mute.run") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reached after 300 waits of 50 ms, about 15 seconds, at the latest, even if no request was
    // logged.
    batch.Cancel();
    worker.join(); // would take the item's hour-long time-out without the cancel
    EXPECT_FALSE(result);
    // Cancelled during sizing, the run gets no further than its opening report.
    EXPECT_EQ(recorder.reports(), std::vector<Report>{(Report{0, 0})});
}

TEST_F(BatchDownloadTest, ExistingFileIsReplacedOnlyOnceTheNewCopyIsComplete) {
    const std::string fresh = Pattern(200 * 1024, 'f');
    ASSERT_TRUE(peers.Publish("/pkg/setup.run", fresh));
    ASSERT_TRUE(peers.SetBehaviour("/pkg/setup.run", R"({"rate": 400000})"));
    fs::create_directories(Target("").parent_path());
    { std::ofstream(Target("setup.run")) << "old installer"; }

    BatchDownload batch;
    Add(batch, "/pkg/setup.run", "setup.run");
    Recorder recorder;
    std::vector<std::string> seenDuringTransfer;
    recorder.hook = [&](const Report& r) {
        // Looks at the final name strictly between the first byte and the last, when it must still
        // hold the old copy. A report with the full size is left out, since the replacement may
        // follow it.
        if (r.done > 0 && r.done < fresh.size())
            seenDuringTransfer.push_back(Contents(Target("setup.run")));
    };
    ASSERT_TRUE(batch.Run(&recorder));

    // Without a sample the loop below would pass without having checked anything.
    ASSERT_FALSE(seenDuringTransfer.empty());
    for (const std::string& seen : seenDuringTransfer)
        EXPECT_EQ(seen, "old installer");
    EXPECT_EQ(Contents(Target("setup.run")), fresh);
}

TEST_F(BatchDownloadTest, StaleTemporaryFileIsDeletedBeforeTheTransfer) {
    ASSERT_TRUE(peers.Publish("/pkg/app.run", Pattern(1000, 'x')));
    fs::create_directories(Target("").parent_path());
    { std::ofstream(Target("app.run.tmp")) << std::string(5000, '?'); }
    // A second name for the stale file shows whether it was deleted or written over in place.
    fs::create_hard_link(Target("app.run.tmp"), out.path() / "stale-link");

    BatchDownload batch;
    Add(batch, "/pkg/app.run", "app.run");
    Recorder recorder;
    ASSERT_TRUE(batch.Run(&recorder));

    EXPECT_EQ(Contents(Target("app.run")), Pattern(1000, 'x'));
    // The second name still reaches the 5000 old bytes, so the temporary file was unlinked and a
    // new one made. Writing over it in place would have changed this content as well.
    EXPECT_EQ(Contents(out.path() / "stale-link"), std::string(5000, '?'));
    // The link count falls from 2 to 1 once the ".tmp" name is gone.
    EXPECT_EQ(fs::hard_link_count(out.path() / "stale-link"), 1u);
}

TEST_F(BatchDownloadTest, MissingFoldersAreCreated) {
    ASSERT_TRUE(peers.Publish("/pkg/deep.run", "deep"));
    BatchDownload batch;
    // Neither a, b nor c exists yet, so the download has to make three levels.
    const fs::path target = out.path() / "a" / "b" / "c" / "deep.run";
    batch.AddItem(peers.Url("/pkg/deep.run"), target.wstring());
    Recorder recorder;
    ASSERT_TRUE(batch.Run(&recorder));
    EXPECT_EQ(Contents(target), "deep");
}

TEST_F(BatchDownloadTest, ItemsAddedDuringARunAreIgnored) {
    ASSERT_TRUE(peers.Publish("/pkg/one.run", Pattern(100, 'o')));
    ASSERT_TRUE(peers.Publish("/pkg/late.run", Pattern(100, 'l')));
    BatchDownload batch;
    Add(batch, "/pkg/one.run", "one.run");
    Recorder recorder;
    // Starts as true, so the refusal has to come from the nested call.
    bool nestedRun = true;
    // Runs at each report, in the middle of the outer Run. It adds the late item again each time
    // and tries to start a nested run with the same recorder.
    recorder.hook = [&](const Report&) {
        Add(batch, "/pkg/late.run", "late.run");
        nestedRun = batch.Run(&recorder);
    };
    ASSERT_TRUE(batch.Run(&recorder));

    EXPECT_FALSE(nestedRun); // a second run while one is under way is refused
    EXPECT_FALSE(fs::exists(Target("late.run")));
    EXPECT_EQ(AnyRequests("/pkg/late.run"), 0u);
    // More than 100 would mean that bytes of the late item were counted.
    for (const Report& r : recorder.reports())
        EXPECT_LE(r.done, 100);
}

TEST_F(BatchDownloadTest, ItemWithoutAnnouncedLengthCountsAsMinusOne) {
    ASSERT_TRUE(peers.Publish("/pkg/sized.run", Pattern(100, 's')));
    ASSERT_TRUE(peers.Publish("/pkg/unsized.run", Pattern(50, 'u')));
    ASSERT_TRUE(peers.SetBehaviour("/pkg/unsized.run", R"({"length": "chunked"})"));
    BatchDownload batch;
    Add(batch, "/pkg/sized.run", "sized.run");
    Add(batch, "/pkg/unsized.run", "unsized.run");
    Recorder recorder;

    ASSERT_TRUE(batch.Run(&recorder));

    const auto reports = recorder.reports();
    ASSERT_GE(reports.size(), 2u);
    for (size_t i = 1; i < reports.size(); ++i) {
        // The unsized item enters the sum as -1: 100 - 1 = 99. The bytes done can reach 100, so
        // the figure may end just above its total.
        EXPECT_EQ(reports[i].total, 99) << i;
        EXPECT_LE(reports[i].done, 100) << i;
    }
    EXPECT_EQ(Contents(Target("sized.run")), Pattern(100, 's'));
    EXPECT_EQ(Contents(Target("unsized.run")), Pattern(50, 'u'));
}

TEST_F(BatchDownloadTest, ItemWithoutLengthDoesNotCountThePreviousItemAgain) {
    ASSERT_TRUE(peers.Publish("/pkg/first.run", Pattern(100, 'f')));
    ASSERT_TRUE(peers.Publish("/pkg/unsized.run", Pattern(50, 'u')));
    ASSERT_TRUE(peers.Publish("/pkg/last.run", Pattern(30, 'l')));
    ASSERT_TRUE(peers.SetBehaviour("/pkg/unsized.run", R"({"length": "chunked"})"));
    BatchDownload batch;
    Add(batch, "/pkg/first.run", "first.run");
    Add(batch, "/pkg/unsized.run", "unsized.run");
    Add(batch, "/pkg/last.run", "last.run");
    Recorder recorder;

    ASSERT_TRUE(batch.Run(&recorder));

    // The unsized item reports nothing; the figure goes on from what the others brought.
    const auto reports = recorder.reports();
    // The total is 100 - 1 + 30 = 129, while the sized items bring 100 + 30 = 130 bytes. Counting
    // the first item a second time in place of the unsized one would push the figure past 130.
    EXPECT_EQ(reports.back(), (Report{130, 129}));
    for (const Report& r : reports)
        EXPECT_LE(r.done, 130);
}

TEST_F(BatchDownloadTest, ErrorPageCountsInTheTotalAndFailsTheRun) {
    ASSERT_TRUE(peers.Publish("/pkg/good.run", Pattern(100, 'g')));
    double pageLength = 0;
    // The path was not published, yet the query succeeds and yields the length of the error page.
    // Sizing therefore does not reveal that the file is missing; the transfer has to.
    ASSERT_EQ(net::QueryContentLength(peers.Url("/pkg/absent.run"), pageLength, 30), 0);
    ASSERT_GT(pageLength, 0);

    BatchDownload batch;
    Add(batch, "/pkg/good.run", "good.run");
    Add(batch, "/pkg/absent.run", "absent.run");
    Recorder recorder;
    EXPECT_FALSE(batch.Run(&recorder));

    const auto reports = recorder.reports();
    ASSERT_GE(reports.size(), 2u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].total, 100 + pageLength) << i;
    // The failure of a later item leaves an earlier, completed file in place.
    EXPECT_EQ(Contents(Target("good.run")), Pattern(100, 'g'));
    EXPECT_FALSE(fs::exists(Target("absent.run")));
}

TEST_F(BatchDownloadTest, FailingItemStopsTheItemsAfterIt) {
    ASSERT_TRUE(peers.Publish("/pkg/after.run", Pattern(100, 'a')));
    BatchDownload batch;
    // This item's path was not published, so the run fails at the first of its two items.
    Add(batch, "/pkg/absent.run", "absent.run");
    Add(batch, "/pkg/after.run", "after.run");
    Recorder recorder;
    EXPECT_FALSE(batch.Run(&recorder));
    EXPECT_EQ(Gets("/pkg/after.run"), 0u);
    EXPECT_FALSE(fs::exists(Target("after.run")));
}

TEST_F(BatchDownloadTest, DroppedConnectionFailsTheItem) {
    ASSERT_TRUE(peers.Publish("/pkg/cut.run", Pattern(64 * 1024, 'c')));
    // The connection ends after 1000 of 65536 bytes, and the partial file must hold exactly those.
    ASSERT_TRUE(peers.SetBehaviour("/pkg/cut.run", R"({"drop_after": 1000})"));
    BatchDownload batch;
    Add(batch, "/pkg/cut.run", "cut.run");
    Recorder recorder;
    EXPECT_FALSE(batch.Run(&recorder));
    EXPECT_FALSE(fs::exists(Target("cut.run")));
    // The partial copy waits in the temporary file for the next attempt to continue it.
    EXPECT_EQ(fs::file_size(Target("cut.run.tmp")), 1000u);
}

TEST_F(BatchDownloadTest, BatchThatCannotBeSizedFailsBeforeAnyTransfer) {
    ASSERT_TRUE(peers.Publish("/pkg/u.run", Pattern(100, 'u')));
    ASSERT_TRUE(peers.SetBehaviour("/pkg/u.run", R"({"length": "chunked"})"));
    struct Case {
        const char* label;
        std::wstring url;
    };
    // Both cases leave the batch without a usable size: one server answers but gives no length,
    // the other address is a loopback port where no test server listens.
    const Case cases[] = {
        {"no length announced", peers.Url("/pkg/u.run")},
        {"server not reachable", L"http://127.0.0.1:1/pkg/u.run"},
    };
    for (const Case& c : cases) {
        BatchDownload batch;
        batch.AddItem(c.url, Target("u.run").wstring());
        Recorder recorder;
        EXPECT_FALSE(batch.Run(&recorder)) << c.label;
        EXPECT_EQ(recorder.reports(), std::vector<Report>{(Report{0, 0})}) << c.label;
        EXPECT_FALSE(fs::exists(Target("u.run"))) << c.label;
    }
    // Checked once after both cases. The sizing request does not count, as it is not a GET.
    EXPECT_EQ(Gets("/pkg/u.run"), 0u);
}

// ---- continued, complete and sized downloads

TEST_F(BatchDownloadTest, CutDownloadContinuesWhereItStopped) {
    const std::string body = Pattern(1024 * 1024, 'r');
    ASSERT_TRUE(peers.Publish("/pkg/big.run", body));
    // The body is 1048576 bytes long, so the cut after 900000 leaves 148576 for the second run.
    ASSERT_TRUE(peers.SetBehaviour("/pkg/big.run", R"({"drop_after": 900000, "times": 2})"));
    {
        BatchDownload batch;
        Add(batch, "/pkg/big.run", "big.run");
        Recorder recorder;
        ASSERT_FALSE(batch.Run(&recorder));
    }
    ASSERT_EQ(fs::file_size(Target("big.run.tmp")), 900000u);
    // Drops the first run's requests, so the count of GETs below belongs to the second run.
    ASSERT_TRUE(peers.ClearLog());

    BatchDownload batch;
    Add(batch, "/pkg/big.run", "big.run");
    Recorder recorder;
    ASSERT_TRUE(batch.Run(&recorder));
    EXPECT_EQ(Contents(Target("big.run")), body);
    EXPECT_FALSE(fs::exists(Target("big.run.tmp")));
    EXPECT_FALSE(fs::exists(Target("big.run.tmp.etag")));

    // One ranged request for the missing tail, valid only for the copy it continues.
    const auto log = peers.Requests();
    std::vector<testpeers::LoggedRequest> gets;
    std::copy_if(log.begin(), log.end(), std::back_inserter(gets),
                 [](const auto& r) { return r.method == "GET"; });
    ASSERT_EQ(gets.size(), 1u);
    // The open-ended range starts at the size of the temporary file, since byte offsets count from
    // 0 and 900000 is the first one missing.
    EXPECT_EQ(gets[0].headers.at("range"), "bytes=900000-");
    // A strong ETag starts with a quote and a weak one with W/. If-Range needs a strong one; when
    // it no longer matches, the server sends the whole file instead of a tail that would not fit.
    EXPECT_EQ(gets[0].headers.at("if-range").front(), '"');
    // The combined figure continues from the part already there.
    const auto reports = recorder.reports();
    ASSERT_GE(reports.size(), 2u);
    // The first report after the opening (0, 0) already includes the 900000 bytes on disk.
    EXPECT_GE(reports[1].done, 900000);
    EXPECT_EQ(reports.back(), (Report{double(body.size()), double(body.size())}));
}

TEST_F(BatchDownloadTest, CutDownloadStartsOverWhenItCannotContinue) {
    struct Case {
        const char* label;
        std::string second; // the server's copy at the second run
        std::string behaviour;
    };
    const std::string first = Pattern(300 * 1024, 'o');
    // In the first case the content differs at the same length, so size alone cannot reveal the
    // change. In the other two the content is the same and just the server's abilities differ.
    const Case cases[] = {
        {"the file changed", Pattern(300 * 1024, 'p'), "{}"},
        {"the server stopped offering ranges", first, R"({"ranges": false})"},
        {"the server sends no ETag", first, R"({"etag": false})"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(peers.Publish("/pkg/re.run", first));
        ASSERT_TRUE(peers.SetBehaviour("/pkg/re.run", R"({"drop_after": 100000, "times": 2})"));
        {
            BatchDownload batch;
            Add(batch, "/pkg/re.run", "re.run");
            Recorder recorder;
            ASSERT_FALSE(batch.Run(&recorder)) << c.label;
        }
        // Removes the drop and the first run's log entries, so the range check below sees the
        // second run's requests alone.
        ASSERT_TRUE(peers.Control(R"({"clear": true, "clear_log": true})"));
        ASSERT_TRUE(peers.Publish("/pkg/re.run", c.second));
        ASSERT_TRUE(peers.SetBehaviour("/pkg/re.run", c.behaviour));

        BatchDownload batch;
        Add(batch, "/pkg/re.run", "re.run");
        Recorder recorder;
        ASSERT_TRUE(batch.Run(&recorder)) << c.label;
        EXPECT_EQ(Contents(Target("re.run")), c.second) << c.label;
        // Not even a conditional range may be sent: in these cases the client must give up the
        // partial copy before it asks for the body.
        for (const auto& request : peers.Requests())
            EXPECT_EQ(request.headers.count("range"), 0u) << c.label;
        // Clears the finished file, so the next case does not begin with the result of this one.
        fs::remove(Target("re.run"));
    }
}

TEST_F(BatchDownloadTest, ShortBodyIsAFailedDownloadNeverAnInstaller) {
    // Without a length on the download itself only the size learnt beforehand can tell.
    ASSERT_TRUE(peers.Publish("/pkg/short.run", Pattern(64 * 1024, 's')));
    BatchDownload batch;
    // Once sized (with a length), the body comes without one and is cut short.
    batch.SetSpaceCheck([&](double, double) {
        // The space check is called between sizing and transfer, which makes it the place to
        // change the server's behaviour. Its result must be true for the run to go on to the
        // transfer.
        return peers.SetBehaviour("/pkg/short.run", R"({"length": "close", "drop_after": 1000})");
    });
    Add(batch, "/pkg/short.run", "short.run");
    Recorder recorder;
    // With the length marked by closing the connection, 1000 bytes look like a finished body. The
    // 65536 bytes learnt while sizing expose it as short.
    EXPECT_FALSE(batch.Run(&recorder));
    EXPECT_FALSE(fs::exists(Target("short.run")));
}

TEST_F(BatchDownloadTest, SpaceCheckSeesWhatIsStillToFetchBeforeAnyByteIsWritten) {
    ASSERT_TRUE(peers.Publish("/pkg/a.run", Pattern(100000, 'a')));
    ASSERT_TRUE(peers.Publish("/pkg/b.run", Pattern(50000, 'b')));
    // The first run leaves 30000 of 100000 bytes in a.run.tmp, so the second has a partial copy to
    // take into account.
    ASSERT_TRUE(peers.SetBehaviour("/pkg/a.run", R"({"drop_after": 30000, "times": 2})"));
    {
        BatchDownload batch;
        Add(batch, "/pkg/a.run", "a.run");
        Recorder recorder;
        ASSERT_FALSE(batch.Run(&recorder));
    }
    ASSERT_TRUE(peers.ClearLog());

    std::vector<std::pair<double, double>> asked;
    BatchDownload batch;
    batch.SetSpaceCheck([&](double fetch, double whole) {
        asked.emplace_back(fetch, whole);
        // Refusing here must end the run before a transfer starts.
        return false;
    });
    Add(batch, "/pkg/a.run", "a.run");
    Add(batch, "/pkg/b.run", "b.run");
    Recorder recorder;
    EXPECT_FALSE(batch.Run(&recorder));
    // One question covers the whole batch, not one per item.
    ASSERT_EQ(asked.size(), 1u);
    // The first figure is what must still be fetched, 70000 + 50000 = 120000. The second is the
    // full size of both files, 150000, including the 30000 bytes already on disk.
    EXPECT_EQ(asked[0], std::make_pair(70000.0 + 50000.0, 150000.0));
    EXPECT_EQ(Gets("/pkg/a.run") + Gets("/pkg/b.run"), 0u);
    EXPECT_EQ(fs::file_size(Target("a.run.tmp")), 30000u); // kept for a later run
    EXPECT_FALSE(fs::exists(Target("b.run.tmp")));
}

} // namespace
