/*
 * Tests the download of the switch file against a local resource server, both as single
 * DownloadOnce calls and on the downloader thread. The fixture publishes bytes on the server, lets
 * KCloudCtrl fetch them and then compares four traces: the local copy, the ETag cache beside it,
 * the logged request and the listener's call count. Most download tests begin with DownloadA,
 * which leaves a known copy and a stored ETag to build on. The last test works on the cache file
 * alone, without a server.
 */
#include "cloud/cloud_ctrl.h"

#include "platform/clock.h"
#include "support/ini_wrapper.h"
#include "support/text.h"
#include "switch_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using namespace switchtest;
using namespace std::chrono_literals;

// The path that KCloudCtrl asks for. Publish and SetBehaviour must use the same one to affect its
// downloads.
constexpr char kRemote[] = "/client/pc-pelor/cloud-config/switch_config.dat";

class CountingListener final : public KCloudCtrlUpdateListener {
public:
    void OnCloudConfigUpdated() override { ++calls; }
    // Atomic because the downloader thread raises it in the thread tests while the test thread
    // reads it.
    std::atomic<int> calls{0};
};

// Escapes quotes and backslashes only, which is enough for ETags. An ETag carries its own quotes,
// so \"v1\" with its two quotes comes out with each of them behind a backslash and a further pair
// around the whole.
std::string JsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Searches the text of a logged JSON line rather than parsing it, so the name must be in the log's
// lower case and the single space after the colon matters.
bool HasHeader(const std::string& logLine, const std::string& name) {
    return logLine.find("\"" + name + "\": ") != std::string::npos;
}

// The closing quote is part of the searched text, so a value that merely begins with the expected
// one does not match.
bool HasHeader(const std::string& logLine, const std::string& name, const std::string& value) {
    return logLine.find("\"" + name + "\": " + JsonQuoted(value)) != std::string::npos;
}

// The order of the members matters: user comes first because the paths below are built from it,
// and ctrl comes last so that it is destroyed before the listener it was given.
class CloudCtrlDownload : public ::testing::Test {
protected:
    testenv::IsolatedUser user;
    ProgramFolder program;
    ResourcePeer peer;
    fs::path local = user.config() / "Pelorin" / "data" / "switch_config.dat";
    fs::path cache = user.config() / "Pelorin" / "data" / "http_etag.dat";
    // Downloads go to uniquely named files beside the copy; none may stay.
    bool NoTempLeft() const {
        // The iterator throws if the folder does not exist, so this relies on SetUp having created
        // it.
        for (const auto& entry : fs::directory_iterator(local.parent_path()))
            if (entry.path().filename().string().rfind("switch_config.dat_temp", 0) == 0)
                return false;
        return true;
    }
    CountingListener listener;
    KCloudCtrl ctrl;

    // Two valid switch files with different content, so a byte comparison tells which of them is
    // in place.
    const std::string fileA = PackSwitchFile(SwitchXml("report", R"(<switch name="a" on="0"/>)"));
    const std::string fileB = PackSwitchFile(SwitchXml("report", R"(<switch name="b" on="0"/>)"));

    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        fs::create_directories(local.parent_path());
        ASSERT_TRUE(ctrl.Configure(local.wstring(), &listener));
    }

    // The cache holds one section for each address, named by the address in lower case.
    std::wstring Section() const { return cf::ToLowerAscii(ctrl.Url()); }

    std::wstring CachedEtag() const {
        cf::ini::KIniWrapper ini;
        ini.Load(cache.wstring());
        return ini.GetString(Section(), L"etag");
    }

    // Makes an entry look older or newer by changing only its time. Loading the file first keeps
    // the stored ETag, which a newly made file would lose.
    void SetCachedTime(std::int64_t seconds) const {
        cf::ini::KIniWrapper ini;
        ASSERT_TRUE(ini.Load(cache.wstring()));
        ini.SetTime(Section(), static_cast<int>(seconds));
        ASSERT_TRUE(ini.Save(cache.wstring()));
    }

    std::string LastRequest() const {
        const auto lines = peer.LoggedRequests();
        return lines.empty() ? std::string() : lines.back();
    }

    // The first download, which every later step builds on: file A in place, its ETag stored.
    void DownloadA() {
        ASSERT_TRUE(peer.Publish(kRemote, fileA));
        ASSERT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced);
        ASSERT_EQ(ReadFile(local), fileA);
        ASSERT_FALSE(CachedEtag().empty());
        // Tests that start from here count listener calls from zero, without the one this download
        // caused.
        listener.calls = 0;
    }
};

TEST_F(CloudCtrlDownload, AskTheResourceServersSwitchFile) {
    EXPECT_EQ(ctrl.Url(), cf::Utf8ToWide(peer.base()) + L"/client/pc-pelor/cloud-config/"
                                                        L"switch_config.dat");
    // The cache takes the folder of the switch file and a fixed name; a bare file name has no
    // folder, and neither has the result.
    EXPECT_EQ(EtagCachePath(L"/a/b/switch_config.dat"), L"/a/b/http_etag.dat");
    EXPECT_EQ(EtagCachePath(L"switch_config.dat"), L"http_etag.dat");
}

// The reply is file B followed by 4 * 1024 * 1024 = 4,194,304 zero bytes, so it exceeds 4 MiB by
// the size of file B. Since file B itself is valid, only the length can make the attempt fail.
TEST_F(CloudCtrlDownload, OverlongReplyFailsAndKeepsTheCopy) {
    DownloadA();
    // No switch file is that large: a reply past the cap is refused as it arrives.
    ASSERT_TRUE(peer.Publish(kRemote, fileB + std::string(4 * 1024 * 1024, '\0')));
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Failed);
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_TRUE(NoTempLeft());
    EXPECT_EQ(listener.calls, 0);
}

TEST_F(CloudCtrlDownload, EtagRoundTrip) {
    // 200: the file and its ETag are stored, the listener is told.
    ASSERT_TRUE(peer.Publish(kRemote, fileA));
    // Taken before the download so that the stored time can be bounded from both sides without
    // knowing the exact second.
    const std::int64_t before = platform::NowUnixSeconds();
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced);
    EXPECT_FALSE(HasHeader(LastRequest(), "if-none-match"));
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_TRUE(NoTempLeft());
    EXPECT_EQ(listener.calls, 1);
    const std::wstring etagA = CachedEtag();
    ASSERT_FALSE(etagA.empty());
    {
        cf::ini::KIniWrapper ini;
        ASSERT_TRUE(ini.Load(cache.wstring()));
        EXPECT_GE(ini.GetTime(Section()), before);
        EXPECT_LE(ini.GetTime(Section()), platform::NowUnixSeconds());
    }

    // Unchanged on the server: a conditional request, 304, nothing touched.
    const auto cacheBytes = ReadFile(cache);
    // A 304 brings no new file and is reported as Failed, the same outcome as an error. The cache
    // bytes are compared whole, so even a refreshed time would be noticed.
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Failed);
    EXPECT_TRUE(HasHeader(LastRequest(), "if-none-match", cf::WideToUtf8(etagA)));
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_EQ(ReadFile(cache), cacheBytes);
    EXPECT_TRUE(NoTempLeft());
    EXPECT_EQ(listener.calls, 1);

    // A new file with a new ETag replaces the copy and the stored ETag.
    ASSERT_TRUE(peer.Publish(kRemote, fileB));
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced);
    // The request still carries the old ETag, because the stored one is replaced only once the new
    // file has been accepted.
    EXPECT_TRUE(HasHeader(LastRequest(), "if-none-match", cf::WideToUtf8(etagA)));
    EXPECT_EQ(ReadFile(local), fileB);
    EXPECT_NE(CachedEtag(), etagA);
    EXPECT_FALSE(CachedEtag().empty());
    EXPECT_EQ(listener.calls, 2);
}

TEST_F(CloudCtrlDownload, A200WithTheStoredEtagChangesNothing) {
    DownloadA();
    const std::string etag = cf::WideToUtf8(CachedEtag());
    const auto cacheBytes = ReadFile(cache);
    // A server that ignores the conditional request and sends other bytes under the same ETag.
    ASSERT_TRUE(peer.SetBehaviour(
        kRemote, "{\"etag\": false, \"headers\": {\"ETag\": " + JsonQuoted(etag) + "}}"));
    ASSERT_TRUE(peer.Publish(kRemote, fileB));
    // The comparison goes by ETag, not by content: file B was sent, yet it is dropped because its
    // tag equals the stored one.
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::SameEtag);
    EXPECT_TRUE(HasHeader(LastRequest(), "if-none-match", etag));
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_EQ(ReadFile(cache), cacheBytes);
    EXPECT_TRUE(NoTempLeft());
    EXPECT_EQ(listener.calls, 0);
}

struct AgeCase {
    // A negative age puts the stored time after the present.
    std::int64_t age; // seconds between the stored time and now
    bool sent;
};

class EtagAges : public CloudCtrlDownload, public ::testing::WithParamInterface<AgeCase> {};

// The limit is 86,400 seconds. An age of 86,000 leaves 400 seconds for the test to run before the
// tag would expire, while 86,405 is past the limit from the start and can only grow older.
TEST_P(EtagAges, OnlyAnEtagYoungerThanADayIsSent) {
    DownloadA();
    const std::string etag = cf::WideToUtf8(CachedEtag());
    SetCachedTime(platform::NowUnixSeconds() - GetParam().age);
    const CloudAttempt outcome = ctrl.DownloadOnce();
    if (GetParam().sent) {
        EXPECT_TRUE(HasHeader(LastRequest(), "if-none-match", etag));
        EXPECT_EQ(outcome, CloudAttempt::Failed); // 304
        EXPECT_EQ(listener.calls, 0);
    } else {
        // The whole file comes again and is stored with a fresh time.
        EXPECT_FALSE(HasHeader(LastRequest(), "if-none-match"));
        EXPECT_EQ(outcome, CloudAttempt::Replaced);
        // The server still has file A, so the tag is the same as before and only its time shows
        // that the entry was written again.
        EXPECT_EQ(CachedEtag(), cf::Utf8ToWide(etag));
        cf::ini::KIniWrapper ini;
        ASSERT_TRUE(ini.Load(cache.wstring()));
        // The aged entries lie at least 86,405 seconds back, so a time within the last minute can
        // only come from this download.
        EXPECT_GT(ini.GetTime(Section()), platform::NowUnixSeconds() - 60);
        EXPECT_EQ(listener.calls, 1);
    }
    EXPECT_EQ(ReadFile(local), fileA);
}

INSTANTIATE_TEST_SUITE_P(Ages, EtagAges,
                         ::testing::Values(AgeCase{0, true}, AgeCase{86'000, true},
                                           AgeCase{86'400 + 5, false}, AgeCase{10 * 86'400, false},
                                           AgeCase{-3600, true}), // stored "in the future"
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the minus sign becomes a word: -3600 is named
                             // future_3600.
                             const std::int64_t age = info.param.age;
                             return (age < 0 ? "future_" + std::to_string(-age)
                                             : "age_" + std::to_string(age));
                         });

TEST_F(CloudCtrlDownload, ACacheEntryWithoutTimeCountsAsOld) {
    DownloadA();
    // Starts from an empty ini instead of loading the cache, so the saved entry has the valid ETag
    // but no time.
    cf::ini::KIniWrapper ini;
    ini.SetString(Section(), L"etag", CachedEtag());
    ASSERT_TRUE(ini.Save(cache.wstring()));
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced);
    EXPECT_FALSE(HasHeader(LastRequest(), "if-none-match"));
}

// The parameter chooses how the copy is lost: true removes the file, false leaves it with no
// bytes.
class MissingCopies : public CloudCtrlDownload, public ::testing::WithParamInterface<bool> {};

// The stored ETag is still fresh here, so only the state of the copy can hold it back. Sending it
// would bring a 304 and leave the user without a file.
TEST_P(MissingCopies, AreDownloadedWithoutCondition) {
    DownloadA();
    if (GetParam()) {
        fs::remove(local);
    } else {
        ASSERT_TRUE(WriteFile(local, ""));
    }
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced);
    EXPECT_FALSE(HasHeader(LastRequest(), "if-none-match"));
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_EQ(listener.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Copies, MissingCopies, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "missing" : "empty"; });

TEST_F(CloudCtrlDownload, AGarbageEtagCacheMeansAnUnconditionalDownloadAndIsRewritten) {
    DownloadA();
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end.
    ASSERT_TRUE(WriteFile(cache, std::string("\xFF\xFE\0\x01garbage]]\n=\n[", 16)));
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced);
    EXPECT_FALSE(HasHeader(LastRequest(), "if-none-match"));
    EXPECT_EQ(ReadFile(local), fileA);
    const std::wstring etag = CachedEtag();
    EXPECT_FALSE(etag.empty());
    // The next request is conditional again.
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Failed);
    EXPECT_TRUE(HasHeader(LastRequest(), "if-none-match", cf::WideToUtf8(etag)));
}

TEST_F(CloudCtrlDownload, AnEtagCacheThatCannotBeWrittenStillLetsTheFileIn) {
    // A folder at the cache's path makes every write of the cache fail, while the switch file
    // beside it can still be replaced.
    fs::create_directories(cache); // a folder where the cache should be
    ASSERT_TRUE(peer.Publish(kRemote, fileA));
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced);
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_EQ(listener.calls, 1);
    // With no tag stored, the second attempt fetches the whole file again although nothing changed
    // on the server.
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Replaced); // never conditional
    EXPECT_FALSE(HasHeader(LastRequest(), "if-none-match"));
}

// One kind of bad reply and the outcome it must produce; what also becomes the test's name.
struct FailureCase {
    const char* what;
    std::string behaviour; // JSON, empty for none
    std::string published; // bytes published instead of file B, empty for B
    CloudAttempt outcome;
};

class FailedAttempts : public CloudCtrlDownload,
                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedAttempts, LeaveTheCopyAndTheCacheAlone) {
    DownloadA();
    const auto cacheBytes = ReadFile(cache);
    const FailureCase& c = GetParam();
    // File B is published by default because it differs from the copy: if the bad reply were
    // accepted after all, the comparison with file A would show it.
    ASSERT_TRUE(peer.Publish(kRemote, c.published.empty() ? fileB : c.published));
    if (!c.behaviour.empty()) {
        ASSERT_TRUE(peer.SetBehaviour(kRemote, c.behaviour));
    }
    EXPECT_EQ(ctrl.DownloadOnce(), c.outcome);
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_EQ(ReadFile(cache), cacheBytes);
    EXPECT_TRUE(NoTempLeft());
    EXPECT_EQ(listener.calls, 0);
}

// The outcomes separate three situations. Failed covers error statuses, a redirect and a broken
// transfer; EmptyBody is a reply without bytes; Unreadable is a reply that arrived but holds no
// switch file, whether the container is missing or what it contains is no XML.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailedAttempts,
    ::testing::Values(
        FailureCase{"not_found", R"({"status": 404, "body": "missing"})", "", CloudAttempt::Failed},
        FailureCase{"server_error", R"({"status": 500, "body": "oops"})", "", CloudAttempt::Failed},
        FailureCase{"redirect", R"({"redirect": "/elsewhere"})", "", CloudAttempt::Failed},
        FailureCase{"cut_short", R"({"drop_after": 10})", "", CloudAttempt::Failed},
        FailureCase{"empty_body", R"({"body": ""})", "", CloudAttempt::EmptyBody},
        FailureCase{"error_page", R"({"body": "<html>proxy error</html>"})", "",
                    CloudAttempt::Unreadable},
        FailureCase{"container_of_no_xml", "", PackSwitchFile("this is no xml"),
                    CloudAttempt::Unreadable}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CloudCtrlDownload, NoServerListeningLeavesEverythingAlone) {
    DownloadA();
    const auto cacheBytes = ReadFile(cache);
    testenv::ScopedEnv nowhere("PELORIN_RESOURCE_SERVER", "http://127.0.0.1:1");
    // Configured again because ctrl was set up with the test server's address; the changed
    // variable has to be read before the attempt.
    ASSERT_TRUE(ctrl.Configure(local.wstring(), &listener));
    EXPECT_EQ(ctrl.DownloadOnce(), CloudAttempt::Failed);
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_EQ(ReadFile(cache), cacheBytes);
    EXPECT_TRUE(NoTempLeft());
}

TEST_F(CloudCtrlDownload, AStalledTransferEndsAtTheTimeLimit) {
    DownloadA();
    // The last value is the transfer limit in seconds, here one. The two waits play no part, since
    // DownloadOnce is called directly.
    KCloudCtrl quick(CloudCtrlTiming{5000, 21'600'000, 1});
    ASSERT_TRUE(quick.Configure(local.wstring(), &listener));
    ASSERT_TRUE(peer.Publish(kRemote, fileB));
    ASSERT_TRUE(peer.SetBehaviour(kRemote, R"({"stall_after": 8})"));
    EXPECT_EQ(quick.DownloadOnce(), CloudAttempt::Failed);
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_TRUE(NoTempLeft());
}

TEST_F(CloudCtrlDownload, ConfigureNeedsAPath) {
    KCloudCtrl other;
    EXPECT_FALSE(other.Configure(L"", &listener));
    EXPECT_FALSE(other.Start(L"", &listener));
    EXPECT_FALSE(other.IsStarted());
}

// ---- the downloader thread

TEST_F(CloudCtrlDownload, TheThreadDownloadsAfterTheFirstWaitAndTellsTheListener) {
    ASSERT_TRUE(peer.Publish(kRemote, fileA));
    // 50 ms until the first attempt, 3,600,000 ms (one hour) between attempts and 10 s for a
    // transfer.
    KCloudCtrl thread(CloudCtrlTiming{50, 3'600'000, 10});
    ASSERT_TRUE(thread.Start(local.wstring(), &listener));
    EXPECT_TRUE(thread.IsStarted());
    // A second Start succeeds without starting a second downloader, which the single logged
    // request confirms at the end.
    EXPECT_TRUE(thread.Start(local.wstring(), &listener)); // already running
    // Each finished attempt satisfies one wait. After this one, the 300 ms wait further down has
    // to run out.
    ASSERT_TRUE(thread.WaitAttemptDone(20'000));
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_EQ(listener.calls, 1);
    // The next attempt is an hour away.
    EXPECT_FALSE(thread.WaitAttemptDone(300));
    thread.Stop();
    EXPECT_FALSE(thread.IsStarted());
    EXPECT_EQ(peer.LoggedRequests().size(), 1u);
}

TEST_F(CloudCtrlDownload, StopDuringTheFirstWaitReturnsAtOnceWithoutARequest) {
    KCloudCtrl thread; // 5 s before the first attempt
    ASSERT_TRUE(thread.Start(local.wstring(), &listener));
    const auto start = std::chrono::steady_clock::now();
    thread.Stop();
    // The bound lies below the 5 s first wait, so Stop has to interrupt the wait to pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(peer.LoggedRequests().empty());
}

TEST_F(CloudCtrlDownload, StopEndsATransferThatWaitsForTheServer) {
    DownloadA();
    ASSERT_TRUE(peer.SetBehaviour(kRemote, R"({"hang": true})"));
    KCloudCtrl thread(CloudCtrlTiming{0, 3'600'000, 10});
    ASSERT_TRUE(thread.Start(local.wstring(), &listener));
    // DownloadA made the first request, so the second one proves that the thread's transfer has
    // reached the server before Stop is called.
    ASSERT_TRUE(peer.WaitForRequests(2, 15s));
    const auto start = std::chrono::steady_clock::now();
    thread.Stop();
    // Well within the transfer's own 10 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ReadFile(local), fileA);
    EXPECT_TRUE(NoTempLeft());
    EXPECT_EQ(listener.calls, 0);
}

TEST_F(CloudCtrlDownload, AStoppedDownloaderCanStartAgain) {
    ASSERT_TRUE(peer.Publish(kRemote, fileA));
    KCloudCtrl thread(CloudCtrlTiming{0, 3'600'000, 10});
    ASSERT_TRUE(thread.Start(local.wstring(), &listener));
    ASSERT_TRUE(thread.WaitAttemptDone(20'000));
    thread.Stop();
    // Published between the two runs, so the copy can only become file B through the restarted
    // thread.
    ASSERT_TRUE(peer.Publish(kRemote, fileB));
    ASSERT_TRUE(thread.Start(local.wstring(), &listener));
    ASSERT_TRUE(thread.WaitAttemptDone(20'000));
    thread.Stop();
    EXPECT_EQ(ReadFile(local), fileB);
    EXPECT_EQ(listener.calls, 2);
}

// ---- the cache file on its own

TEST(EtagCache, StoresPerAddressInLowerCase) {
    testenv::TempDir dir;
    // The folder sub is not created here; StoreEtag has to make it.
    const std::wstring path = (dir / "sub" / "http_etag.dat").wstring();
    const std::wstring url = L"https://Res.Example.COM/Client/x.dat";
    ASSERT_TRUE(StoreEtag(path, url, L"\"v1\"", 1'700'000'000));
    cf::ini::KIniWrapper ini;
    ASSERT_TRUE(ini.Load(path));
    // Only the section name is put in lower case. The ETag keeps its quotes and is stored
    // unchanged.
    EXPECT_EQ(ini.GetString(L"https://res.example.com/client/x.dat", L"etag"), L"\"v1\"");
    EXPECT_EQ(ini.GetTime(L"https://res.example.com/client/x.dat"), 1'700'000'000);
    // 100 seconds after storing is well within a day, so the tag is still offered.
    EXPECT_EQ(ReadStoredEtag(path, url, 1'700'000'000 + 100), L"\"v1\"");
    EXPECT_EQ(ReadStoredEtag(path, L"https://other/x.dat", 1'700'000'000), L"");

    ASSERT_TRUE(StoreEtag(path, L"https://other/x.dat", L"w", 1'700'000'000));
    EXPECT_EQ(ReadStoredEtag(path, url, 1'700'000'000), L"\"v1\""); // other sections stay
    EXPECT_EQ(ReadStoredEtag((dir / "none.dat").wstring(), url, 1'700'000'000), L"");
}

} // namespace
