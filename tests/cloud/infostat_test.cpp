// Drives our usage-event library through its exported operations tables, as any program loading it
// would, against the resource peer's analytics receiver.

#include "cloud/infostat/infostat_abi.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "platform/dynamic_library.h"
#include "received_events.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Both names are used on the checking side too: kProject is passed to the receiver helper when
// events are read back, and kDatabase must stay equal to the file name in QueueFile(), or the
// queue checks would look at a file the library never writes.
constexpr char16_t kProject[] = u"0123456789abcdef0123456789abcdef";
constexpr char16_t kDatabase[] = u"pelorin.db";

// A file that is missing or cannot be opened yields an empty string, not an error, so
// QueuedLines() reports 0 for a queue that was never created.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::u16string U16(const std::string& text) {
    return cf::WideToUtf16(cf::Utf8ToWide(text));
}

// A folder as the library takes it: ending in a separator.
std::u16string FolderArg(const fs::path& folder) {
    return cf::WideToUtf16(folder.wstring() + L"/");
}

// One event as the receiver got it.
using Received = testpeers::ReceivedEvent;

// Gives each test its own peers, program folder and library copy. Tests start instances with
// Start(), feed them with Track(), then judge the result from two sides: what reached the receiver
// and what is left in the queue file.
class InfostatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers_.ok()) << peers_.error();
        fs::create_directories(program_.path() / "data");
        // The library verifies HTTPS receivers against this bundle, so it has to be in place
        // before an instance flushes. One test swaps it for another authority to make verification
        // fail.
        fs::copy_file(peers_.cacert(), program_.path() / "data/cacert.pem");
        // A private copy: each test gets the library with fresh state of its own.
        const fs::path built = testpeers::BuiltUsageLibrary();
        fs::copy_file(built, LibraryCopy());
        library_ = platform::DynamicLibrary::Open(LibraryCopy().wstring());
        ASSERT_TRUE(library_.has_value()) << "cannot load " << built;
        library_->KeepLoaded(); // instances may outlive a test's failure path
        getInterface_ = library_->Find<InfostatGetInterfaceFn>(kInfostatGetInterfaceExport);
        newProperties_ = library_->Find<InfostatNewPropertiesFn>(kInfostatNewPropertiesExport);
        ASSERT_NE(getInterface_, nullptr);
        ASSERT_NE(newProperties_, nullptr);
        receiver_ = U16(peers_.resourceHttps() + "/receiver/sync");
    }

    // Nothing in the fixture creates this folder; a test that needs a queue file before the
    // library runs must create it first.
    fs::path DataFolder() const { return program_.path() / "tddata"; }
    fs::path QueueFile() const { return DataFolder() / "pelorin.db"; }
    // The test's own copy of the library.
    fs::path LibraryCopy() const {
        return program_.path() / testpeers::BuiltUsageLibrary().filename();
    }

    // A started instance; the test releases it.
    InfostatInstance* Start(const std::u16string& receiver, bool debug = false) {
        // On a negative result from initialise the instance is released here and null is returned,
        // so callers own an instance only when the pointer is non-null. An empty receiver still
        // starts; such an instance just queues.
        InfostatInstance* instance = getInterface_(&kInfostatInterfaceId);
        if (!instance)
            return nullptr;
        const std::u16string folder = FolderArg(DataFolder());
        if (instance->ops->initialise(instance, kProject, receiver.c_str(), folder.c_str(),
                                      kDatabase, debug ? 1 : 0) < 0) {
            instance->ops->release(instance);
            return nullptr;
        }
        return instance;
    }

    // Tracks one main-page event with the given kind.
    void Track(InfostatInstance* instance, int kind, const char16_t* name = u"pelor_main_page") {
        // The properties are released right after track(), so the library has to take what it
        // needs during that call. A failed ASSERT here leaves only this helper, and the test
        // itself carries on.
        InfostatProperties* props = newProperties_(0);
        ASSERT_NE(props, nullptr);
        props->ops->setPresetPrefix(props, u"pc_");
        props->ops->setInt(props, u"action2", kind);
        props->ops->setInt(props, u"error_code", 0);
        props->ops->setInt(props, u"pc_from", 0);
        instance->ops->track(instance, name, props);
        props->ops->release(props);
    }

    std::vector<Received> ReceivedEvents() const {
        return testpeers::ReceivedEvents(peers_, cf::Utf16ToWide(kProject));
    }

    size_t ReceiverPosts() const {
        size_t posts = 0;
        // rfind with position 0 matches only at the start of the path, and each comparison adds 0
        // or 1. Posts answered with an error count as well, so this measures attempts rather than
        // deliveries.
        for (const testpeers::LoggedRequest& request : peers_.Requests())
            posts += request.method == "POST" && request.path.rfind("/receiver", 0) == 0;
        return posts;
    }

    // Counts line ends, one per complete record; a last line cut off before its newline is not
    // counted.
    size_t QueuedLines() const {
        const std::string text = Slurp(QueueFile());
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    void TearDown() override {
#ifdef _WIN32
        // Windows does not let a loaded library file be deleted, and the copy lies inside the
        // temporary program folder, whose member is destroyed after this runs.
        testpeers::UnloadLibrary(LibraryCopy());
#endif
    }

    testenv::IsolatedUser user_;
    testpeers::Peers peers_;
    testenv::TempDir program_;
    // Must stay declared after program_, whose path it reads while being constructed. Destruction
    // runs in reverse, so the variable goes before the folder does.
    testenv::ScopedEnv programDir_{"PELORIN_PROGRAM_DIR", program_.str()};
    std::optional<platform::DynamicLibrary> library_;
    InfostatGetInterfaceFn getInterface_ = nullptr;
    InfostatNewPropertiesFn newProperties_ = nullptr;
    std::u16string receiver_;
};

TEST_F(InfostatTest, EventsArriveWithTheCommonPropertiesAndLeaveTheQueue) {
    InfostatInstance* setup = Start(receiver_);
    ASSERT_NE(setup, nullptr);
    InfostatProperties* common = newProperties_(0);
    common->ops->setInt(common, u"abtest", 2);
    common->ops->setText(common, u"uuid", u"0123456789abcdef0123456789abcdef");
    common->ops->setText(common, u"tid1", u"渠道");
    common->ops->setText(common, u"tid1", u"11"); // set again: replaced
    // The common properties are set through one instance, which is then released, yet the events
    // below come from other instances. They must therefore outlive the instance that set them.
    setup->ops->setCommonProperties(setup, common);
    common->ops->release(common);
    setup->ops->release(setup);

    // Each event goes through an instance of its own, as the program does it.
    for (int kind : {1, 2, 20}) {
        InfostatInstance* instance = Start(receiver_);
        ASSERT_NE(instance, nullptr);
        Track(instance, kind);
        instance->ops->flush(instance);
        instance->ops->release(instance);
    }

    const std::vector<Received> events = ReceivedEvents();
    ASSERT_EQ(events.size(), 3u);
    const int kinds[] = {1, 2, 20};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, L"pelor_main_page");
        EXPECT_EQ(events[i].numbers.at(L"action2"), kinds[i]);
        EXPECT_EQ(events[i].numbers.at(L"error_code"), 0);
        EXPECT_EQ(events[i].numbers.at(L"pc_from"), 0);
        EXPECT_EQ(events[i].numbers.at(L"abtest"), 2);
        EXPECT_EQ(events[i].text.at(L"uuid"), L"0123456789abcdef0123456789abcdef");
        EXPECT_EQ(events[i].text.at(L"tid1"), L"11");
        EXPECT_EQ(events[i].text.at(L"pc_lib"), L"infostat/1.0");
    }
    // Passes both when the queue file is gone and when it is there without any complete line.
    EXPECT_FALSE(fs::exists(QueueFile()) && QueuedLines() > 0);
}

TEST_F(InfostatTest, ReceiverFailingKeepsEverythingForTheNextFlush) {
    ASSERT_TRUE(peers_.Control(R"({"receiver_mode": "500"})"));
    InfostatInstance* instance = Start(receiver_);
    ASSERT_NE(instance, nullptr);
    Track(instance, 1);
    Track(instance, 2);
    instance->ops->flush(instance);
    // Two events but one post: a flush sends what is queued as a batch.
    EXPECT_EQ(ReceiverPosts(), 1u);
    EXPECT_EQ(QueuedLines(), 2u);

    // Clearing the log separates the second flush from the refused batch, so the three events
    // expected below are the two kept ones plus the new one. Unlike a hang, a 500 answer does not
    // hold back the very next flush.
    ASSERT_TRUE(peers_.Control(R"({"receiver_mode": "ok", "clear_log": true})"));
    Track(instance, 20);
    instance->ops->flush(instance);
    instance->ops->release(instance);
    const std::vector<Received> events = ReceivedEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].numbers.at(L"action2"), 1);
    EXPECT_EQ(events[2].numbers.at(L"action2"), 20);
    EXPECT_EQ(QueuedLines(), 0u);
}

TEST_F(InfostatTest, HangingReceiverCostsOneTimeOutAndLosesNothing) {
    ASSERT_TRUE(peers_.Control(R"({"receiver_mode": "hang"})"));
    InfostatInstance* instance = Start(receiver_);
    ASSERT_NE(instance, nullptr);
    Track(instance, 1);
    const auto start = std::chrono::steady_clock::now();
    instance->ops->flush(instance);
    const auto first = std::chrono::steady_clock::now() - start;
    // The library's whole-transfer limit is 5 s; allow for a slow machine.
    EXPECT_LT(first, std::chrono::seconds(15));
    EXPECT_EQ(QueuedLines(), 1u);

    // A receiver that did not answer is left alone for a while: the next flush only queues.
    Track(instance, 2);
    const auto again = std::chrono::steady_clock::now();
    instance->ops->flush(instance);
    // Two seconds is well below the 5 s transfer limit, so a flush that waited for the receiver
    // again would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2));
    EXPECT_EQ(ReceiverPosts(), 1u);
    EXPECT_EQ(QueuedLines(), 2u);
    instance->ops->release(instance);
}

TEST_F(InfostatTest, GarbageInTheQueueFileIsSkippedAndDropped) {
    fs::create_directories(DataFolder());
    {
        // Binary mode keeps the bytes exact on Windows, and the inner scope closes the stream so
        // that everything is on disk before the library opens the file.
        std::ofstream queue(QueueFile(), std::ios::binary);
        // The explicit length 4 is needed because the string starts with a NUL and would otherwise
        // be empty. The torn last line matters most: an event appended straight after it would
        // merge with it and be lost, which the count of two events below would reveal.
        queue << "not json at all\n"
              << "{\"id\": 5}\n"
              << "{\"no_id\": \"x\"}\n"
              << std::string("\0\xff\xfe\x01", 4) << "\n"
              << "{\"id\":\"torn"; // a write cut short, without its line end
    }
    InfostatInstance* instance = Start(receiver_);
    ASSERT_NE(instance, nullptr);
    Track(instance, 1);
    Track(instance, 2);
    instance->ops->flush(instance);
    instance->ops->release(instance);

    const std::vector<Received> events = ReceivedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].numbers.at(L"action2"), 1);
    EXPECT_EQ(events[1].numbers.at(L"action2"), 2);
    EXPECT_EQ(QueuedLines(), 0u);
}

TEST_F(InfostatTest, QueueStaysWithinItsBoundDroppingTheOldest) {
    InfostatInstance* instance = Start(u""); // nowhere to send: everything stays queued
    ASSERT_NE(instance, nullptr);
    // Properties big enough that a few hundred events pass the 1 MiB bound.
    InfostatProperties* props = newProperties_(0);
    // 400 events with 4000 characters each make at least 1,600,000 bytes, against a bound of
    // 1,048,576.
    props->ops->setText(props, u"padding", std::u16string(4000, u'x').c_str());
    const int total = 400;
    for (int i = 0; i < total; ++i) {
        // The same object is changed and tracked again on each pass, so every queued event must
        // hold its own snapshot of the values.
        props->ops->setInt(props, u"sequence", i);
        instance->ops->track(instance, u"pelor_main_page", props);
    }
    props->ops->release(props);
    instance->ops->flush(instance);
    instance->ops->release(instance);

    EXPECT_LE(fs::file_size(QueueFile()), 1u << 20);
    // What is left is the newest run of events, in order, ending with the last one.
    std::vector<std::int64_t> sequences;
    std::istringstream lines(Slurp(QueueFile()));
    for (std::string line; std::getline(lines, line);) {
        cf::BkJson::Document event;
        // Every remaining line has to parse, which shows that trimming removes whole records and
        // never cuts into one.
        ASSERT_TRUE(event.Parse(cf::Utf8ToWide(line)));
        sequences.push_back(event.Find(L"properties").Find(L"sequence").GetInt64());
    }
    // At most 262 events of this size fit (1,048,576 / 4000). The lower limit catches trimming
    // that throws away far too much, the upper one proves that something was dropped.
    ASSERT_GT(sequences.size(), 150u);
    ASSERT_LT(sequences.size(), static_cast<size_t>(total));
    EXPECT_EQ(sequences.back(), total - 1);
    for (size_t i = 1; i < sequences.size(); ++i)
        EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
}

TEST_F(InfostatTest, OnlyVerifiedHttpsReceiversGetEvents) {
    // Plain HTTP: refused outright.
    InfostatInstance* plain = Start(U16(peers_.resourceHttp() + "/receiver/sync"));
    ASSERT_NE(plain, nullptr);
    Track(plain, 1);
    // A plain HTTP address does not stop the instance from starting; the refusal shows only at
    // sending time, and the event stays queued.
    plain->ops->flush(plain);
    plain->ops->release(plain);
    EXPECT_EQ(ReceiverPosts(), 0u);
    EXPECT_EQ(QueuedLines(), 1u);

    // HTTPS with a certificate our bundle does not vouch for: the handshake fails.
    // Not copied over: under mingw's libstdc++ copy_file fails to overwrite ("File exists").
    fs::remove(program_.path() / "data/cacert.pem");
    fs::copy_file(peers_.otherCa(), program_.path() / "data/cacert.pem");
    InfostatInstance* unverified = Start(receiver_);
    ASSERT_NE(unverified, nullptr);
    // Nothing is tracked on this instance: it tries to send the event the first one left in the
    // shared queue file.
    unverified->ops->flush(unverified);
    unverified->ops->release(unverified);
    EXPECT_EQ(ReceiverPosts(), 0u);
    EXPECT_EQ(QueuedLines(), 1u);
}

TEST_F(InfostatTest, DebugFlagTravelsWithTheBatch) {
    InfostatInstance* instance = Start(receiver_, true);
    ASSERT_NE(instance, nullptr);
    Track(instance, 1);
    instance->ops->flush(instance);
    instance->ops->release(instance);
    bool seen = false;
    for (const testpeers::LoggedRequest& request : peers_.Requests()) {
        if (request.path.rfind("/receiver", 0) != 0)
            continue;
        seen = true;
        EXPECT_NE(request.body.find("\"debug\":true"), std::string::npos);
        EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
    }
    // Without this check the test would pass when no request arrived, since the loop would have
    // nothing to inspect.
    EXPECT_TRUE(seen);
}

TEST_F(InfostatTest, RefusesUnknownInterfacesAndUnusableSettings) {
    InfostatGuid other = kInfostatInterfaceId;
    // Flips a single bit in the last byte, so a comparison that skipped the end of the identifier
    // would wrongly accept it.
    other.data4[7] ^= 1;
    EXPECT_EQ(getInterface_(&other), nullptr);
    EXPECT_EQ(getInterface_(nullptr), nullptr);

    const std::u16string folder = FolderArg(DataFolder());
    struct Setting {
        const char16_t* project;
        const char16_t* folder;
        const char16_t* database;
    };
    // Each row spoils exactly one argument: empty or null project, empty folder, or a database
    // name that is empty or leads out of the folder. The receiver stays valid throughout, so an
    // event that slipped through would show up as a post.
    for (const Setting& s :
         {Setting{u"", folder.c_str(), kDatabase}, Setting{kProject, u"", kDatabase},
          Setting{kProject, folder.c_str(), u""},
          Setting{kProject, folder.c_str(), u"../escape.db"},
          Setting{kProject, folder.c_str(), u".."}, Setting{nullptr, folder.c_str(), kDatabase}}) {
        InfostatInstance* instance = getInterface_(&kInfostatInterfaceId);
        ASSERT_NE(instance, nullptr);
        EXPECT_LT(instance->ops->initialise(instance, s.project, receiver_.c_str(), s.folder,
                                            s.database, 0),
                  0);
        // An instance that did not start ignores everything.
        Track(instance, 1);
        instance->ops->flush(instance);
        // A failed initialise does not free the instance; the caller still has to release it.
        instance->ops->release(instance);
    }
    EXPECT_FALSE(fs::exists(program_.path() / "tddata/../escape.db"));
    EXPECT_FALSE(fs::exists(QueueFile()));
    EXPECT_EQ(ReceiverPosts(), 0u);
}

} // namespace
