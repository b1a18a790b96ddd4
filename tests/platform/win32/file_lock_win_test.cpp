/*
 * Tests a lock held on a file, with several FileLock objects in one process standing in for
 * separate programs. TryLock takes the path, the mode, a note to store in the file and an optional
 * string that receives the holder's note. It answers Locked, Busy when another holder stands in
 * the way, or Failed when the file cannot be used at all.
 */
#include "platform/file_lock.h"

#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "win_test_env.h"

namespace platform {
namespace {

using Mode = FileLock::Mode;
using Result = FileLock::Result;

class FileLockTest : public ::testing::Test {
protected:
    std::wstring LockFile() const { return temp_.Sub(L"deploy.lock"); }
    testing::TempFolder temp_;
};

// What the second caller must get while the first holds the lock; only two shared holders go
// together.
struct Pair {
    Mode first;
    Mode second;
    Result expected;
};

TEST_F(FileLockTest, HoldersOfThisProcessMeetAsOthersWould) {
    const Pair cases[] = {
        {Mode::Exclusive, Mode::Exclusive, Result::Busy},
        {Mode::Exclusive, Mode::Shared, Result::Busy},
        {Mode::Shared, Mode::Exclusive, Result::Busy},
        {Mode::Shared, Mode::Shared, Result::Locked},
    };
    for (const Pair& c : cases) {
        // Both locks end with the loop body, so every case must find the file free again, or the
        // ASSERT below stops the test.
        FileLock first, second;
        ASSERT_EQ(first.TryLock(LockFile(), c.first, "pid 1\n", nullptr), Result::Locked);
        EXPECT_EQ(second.TryLock(LockFile(), c.second, "pid 2\n", nullptr), c.expected);
        EXPECT_EQ(second.Held(), c.expected == Result::Locked);
    }
}

TEST_F(FileLockTest, ARefusedCallerReadsTheHoldersNote) {
    FileLock holder;
    ASSERT_EQ(holder.TryLock(LockFile(), Mode::Exclusive, "pid 4242\n", nullptr), Result::Locked);
    // The note is readable by anyone while the lock is held.
    EXPECT_EQ(ReadWholeFile(LockFile()), "pid 4242\n");
    FileLock other;
    std::string note;
    EXPECT_EQ(other.TryLock(LockFile(), Mode::Exclusive, "pid 7\n", &note), Result::Busy);
    EXPECT_EQ(note, "pid 4242\n");
    // The refused caller's own note, "pid 7", must not have reached the file.
    EXPECT_EQ(ReadWholeFile(LockFile()), "pid 4242\n");
}

TEST_F(FileLockTest, UnlockingAndMovingHandTheLockOn) {
    FileLock first;
    ASSERT_EQ(first.TryLock(LockFile(), Mode::Exclusive, "a", nullptr), Result::Locked);
    FileLock moved = std::move(first);
    // The moved-from lock must know that it no longer holds anything, as the file is now held
    // through moved alone.
    EXPECT_FALSE(first.Held());
    EXPECT_TRUE(moved.Held());
    FileLock second;
    EXPECT_EQ(second.TryLock(LockFile(), Mode::Exclusive, "b", nullptr), Result::Busy);
    moved.Unlock();
    EXPECT_EQ(second.TryLock(LockFile(), Mode::Exclusive, "b", nullptr), Result::Locked);
    // The new holder's note replaces the old one.
    EXPECT_EQ(ReadWholeFile(LockFile()), "b");
}

TEST_F(FileLockTest, WhatCannotBeALockFileFails) {
    FileLock lock;
    EXPECT_EQ(lock.TryLock(temp_.Path(), Mode::Exclusive, "", nullptr), Result::Failed);
    // Missing parent folders are not created for a lock file.
    EXPECT_EQ(lock.TryLock(temp_.Sub(L"no\\folder\\x.lock"), Mode::Exclusive, "", nullptr),
              Result::Failed);
    EXPECT_EQ(lock.TryLock(L"", Mode::Shared, "", nullptr), Result::Failed);
    EXPECT_FALSE(lock.Held());
}

} // namespace
} // namespace platform
