/*
 * Runs a KSwitchWrap from Init to Uninit and checks its parts together: the loaded switches, the
 * watch for announced files, the downloader and a quick shutdown. The built-in file holds a switch
 * named "shipped" and newer copies one named "fresh", so asking for both tells which copy is in
 * use. Reloads arrive from another thread, so tests poll for them with WaitUntil. Tests that want
 * no download pass kIdle, and those that want one start a ResourcePeer first. The test program can
 * also play a second instance of itself, chosen by an environment variable during static
 * initialisation.
 */
#include "cloud/switch_wrap.h"

#include "platform/process.h"
#include "platform/registry.h"
#include "support/utf.h"
#include "switch_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace switchtest;
using namespace std::chrono_literals;

// Names the file under the server root and is also the key for SetBehaviour, so it has to equal
// the path the downloader requests.
constexpr char kRemote[] = "/client/pc-pelor/cloud-config/switch_config.dat";
constexpr char kSecondInstanceVariable[] = "PELORIN_TEST_SECOND_INSTANCE";

// Started with PELORIN_TEST_SECOND_INSTANCE naming a downloaded copy, this test program plays a
// second running instance: it starts the switches on that copy, lets its downloader make one
// attempt, and ends. It exits before any test runs.
const bool kRanAsSecondInstance = [] {
    const char* path = std::getenv(kSecondInstanceVariable);
    if (!path)
        return false;
    bool done = false;
    {
        // The block destroys this object before std::_Exit, which runs no destructors.
        KSwitchWrap second(CloudCtrlTiming{0, 3'600'000, 10});
        second.Init(cf::Utf8ToWide(path), {});
        // The result becomes the exit code, 0 when the attempt ended within 20 seconds, and the
        // parent test checks it.
        done = second.Downloader().WaitAttemptDone(20'000);
        second.Uninit();
    }
    std::_Exit(done ? 0 : 1);
}();

// Tests the condition at once and then about every 10 ms. The condition runs on the calling
// thread, so it may use the test's locals.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The default "0" matches a package without a variant file, whose try number is 0.
std::string Switch(const std::string& name, const std::string& on = "0") {
    return SwitchXml("report", "<switch name=\"" + name + "\" on=\"" + on + "\"/>");
}

class SwitchWrapTest : public ::testing::Test {
protected:
    // Must be declared before local, whose initialiser asks it for the config folder.
    testenv::IsolatedUser user;
    ProgramFolder program;
    fs::path local = user.config() / "Pelorin" / "data" / "switch_config.dat";

    void SetUp() override {
        // The initialiser either returned false or ended the process, so a run that gets as far as
        // a test finds false here.
        ASSERT_FALSE(kRanAsSecondInstance);
        // Only the folder is made, not the file, so Init starts from the built-in copy unless a
        // test writes local first.
        fs::create_directories(local.parent_path());
        ASSERT_TRUE(program.WriteBuiltInSwitches(Switch("shipped")));
    }
};

// A downloader that will not try anything while a test runs.
constexpr CloudCtrlTiming kIdle{3'600'000, 3'600'000, 10};

TEST_F(SwitchWrapTest, InitLoadsTheSwitchesOnceAndUninitEndsIt) {
    KSwitchWrap wrap(kIdle);
    EXPECT_FALSE(wrap.IsInitialized());
    wrap.Uninit(); // nothing to stop yet
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    EXPECT_TRUE(wrap.IsInitialized());
    EXPECT_TRUE(wrap.IsWatching());
    EXPECT_TRUE(wrap.Downloader().IsStarted());
    EXPECT_TRUE(wrap.IsOn(L"report", L"shipped"));
    // A switch without a percent attribute counts as 100 percent.
    EXPECT_EQ(wrap.GetPercent(L"report", L"shipped"), 100);
    // A second Init without an Uninit is refused; it neither restarts nor reconfigures the running
    // instance.
    EXPECT_FALSE(wrap.Init(local.wstring(), {}));
    wrap.Uninit();
    EXPECT_FALSE(wrap.IsInitialized());
    EXPECT_FALSE(wrap.IsWatching());
    EXPECT_FALSE(wrap.Downloader().IsStarted());
    // The last switches stay readable after the threads are gone.
    EXPECT_TRUE(wrap.IsOn(L"report", L"shipped"));
    // Uninit is not final: the same object can be started again. It then leaves scope while still
    // initialised, so its destructor runs in that state too.
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    EXPECT_TRUE(wrap.IsWatching());
}

TEST_F(SwitchWrapTest, TheProcessWideInstanceIsOne) {
    EXPECT_EQ(&KSwitchWrap::Instance(), &KSwitchWrap::Instance());
    // Holds only as long as nothing in this process has called Init on the shared instance, so the
    // other tests here use objects of their own.
    EXPECT_FALSE(KSwitchWrap::Instance().IsInitialized());
}

// A file of nullopt means that no variant file is written; tryNo is the number the wrap must then
// arrive at.
struct VariantCase {
    const char* what;
    std::optional<std::string> file;
    std::int32_t tryNo;
};

class PackageVariants : public SwitchWrapTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(PackageVariants, DecideWhichSwitchesAreOn) {
    if (GetParam().file) {
        ASSERT_TRUE(program.WriteVariantFile(*GetParam().file));
    }
    ASSERT_TRUE(program.WriteBuiltInSwitches(
        SwitchXml("report", R"(<switch name="zero" on="0"/><switch name="three" on="3"/>)")));
    KSwitchWrap wrap(kIdle);
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    EXPECT_EQ(wrap.Store().TryNo(), GetParam().tryNo);
    // Each switch is on for exactly one try number. With 12 both are off, and with an unusable
    // file, which counts as 0, only "zero" is on.
    EXPECT_EQ(wrap.IsOn(L"report", L"zero"), GetParam().tryNo == 0);
    EXPECT_EQ(wrap.IsOn(L"report", L"three"), GetParam().tryNo == 3);
}

// Section and key match in any case and with spaces around the equals sign, and whatever gives no
// number yields 0. The garbage case passes its length because its first byte is zero and would end
// a C string.
INSTANTIATE_TEST_SUITE_P(
    Files, PackageVariants,
    ::testing::Values(VariantCase{"none", std::nullopt, 0},
                      VariantCase{"three", "[Common]\r\nTryNo=3\r\n", 3},
                      VariantCase{"names_in_any_case", "[common]\ntryno = 3\n", 3},
                      VariantCase{"other_number", "[Common]\nTryNo=12\n", 12},
                      VariantCase{"no_number", "[Common]\nTryNo=abc\n", 0},
                      VariantCase{"other_section", "[Other]\nTryNo=3\n", 0},
                      VariantCase{"binary_garbage", std::string("\x00\xFF\x13[\x01", 5), 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SwitchWrapTest, TheVariantFileIsTheOneBesideTheProgramNotInTheInstallFolder) {
    testenv::TempDir install;
    ASSERT_TRUE(WriteFile(install / "ressrc" / "chs" / "uplive.svr", "[Common]\nTryNo=9\n"));
    // Registers a decoy: the install folder's variant file says 9 and the one beside the program
    // says 3, so following this path would show up as 9.
    ASSERT_TRUE(platform::RegWriteString(platform::RegRoot::LocalMachine,
                                         L"software\\Pelorin\\Setup", L"installpath",
                                         install.wstr() + L"/"));
    ASSERT_TRUE(program.WriteVariantFile("[Common]\nTryNo=3\n"));
    EXPECT_EQ(ReadPackageVariant(program.dir().wstring() + L"/ressrc/chs/uplive.svr"), 3);
    KSwitchWrap wrap(kIdle);
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    EXPECT_EQ(wrap.Store().TryNo(), 3);
}

TEST_F(SwitchWrapTest, AnIdentityLimitsSwitchesByChannel) {
    // "Ch-9" in the file and "ch-9" in the identity differ only in case and must match. Both
    // switches have the right try number, so the channel alone separates them.
    ASSERT_TRUE(program.WriteBuiltInSwitches(
        SwitchXml("report", R"(<switch name="mine" on="0"><productid tid1="Ch-9"/></switch>)"
                            R"(<switch name="theirs" on="0"><productid tid1="other"/></switch>)")));
    SwitchIdentity identity;
    identity.tid1 = L"ch-9";
    KSwitchWrap wrap(kIdle);
    ASSERT_TRUE(wrap.Init(local.wstring(), identity));
    EXPECT_TRUE(wrap.IsOn(L"report", L"mine"));
    EXPECT_FALSE(wrap.IsOn(L"report", L"theirs"));
}

TEST_F(SwitchWrapTest, AnUnreadableDownloadedCopyFallsBackToTheShippedOne) {
    // The container is well formed and only its text is not XML, so this reaches the parser. Init
    // must still succeed.
    ASSERT_TRUE(WriteFile(local, PackSwitchFile("<<<not xml")));
    KSwitchWrap wrap(kIdle);
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    EXPECT_TRUE(wrap.IsOn(L"report", L"shipped"));
}

TEST_F(SwitchWrapTest, AnnouncingANewFileReloadsThisInstance) {
    KSwitchWrap wrap(kIdle);
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    ASSERT_TRUE(wrap.IsOn(L"report", L"shipped"));
    // The file has to be in place before the announcement, which carries no content and only
    // causes a reload from disk.
    ASSERT_TRUE(WriteFile(local, PackSwitchFile(Switch("fresh"))));
    wrap.OnCloudConfigUpdated();
    EXPECT_TRUE(WaitUntil([&] { return wrap.IsOn(L"report", L"fresh"); }));
    // Needs no wait of its own: a reload replaces the set as a whole, so "shipped" is gone once
    // "fresh" is seen.
    EXPECT_FALSE(wrap.IsOn(L"report", L"shipped"));
}

TEST_F(SwitchWrapTest, WithoutARuntimeFolderTheSwitchesStillWork) {
    // The folder does not exist, so the watch cannot be set up. Init must still return true, and
    // only reloads by announcement are lost.
    testenv::ScopedEnv noRuntime("XDG_RUNTIME_DIR", (user.root() / "gone").string());
    KSwitchWrap wrap(kIdle);
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    EXPECT_FALSE(wrap.IsWatching());
    EXPECT_TRUE(wrap.IsOn(L"report", L"shipped"));
    wrap.Uninit();
}

TEST_F(SwitchWrapTest, UninitDuringTheFirstWaitReturnsAtOnce) {
    ResourcePeer peer;
    ASSERT_TRUE(peer.ok());
    KSwitchWrap wrap; // the program's timing: first attempt after 5 s
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    const auto start = std::chrono::steady_clock::now();
    wrap.Uninit();
    // The limit lies below the 5 second first wait, so an Uninit that sat out that wait would fail
    // here. The empty log then shows that no attempt was made.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(peer.LoggedRequests().empty());
}

TEST_F(SwitchWrapTest, UninitReturnsPromptlyWhileADownloadWaitsForTheServer) {
    ResourcePeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Publish(kRemote, PackSwitchFile(Switch("fresh"))));
    ASSERT_TRUE(peer.SetBehaviour(kRemote, R"({"hang": true})"));
    KSwitchWrap wrap(CloudCtrlTiming{0, 3'600'000, 10});
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    // Once the request is logged the download is known to be waiting on the hanging server, so
    // Uninit really interrupts a transfer and not the time before it.
    ASSERT_TRUE(peer.WaitForRequests(1, 15s));
    const auto start = std::chrono::steady_clock::now();
    wrap.Uninit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // An interrupted download must leave no file at the final path, or the next start would load
    // it.
    EXPECT_FALSE(fs::exists(local));
    EXPECT_TRUE(wrap.IsOn(L"report", L"shipped"));
}

TEST_F(SwitchWrapTest, ADownloadReloadsTheSwitchesOfThisInstance) {
    ResourcePeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Publish(kRemote, PackSwitchFile(Switch("fresh"))));
    KSwitchWrap wrap(CloudCtrlTiming{0, 3'600'000, 10});
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    // The test announces nothing itself, so the change can only come from the downloader, whose
    // first attempt starts without delay.
    EXPECT_TRUE(WaitUntil([&] { return wrap.IsOn(L"report", L"fresh"); }, 20s));
    EXPECT_FALSE(wrap.IsOn(L"report", L"shipped"));
    EXPECT_TRUE(fs::exists(local.parent_path() / "http_etag.dat"));
}

TEST_F(SwitchWrapTest, ADownloadBySecondInstanceReloadsThisOne) {
    ResourcePeer peer;
    ASSERT_TRUE(peer.ok());
    // This instance stays idle, so the single request counted below must have come from the other
    // process.
    KSwitchWrap wrap(kIdle);
    ASSERT_TRUE(wrap.Init(local.wstring(), {}));
    ASSERT_TRUE(wrap.IsWatching());
    ASSERT_TRUE(wrap.IsOn(L"report", L"shipped"));

    ASSERT_TRUE(peer.Publish(kRemote, PackSwitchFile(Switch("fresh"))));
    // Resolves to the running test binary, which is then started again in its other role.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::optional<platform::Process> second;
    {
        // The child takes its environment when it starts, so the variable is needed only in this
        // block. The child also inherits the server address set by peer.
        testenv::ScopedEnv role(kSecondInstanceVariable, local.string());
        second = platform::StartProcess({self.wstring()});
    }
    ASSERT_TRUE(second.has_value());
    // 60 seconds leaves room for the child's own limit of 20. A child that is still running after
    // that is killed so that it does not outlive the test.
    const auto exitCode = second->Wait(60'000);
    if (!exitCode)
        second->Kill();
    // An empty optional is not equal to 0, so a timeout fails here just like a bad exit code.
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(peer.LoggedRequests().size(), 1u); // only the second instance asked

    EXPECT_TRUE(WaitUntil([&] { return wrap.IsOn(L"report", L"fresh"); }));
    EXPECT_FALSE(wrap.IsOn(L"report", L"shipped"));
    wrap.Uninit();
}

// ---- start-up helpers

TEST_F(SwitchWrapTest, TheIdentityComesFromTheChannelValues) {
    const wchar_t* key = L"software\\Pelorin\\Setup";
    ASSERT_TRUE(platform::RegWriteString(platform::RegRoot::LocalMachine, key, L"tid1", L"ch-9"));
    ASSERT_TRUE(platform::RegWriteString(platform::RegRoot::LocalMachine, key, L"tid2", L"1"));
    SwitchIdentity identity = ReadSwitchIdentity();
    EXPECT_EQ(identity.tid1, L"ch-9");
    EXPECT_EQ(identity.tid2, L"1");
    // Values that were never written read as empty strings, not as an error.
    EXPECT_EQ(identity.tod1, L"");
    EXPECT_EQ(identity.tod2, L"");
    EXPECT_EQ(identity.ver, L"");

    // A channel value of the wrong type reads as empty.
    ASSERT_TRUE(platform::RegWriteDword(platform::RegRoot::LocalMachine, key, L"tid1", 9));
    identity = ReadSwitchIdentity();
    EXPECT_EQ(identity.tid1, L"");
    EXPECT_EQ(identity.tid2, L"1");
}

TEST_F(SwitchWrapTest, TheDownloadedCopyLivesInTheProductDataFolder) {
    // Removes what SetUp created, so the call has to make the folder itself.
    fs::remove_all(user.config() / "Pelorin");
    EXPECT_EQ(DefaultDownloadedSwitchPath(),
              (user.config() / "Pelorin" / "data" / "switch_config.dat").wstring());
    EXPECT_TRUE(fs::is_directory(user.config() / "Pelorin" / "data"));
}

TEST_F(SwitchWrapTest, WithoutAProductDataFolderTheBareNameIsUsed) {
    // No folder can be created beneath a regular file, which forces the fallback: a bare name,
    // resolved against the working directory.
    const fs::path blocker = user.root() / "not-a-folder";
    ASSERT_TRUE(WriteFile(blocker, "x"));
    testenv::ScopedEnv config("XDG_CONFIG_HOME", blocker.string());
    EXPECT_EQ(DefaultDownloadedSwitchPath(), L"switch_config.dat");
}

} // namespace
