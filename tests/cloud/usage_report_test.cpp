// The program's usage reports end to end: the program folder holds our usage-event library, the
// registry store the install records, and the resource peer's analytics receiver gets the events.

#include "cloud/usage_report.h"

#include "cloud/install_identity.h"
#include "cloud/switch_wrap.h"
#include "cloud/system_info.h"
#include "common/peers.h"
#include "common/test_env.h"
#include "platform/registry.h"
#include "received_events.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#ifdef _WIN32
#include "common/program_key_win.h"
#endif

namespace {

namespace fs = std::filesystem;
using platform::RegRoot;

// The list in the on attribute holds 4, the TryNo that WriteInstallRecords leaves. The group and
// switch names must stay equal to kReportSwitchGroup and kReportSwitchName, or the check at the
// end of SwitchReportOn fails.
constexpr char kReportSwitchOn[] =
    "<switches><group name=\"report\">"
    "<switch id=\"1\" name=\"main_page_detail_report_switch\" on=\"0,4\" percent=\"100\"/>"
    "</group></switches>";

// A real library of this system that has neither of our library's entry points.
fs::path StrangerLibrary() {
#ifdef _WIN32
    // getenv returns null when the variable is not set, and a path must not be built from null.
    // The empty path returned instead does not exist, so the test skips its part with the stranger
    // library.
    const char* system = std::getenv("SystemRoot");
    return system ? fs::path(system) / "System32" / "version.dll" : fs::path();
#else
    // The name carries a full version number. On a system without exactly this file, the caller's
    // fs::exists check skips that part of the test.
    return "/usr/lib/x86_64-linux-gnu/libtinyxml.so.2.6.2";
#endif
}

using Received = testpeers::ReceivedEvent;

// Each test gets a fresh fixture, so its user, peers and program folder are its own. The switch
// store is the exception: it belongs to a process-wide instance and has to be emptied by hand in
// TearDown.
class UsageReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against peers
        // that did not start. TearDown still runs.
        ASSERT_TRUE(peers_.ok()) << peers_.error();
        // The switch file packed as the program ships it.
        ASSERT_TRUE(program_.WriteDat("report_on.dat", kReportSwitchOn));
    }
    void TearDown() override {
        // The store outlives the fixture. Left filled, it would keep the report switch on for the
        // next test, and the switch-off test counts on starting with no configuration.
        KSwitchWrap::Instance().Store().Clear();
#ifdef _WIN32
        // Windows does not delete the file of a loaded DLL. The copy is therefore unloaded here,
        // before the members, the program folder among them, are destroyed.
        testpeers::UnloadLibrary(LibraryFile());
#endif
    }

    fs::path LibraryFile() const {
        return program_.dir() / testpeers::BuiltUsageLibrary().filename();
    }
    void InstallLibrary() {
        // copy_file without options refuses an existing target and throws, so a test calls this at
        // most once and never after putting its own file at LibraryFile().
        fs::copy_file(testpeers::BuiltUsageLibrary(), LibraryFile());
    }

    void SwitchReportOn() {
        SwitchStore& store = KSwitchWrap::Instance().Store();
        // Each test here writes the install records before it calls this helper, so ReadTryNo()
        // finds the TryNo of this test.
        store.Configure(ReadTryNo(), L"", L"", SwitchIdentity{});
        // A failed ASSERT leaves only this helper. The calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(store.LoadFile(program_.DataFile("report_on.dat").wstring()));
        // Proves that the switch really is on. Without this, the tests that expect no events
        // because of a missing or useless library could pass merely because the switch was off.
        ASSERT_TRUE(KSwitchWrap::Instance().IsOn(kReportSwitchGroup, kReportSwitchName));
    }

    // The records the setup program leaves, with a package variant file in the install folder.
    void WriteInstallRecords(const std::wstring& uuid) {
        const fs::path install = user_.root() / "VoroDSAi";
        // An ofstream does not create folders, so the whole path has to exist before the variant
        // file is written.
        fs::create_directories(install / "ressrc/chs");
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before anything reads it.
        std::ofstream(install / "ressrc/chs/uplive.svr") << "[Common]\nTryNo=4\n";
        ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kSetupKey, L"tid1", L"11"));
        ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kSetupKey, L"tid2", L"渠道"));
        ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kSetupKey, L"installpath",
                                             install.wstring()));
        ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kUninstallKey,
                                             L"DisplayVersion", L"1.0.2.9"));
        // With an empty uuid the identity key gets no value at all, which is different from an
        // empty value. The setup-only test starts from that state.
        if (!uuid.empty()) {
            ASSERT_TRUE(
                platform::RegWriteString(RegRoot::ClassesRoot, kIdentityKey, kUuidValue, uuid));
        }
    }

    std::vector<Received> ReceivedEvents() const {
        // The project id must be the same text as in project_ below, under which the program sends
        // its events.
        std::vector<Received> events =
            testpeers::ReceivedEvents(peers_, L"0123456789abcdef0123456789abcdef");
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. A wrong
        // event name is reported and the list still goes back to the test.
        for (const Received& event : events)
            EXPECT_EQ(event.event, kMainPageEventName);
        return events;
    }

    // Two tests take the absence of this folder as the sign that no usable library was found, so
    // nothing in the fixture may create it.
    fs::path DataFolder() const {
        return program_.dir() / "tddata";
    }

    // Members are built from top to bottom and destroyed in reverse. peers_ must stay above
    // program_, whose constructor reads the peers' addresses and certificate through the pointer.
    testenv::IsolatedUser user_;
    testpeers::Peers peers_;
    testpeers::ProgramFolder program_{&peers_};
    testenv::ScopedEnv project_{"PELORIN_ANALYTICS_PROJECT", "0123456789abcdef0123456789abcdef"};
#ifdef _WIN32
    testenv::ProgramKey setup_{HKEY_LOCAL_MACHINE, kSetupKey};
    testenv::ProgramKey uninstall_{HKEY_LOCAL_MACHINE, kUninstallKey};
    testenv::ProgramKey identity_{HKEY_CLASSES_ROOT, kIdentityKey};
#endif
};

TEST_F(UsageReportTest, TheThreeEventsArriveWithTheCommonProperties) {
    InstallLibrary();
    WriteInstallRecords(L"0123456789abcdef0123456789abcde3");
    ReportRegisterCommonProperties();
    SwitchReportOn();
    ReportMainPageEvent(kMainPageStarted, 0);
    ReportMainPageEvent(kMainPageLoadingDone, 0);
    ReportMainPageEvent(kMainPageDeployShown, 0);

    const std::vector<Received> events = ReceivedEvents();
    ASSERT_EQ(events.size(), 3u);
    // The action numbers expected for started, loading done and deploy shown, in the order in
    // which they were sent.
    const std::int64_t kinds[] = {1, 2, 20};
    for (size_t i = 0; i < events.size(); ++i) {
        const Received& e = events[i];
        EXPECT_EQ(e.numbers.at(L"action2"), kinds[i]);
        EXPECT_EQ(e.numbers.at(L"error_code"), 0);
        EXPECT_EQ(e.numbers.at(L"pc_from"), 0);
        EXPECT_EQ(e.numbers.at(L"abtest"), 1); // identifier ends in 3: group A
        EXPECT_EQ(e.text.at(L"uuid"), L"0123456789abcdef0123456789abcde3");
        EXPECT_EQ(e.text.at(L"tid1"), L"11");
        EXPECT_EQ(e.text.at(L"tid2"), L"渠道");
        EXPECT_EQ(e.numbers.at(L"tryno"), 4);
        EXPECT_EQ(e.text.at(L"appversion"), L"1.0.2.9");
        // This machine's number (0 off Windows): system_info_test checks it per system.
        EXPECT_EQ(e.numbers.at(L"osversion"), GetReportedOsVersion());
        EXPECT_EQ(e.numbers.at(L"days1"), 0);
        EXPECT_EQ(e.numbers.at(L"days2"), 0);
    }
    // Everything delivered: nothing left queued in the data folder.
    const fs::path queue = DataFolder() / "cloud_tests.db";
    // Either no queue file or one of zero length will do. The exists check comes first because
    // file_size throws for a missing file.
    EXPECT_TRUE(!fs::exists(queue) || fs::file_size(queue) == 0);
}

TEST_F(UsageReportTest, SwitchOffSendsNothingWhileCommonPropertiesAreStillRegistered) {
    InstallLibrary();
    WriteInstallRecords(L"0123456789abcdef0123456789abcdef");
    ReportRegisterCommonProperties();
    ReportMainPageEvent(kMainPageStarted, 0); // no switch configuration at all
    EXPECT_TRUE(ReceivedEvents().empty());
    // The file shows that registration reached the library even with the switch off, so the empty
    // event list above is not due to a library that failed to load.
    EXPECT_TRUE(fs::exists(DataFolder() / "cloud_tests.db.common"));

    // Once the switch is on, the next event carries what was registered before.
    SwitchReportOn();
    ReportMainPageEvent(kMainPageDeployShown, 0);
    const std::vector<Received> events = ReceivedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].numbers.at(L"action2"), 20);
    // This identifier ends in f and is expected in group 2, while the one ending in 3 in the first
    // test gives 1.
    EXPECT_EQ(events[0].numbers.at(L"abtest"), 2);
    EXPECT_EQ(events[0].text.at(L"uuid"), L"0123456789abcdef0123456789abcdef");
}

TEST_F(UsageReportTest, SetupOnlyIdentifierIsReportedEmptyInGroupB) {
    InstallLibrary();
    WriteInstallRecords(L"");
    // The identifier goes under the setup key only; the identity key stays without one.
    ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kSetupKey, kUuidValue,
                                         L"00000000000000000000000000000000"));
    ReportRegisterCommonProperties();
    SwitchReportOn();
    ReportMainPageEvent(kMainPageStarted, 0);
    const std::vector<Received> events = ReceivedEvents();
    ASSERT_EQ(events.size(), 1u);
    // at() throws when the property is absent, so this asks for a uuid that is sent and empty, not
    // one left out.
    EXPECT_EQ(events[0].text.at(L"uuid"), L"");
    EXPECT_EQ(events[0].numbers.at(L"abtest"), 2);
}

TEST_F(UsageReportTest, WithoutTheLibraryNothingHappens) {
    WriteInstallRecords(L"0123456789abcdef0123456789abcdef");
    SwitchReportOn();
    ReportRegisterCommonProperties();
    ReportMainPageEvent(kMainPageStarted, 0);
    EXPECT_TRUE(ReceivedEvents().empty());
    // The install records and the switch are in place, so the missing library is the only thing
    // that holds the report back.
    EXPECT_FALSE(fs::exists(DataFolder()));
}

TEST_F(UsageReportTest, ALibraryWithoutTheExportsOrNoLibraryAtAllIsIgnored) {
    WriteInstallRecords(L"0123456789abcdef0123456789abcdef");
    SwitchReportOn();
    // Not a library at all.
    std::ofstream(LibraryFile()) << "MZ not an ELF file";
    ReportRegisterCommonProperties();
    ReportMainPageEvent(kMainPageStarted, 0);

    // A real library that lacks the two entry points.
    const fs::path stranger = StrangerLibrary();
    if (fs::exists(stranger)) {
        // Not copied over: under mingw's libstdc++ copy_file fails to overwrite ("File exists").
        fs::remove(LibraryFile());
        fs::copy_file(stranger, LibraryFile());
        ReportRegisterCommonProperties();
        ReportMainPageEvent(kMainPageStarted, 0);
    }
    // One check covers both attempts: an event sent by either would show here.
    EXPECT_TRUE(ReceivedEvents().empty());
    EXPECT_FALSE(fs::exists(DataFolder()));
}

TEST_F(UsageReportTest, UnreachableReceiverKeepsTheEventForLater) {
    InstallLibrary();
    WriteInstallRecords(L"0123456789abcdef0123456789abcdef");
    SwitchReportOn();
    ASSERT_TRUE(peers_.Control(R"({"receiver_mode": "500"})"));
    ReportMainPageEvent(kMainPageStarted, 0);
    // The log is cleared together with the change of mode, so the refused attempt leaves no trace
    // and the events found below arrived after the receiver recovered.
    ASSERT_TRUE(peers_.Control(R"({"receiver_mode": "ok", "clear_log": true})"));
    ReportMainPageEvent(kMainPageLoadingDone, 0);
    const std::vector<Received> events = ReceivedEvents();
    // Only one event was sent since the recovery, so the second one here is the kept event. It
    // comes first: sending order survives the failure.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].numbers.at(L"action2"), 1);
    EXPECT_EQ(events[1].numbers.at(L"action2"), 2);
}

struct DatabaseCase {
    const wchar_t* program;
    const wchar_t* database;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DatabaseCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const DatabaseCase& c, std::ostream* out) {
    *out << '"' << cf::WideToUtf8(c.program) << '"';
}

class UsageDatabaseNameTest : public ::testing::TestWithParam<DatabaseCase> {};

TEST_P(UsageDatabaseNameTest, IsTheLowerCaseProgramNameWithoutExtension) {
    EXPECT_EQ(UsageDatabaseName(GetParam().program), GetParam().database);
}

// Only the last extension goes, so a.b.exe gives a.b.db. A name with nothing before the extension,
// like .exe, gives an empty result and not a bare .db.
INSTANTIATE_TEST_SUITE_P(Names, UsageDatabaseNameTest,
                         ::testing::Values(DatabaseCase{L"pelorin", L"pelorin.db"},
                                           DatabaseCase{L"Pelorin.EXE", L"pelorin.db"},
                                           DatabaseCase{L"a.b.exe", L"a.b.db"},
                                           DatabaseCase{L"", L""}, DatabaseCase{L".exe", L""}));

TEST(UsageReportPaths, LibraryAndDataFolderSitInTheProgramFolder) {
    struct Expected {
        const char* programDir;
        const wchar_t* library;
        const wchar_t* dataFolder;
    };
#ifdef _WIN32
    // The data folder is expected with a closing separator, the library path without one.
    const Expected e{"C:\\Pelorin", L"C:\\Pelorin\\infostat.dll", L"C:\\Pelorin\\tddata\\"};
#else
    const Expected e{"/opt/pelorin", L"/opt/pelorin/libinfostat.so", L"/opt/pelorin/tddata/"};
#endif
    // The variable needs a name of its own: an unnamed temporary would end with this statement,
    // before the two calls below read the environment.
    testenv::ScopedEnv dir("PELORIN_PROGRAM_DIR", e.programDir);
    EXPECT_EQ(UsageLibraryPath(), e.library);
    EXPECT_EQ(UsageDataFolder(), e.dataFolder);
}

} // namespace
