/*
 * Exercises a named event that lives as a file in the user's runtime folder: SignalNamedEvent sets
 * it from anywhere, and a NamedEventWatcher waits for it. A watcher must be opened before it can
 * wait, and a signal is remembered until Reset, while a stop lasts until the watcher is opened
 * again. The tests also cover refused names, foreign processes, and files or folders that vanish
 * or are replaced by links.
 */
#include "platform/named_event.h"

#include "platform/process.h"
#include "support/utf.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using WaitResult = platform::NamedEventWatcher::WaitResult;

namespace {

// The part before the backslash is a namespace prefix and does not appear in the file name; the
// rest is kept as it is, braces included.
const std::wstring kName = L"Global\\SwitchUpdate{9D01ABC3-1848-4f4d-BE12-F763D99621F2}";

class NamedEvent : public ::testing::Test {
protected:
    // Declared first because the paths below are built from its root while the fixture is
    // constructed.
    testenv::IsolatedUser user;
    fs::path runtime = user.root() / "run";
    fs::path eventFile = runtime / "SwitchUpdate{9D01ABC3-1848-4f4d-BE12-F763D99621F2}.event";
};

TEST_F(NamedEvent, LivesAsAPrivateFileInTheRuntimeFolderWithoutTheNamespacePrefix) {
    EXPECT_EQ(platform::NamedEventPath(kName), eventFile.wstring());
    EXPECT_EQ(platform::NamedEventPath(L"Plain"), (runtime / "Plain.event").wstring());

    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    struct stat st {};
    ASSERT_EQ(stat(eventFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask cuts off the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NamedEvent, NamesThatAreNoFileNameAreRefused) {
    // The rule applies to what remains after the prefix: "Global\\" leaves nothing and "Global\\."
    // leaves a dot. A slash or dots would name another folder instead of a file in this one.
    for (const std::wstring name : {L"", L"Global\\", L"a/b", L"..", L"Global\\."}) {
        EXPECT_EQ(platform::NamedEventPath(name), L"") << cf::WideToUtf8(name);
        platform::NamedEventWatcher watcher;
        EXPECT_FALSE(watcher.Open(name)) << cf::WideToUtf8(name);
        EXPECT_FALSE(platform::SignalNamedEvent(name)) << cf::WideToUtf8(name);
    }
}

TEST_F(NamedEvent, OpeningDoesNotSignalOtherWatchers) {
    platform::NamedEventWatcher first, second;
    ASSERT_TRUE(first.Open(kName));
    // The file already exists here, and opening it again must not look like a signal to the first
    // watcher.
    ASSERT_TRUE(second.Open(kName));
    EXPECT_EQ(first.Wait(100ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, SignalStaysUntilReset) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    ASSERT_TRUE(platform::SignalNamedEvent(kName));
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Signalled);
    // Waiting does not use the signal up; only Reset does, so a second wait returns at once.
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Signalled);
    watcher.Reset();
    EXPECT_EQ(watcher.Wait(100ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, EveryWatcherSeesOneSignal) {
    platform::NamedEventWatcher a, b;
    ASSERT_TRUE(a.Open(kName));
    ASSERT_TRUE(b.Open(kName));
    ASSERT_TRUE(platform::SignalNamedEvent(kName));
    EXPECT_EQ(a.Wait(5s), WaitResult::Signalled);
    // Each watcher keeps its own state, so the first one's successful wait takes nothing from the
    // second.
    EXPECT_EQ(b.Wait(5s), WaitResult::Signalled);
}

TEST_F(NamedEvent, StopWakesAWaitOnAnotherThreadAndStays) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    auto waiting = std::async(std::launch::async, [&] { return watcher.Wait(); });
    // The timeout shows that the wait is really blocked before Stop is called.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    watcher.Stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), WaitResult::Stopped);
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Stopped);
}

TEST_F(NamedEvent, SignalComesBeforeAStopThatIsAlsoPending) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    ASSERT_TRUE(platform::SignalNamedEvent(kName));
    watcher.Stop();
    // With both pending the signal wins, so work announced before a shutdown is not lost. The stop
    // is kept and shows up once the signal is reset.
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Signalled);
    watcher.Reset();
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Stopped);
}

TEST_F(NamedEvent, ReopeningClearsAnEarlierStop) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    watcher.Stop();
    ASSERT_TRUE(watcher.Open(kName));
    EXPECT_EQ(watcher.Wait(50ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, TouchFromAnotherProcessSignals) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    // An ordinary program that knows only the path is enough: changing the file's times counts as
    // a signal.
    auto touch = platform::StartProcess({L"touch", eventFile.wstring()});
    ASSERT_TRUE(touch.has_value());
    EXPECT_EQ(touch->Wait(10000), 0);
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Signalled);
}

TEST_F(NamedEvent, OtherFilesOfTheRuntimeFolderDoNotSignal) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    std::ofstream(runtime / "other.lock") << "x";
    // Differs from the watched name only by the missing part in braces, so a comparison of
    // beginnings would be fooled.
    std::ofstream(runtime / "SwitchUpdate.event") << "x";
    EXPECT_EQ(watcher.Wait(200ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, AFileRemovedAndSignalledAgainIsStillSeen) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    fs::remove(eventFile);
    // Signalling creates the file anew. A watch bound to the deleted file alone would miss it.
    ASSERT_TRUE(platform::SignalNamedEvent(kName));
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Signalled);
}

TEST_F(NamedEvent, LosingTheRuntimeFolderEndsTheWaitInsteadOfHanging) {
    platform::NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(kName));
    fs::remove_all(runtime);
    // No signal can arrive once the folder is gone, so the wait must report failure before its 5 s
    // are over.
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Failed);
    fs::create_directories(runtime);
}

TEST_F(NamedEvent, ALinkPlantedOnTheEventFileIsNotFollowed) {
    const fs::path target = user.root() / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, eventFile);
    platform::NamedEventWatcher watcher;
    EXPECT_FALSE(watcher.Open(kName));
    EXPECT_FALSE(platform::SignalNamedEvent(kName));
    std::ifstream in(target);
    std::string text;
    in >> text;
    // Unchanged text shows that neither call wrote through the link or emptied its target.
    EXPECT_EQ(text, "keep");
}

TEST_F(NamedEvent, WaitOnAClosedWatcherFails) {
    platform::NamedEventWatcher watcher;
    // A watcher that was never opened behaves like one that was closed: the wait fails at once
    // instead of blocking.
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Failed);
    ASSERT_TRUE(watcher.Open(kName));
    watcher.Close();
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Failed);
}

} // namespace
