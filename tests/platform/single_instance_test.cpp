/*
 * Checks that only one process at a time holds a named lock and that a later process can forward a
 * text over a Unix socket and get a one-byte answer. The test program doubles as the second
 * process: Spawn starts it again with a role in the environment, the role runs before the test
 * framework, and its exit code tells the parent what happened. The listener's handler runs in the
 * message loop of the thread that started it, so a test either pumps that loop while a child
 * connects or moves the client to a worker thread. Lock and socket files live in a runtime folder
 * set up for each test.
 */
#include "platform/single_instance.h"

#include "platform/folders.h"
#include "platform/message_queue.h"
#include "support/utf.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::wstring kClass = L"Pelorin_{D560550F-564F-4e56-B5E3-D29257C7D3AB}";
const std::wstring kMutex = L"Pelorin_{A15DC42C-12E7-4ac2-82B2-4A6B36E8E459}";

// ---- the second process: this test program started again with a role -------------------------

int RunChildRole(const std::string& role) {
    // A missing name turns into an empty one, which Acquire refuses with EINVAL. The lock role
    // then ends with 2, apart from the 1 that means "held by someone else".
    const char* name = std::getenv("PELORIN_SI_NAME");
    if (role == "lock") {
        platform::InstanceLock lock;
        int code = lock.Acquire(cf::Utf8ToWide(name ? name : ""));
        return code == 0 ? 0 : (code == EWOULDBLOCK ? 1 : 2);
    }
    // Reports over standard output once the lock is taken, so the parent can wait for that byte
    // and need not guess a delay.
    if (role == "hold") {
        platform::InstanceLock lock;
        if (lock.Acquire(cf::Utf8ToWide(name ? name : "")) != 0) {
            return 1;
        }
        (void)!write(STDOUT_FILENO, "1", 1);
        pause(); // until killed
        return 0;
    }
    // Touches no lock of its own; it only has to stay alive while the parent checks that it did
    // not inherit one.
    if (role == "sleep") {
        std::this_thread::sleep_for(10s);
        return 0;
    }
    if (role == "forward") {
        // Starts from the default limits and changes just those the parent passes in, so a test
        // can shorten the wait.
        platform::ForwardLimits limits;
        if (const char* ms = std::getenv("PELORIN_SI_REPLY_MS")) {
            limits.replyTimeoutMs = std::atoi(ms);
        }
        if (const char* attempts = std::getenv("PELORIN_SI_ATTEMPTS")) {
            limits.connectAttempts = std::atoi(attempts);
        }
        const char* text = std::getenv("PELORIN_SI_TEXT");
        auto result = platform::SendToFirstInstance(cf::Utf8ToWide(name ? name : ""),
                                                    cf::Utf8ToWide(text ? text : ""), limits);
        // Maps the outcome to an exit code. Answers are shifted by 10 to keep them apart from the
        // failure codes 3 to 7: an answer of 1 gives 11. An exit status keeps only eight bits, so
        // this holds for answers up to 245.
        switch (result.status) {
        case platform::ForwardStatus::Answered:
            return 10 + result.answer;
        case platform::ForwardStatus::NoInstance:
            return 3;
        case platform::ForwardStatus::NoAnswer:
            return 4;
        case platform::ForwardStatus::Refused:
            return 5;
        case platform::ForwardStatus::TooLong:
            return 6;
        }
        return 7;
    }
    // A misspelt role ends with 100, so it cannot pass for a successful 0.
    return 100;
}

// Runs before the test framework when this program was started as a second process.
const bool kIsChild = [] {
    // Without this variable the program is the normal test run, and start-up simply continues.
    const char* role = std::getenv("PELORIN_SI_CHILD");
    if (role == nullptr) {
        return false;
    }
    // Ends the child during static initialization, so main and the tests never run in it. Role
    // code may use the constants defined above in this source, but objects with dynamic
    // initialization in other translation units may not be ready yet.
    _exit(RunChildRole(role));
}();

// A pid of -1 means not started or already waited for, and a stdoutFd of -1 means there is no pipe
// to close. WaitExit resets both, so neither is used twice.
struct Child {
    pid_t pid = -1;
    int stdoutFd = -1;
};

// The child gets a copy of the current environment with vars appended, so it works in the same
// isolated user folders as the test. Without captureStdout it shares this program's standard
// output.
Child Spawn(const std::map<std::string, std::string>& vars, bool captureStdout = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const auto& [k, v] : vars) {
        env.push_back(k + "=" + v);
    }
    // These pointers refer into the strings in env, so env must not change from here until the
    // child is started. The array has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // Names the running program itself, whatever its path or the current folder is.
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (captureStdout) {
        // O_CLOEXEC keeps both original pipe ends out of the child. The copy that dup2 makes on
        // standard output does not carry the flag and is the only end the child keeps.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    Child child;
    if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        // A failed start may leave the pid unspecified, so it is set back to the value that
        // WaitExit and Kill recognize.
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (captureStdout) {
        // The parent has to drop its writing end. Otherwise a read would block forever if the
        // child died without writing, because the pipe would still have a writer.
        close(pipeFds[1]);
        child.stdoutFd = pipeFds[0];
    }
    return child;
}

// Gives the exit code, or -1 if the child never started, could not be waited for or was ended by a
// signal. The pid is cleared after a successful wait, since the system may give the number to
// another process.
int WaitExit(Child& child) {
    int status = 0;
    if (child.stdoutFd >= 0) {
        close(child.stdoutFd);
        child.stdoutFd = -1;
    }
    if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid) {
        return -1;
    }
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGKILL cannot be caught, so no destructor in the child gets to release anything. Waiting
// afterwards ensures that the process is gone when this returns.
void Kill(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        WaitExit(child);
    }
}

std::string Narrow(const std::wstring& text) {
    return cf::WideToUtf8(text);
}

// Serves the calling thread's loop until WM_QUIT, with a safety limit.
void PumpUntilQuit() {
    // Fails the test after 15 seconds and ends the loop, where a lost answer would otherwise hang
    // the whole run. Tests that use the loop must stay below that time.
    platform::TimerId guard = platform::SetTimer(
        0, 0, 15000, [](platform::WindowHandle, std::uint32_t, platform::TimerId, std::uint32_t) {
            ADD_FAILURE() << "the loop did not end in time";
            platform::PostQuitMessage(1);
        });
    platform::Message m;
    while (platform::GetMessage(m) > 0) {
        platform::DispatchMessage(m);
    }
    // Left running, the timer could fire in the loop of a later test on this thread.
    platform::KillTimer(0, guard);
}

// Runs `client` on a worker while this thread serves the listener; ends when the client is done.
void RunClientWhileServing(const std::function<void()>& client) {
    // The queue must exist before the worker starts, because a quick client could post its quit
    // message before this thread has entered the loop.
    platform::EnsureMessageQueue();
    const platform::ThreadId self = platform::CurrentThreadId();
    std::thread worker([&] {
        client();
        // Posted only after the client has returned, so the loop keeps serving for as long as the
        // client needs it.
        platform::PostThreadMessage(self, platform::WM_QUIT, 0, 0);
    });
    PumpUntilQuit();
    // After the join, the results that the client stored through references can be read without a
    // race.
    worker.join();
}

// Gives a connected descriptor that the caller must close, or -1 if nobody listens on the path.
int ConnectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed structure always keeps a
    // terminator; a longer path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Listens on the path without ever answering (a hung first instance).
int ListenRaw(const std::string& path) {
    // Never calls accept. The kernel still completes connections up to the backlog of 4, so a
    // client can connect and send but gets no reply.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Binding creates the socket file, and closing the descriptor later does not remove it. The
    // stale socket test builds on that.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds the length prefix of a message: four bytes, lowest first. A size of 300, which is 0x12C,
// gives 2C 01 00 00.
std::string Header(std::uint32_t size) {
    std::string header;
    for (int shift = 0; shift < 32; shift += 8) {
        header.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    return header;
}

// Reads one byte with a limit: the byte, -1 for a hang-up, -2 for a time-out.
int ReadAnswer(int fd, int timeoutMs) {
    // A byte is returned as 0 to 255, so it cannot be confused with the negative results. An error
    // from recv, such as a reset connection, counts as a hang-up too.
    pollfd item{fd, POLLIN, 0};
    if (poll(&item, 1, timeoutMs) <= 0) {
        return -2;
    }
    unsigned char byte = 0;
    return recv(fd, &byte, 1, 0) == 1 ? byte : -1;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // Must be declared before socketPath_: members are initialized in this order, and the path is
    // computed from the folder that this object sets up.
    testenv::IsolatedUser user_;
    std::string socketPath_ = Narrow(platform::InstanceSocketPath(kClass));
};

// ---- instance lock ----

TEST_F(SingleInstanceTest, LockFileLivesInTheRuntimeFolder) {
    std::wstring path = platform::InstanceLockPath(kMutex);
    EXPECT_EQ(path, cf::Utf8ToWide((user_.root() / "run").string()) + L"/" + kMutex + L".lock");
    EXPECT_EQ(platform::InstanceSocketPath(kClass),
              cf::Utf8ToWide((user_.root() / "run").string()) + L"/" + kClass + L".sock");
}

TEST_F(SingleInstanceTest, NamesThatAreNotPlainFileNamesAreRefused) {
    // The names become part of a path. A slash or a dot name would point outside the runtime
    // folder or at the folder itself, and a zero inside would cut the name short in a system call.
    for (const std::wstring& bad :
         {std::wstring(L""), std::wstring(L"."), std::wstring(L".."), std::wstring(L"../escape"),
          std::wstring(L"a/b"), std::wstring(L"a\0b", 3)}) {
        platform::InstanceLock lock;
        EXPECT_EQ(lock.Acquire(bad), EINVAL);
        EXPECT_FALSE(lock.Held());
        // An empty path is how the path function reports a refused name.
        EXPECT_TRUE(platform::InstanceLockPath(bad).empty());
    }
}

TEST_F(SingleInstanceTest, OnlyOneHolderAtATimeWithinTheProcess) {
    platform::InstanceLock first, second;
    EXPECT_EQ(first.Acquire(kMutex), 0);
    EXPECT_EQ(first.Acquire(kMutex), 0); // already ours
    // Two objects in one process exclude each other. A classic POSIX record lock belongs to the
    // whole process and would let the second one succeed.
    EXPECT_EQ(second.Acquire(kMutex), EWOULDBLOCK);
    first.Release();
    EXPECT_EQ(second.Acquire(kMutex), 0);
    struct stat info {};
    ASSERT_EQ(stat(Narrow(platform::InstanceLockPath(kMutex)).c_str(), &info), 0);
    // The mask drops the file type bits; what remains must allow reading and writing for the owner
    // only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, ASecondProcessSeesTheLockHeld) {
    const std::map<std::string, std::string> vars = {{"PELORIN_SI_CHILD", "lock"},
                                                     {"PELORIN_SI_NAME", Narrow(kMutex)}};
    platform::InstanceLock lock;
    ASSERT_EQ(lock.Acquire(kMutex), 0);
    Child held = Spawn(vars);
    // The child's exit code 1 means that the lock was held; after the release, a fresh child must
    // get it and end with 0.
    EXPECT_EQ(WaitExit(held), 1);
    lock.Release();
    Child free = Spawn(vars);
    EXPECT_EQ(WaitExit(free), 0);
}

TEST_F(SingleInstanceTest, TheLockEndsWithItsProcess) {
    Child holder = Spawn({{"PELORIN_SI_CHILD", "hold"}, {"PELORIN_SI_NAME", Narrow(kMutex)}}, true);
    ASSERT_GT(holder.pid, 0);
    char byte = 0;
    // Blocks until the child reports. If the child ends without the lock, the pipe closes, read
    // gives 0 and the test stops here.
    ASSERT_EQ(read(holder.stdoutFd, &byte, 1), 1); // it holds the lock now
    platform::InstanceLock lock;
    EXPECT_EQ(lock.Acquire(kMutex), EWOULDBLOCK);
    // Kill returns only after the process is gone, so the next Acquire needs no retry.
    Kill(holder);
    EXPECT_EQ(lock.Acquire(kMutex), 0);
}

TEST_F(SingleInstanceTest, ChildProcessesDoNotInheritTheLock) {
    platform::InstanceLock lock;
    ASSERT_EQ(lock.Acquire(kMutex), 0);
    // Started while the lock is held. If the lock's descriptor passed into this process, it could
    // keep the lock alive after the release below.
    Child sleeper = Spawn({{"PELORIN_SI_CHILD", "sleep"}}); // like an installer we started
    lock.Release();
    Child next = Spawn({{"PELORIN_SI_CHILD", "lock"}, {"PELORIN_SI_NAME", Narrow(kMutex)}});
    EXPECT_EQ(WaitExit(next), 0);
    // Cuts the ten-second sleep short.
    Kill(sleeper);
}

// ---- forwarding ----

TEST_F(SingleInstanceTest, ASecondProcessForwardsItsTextAndGetsTheAnswer) {
    // Quotes, Chinese characters and an emoji show that the text survives the conversion to UTF-8
    // and back, through the environment as well as the socket.
    const std::wstring sent =
        L"\"/opt/pelorin/pelorin\" /open:2 /from:\"4\" \u4E2D\u6587 \U0001F600";
    std::wstring received;
    platform::ThreadId handlerThread = 0;
    platform::InstanceListener listener;
    // Posting the quit message from inside the handler ends the loop after this one text. The
    // returned 1 must still reach the waiting child, which turns it into exit code 11.
    ASSERT_TRUE(listener.Start(kClass, [&](const std::wstring& text) -> std::uint8_t {
        received = text;
        handlerThread = platform::CurrentThreadId();
        platform::PostQuitMessage(0);
        return 1;
    }));

    Child second = Spawn({{"PELORIN_SI_CHILD", "forward"},
                          {"PELORIN_SI_NAME", Narrow(kClass)},
                          {"PELORIN_SI_TEXT", Narrow(sent)}});
    PumpUntilQuit();
    EXPECT_EQ(WaitExit(second), 11); // answered with 1
    EXPECT_EQ(received, sent);
    // The handler runs on the thread that started the listener, which is why it can fill plain
    // local variables without a lock.
    EXPECT_EQ(handlerThread, platform::CurrentThreadId());
}

TEST_F(SingleInstanceTest, ASecondProcessFindsAFirstInstanceThatStartsLate) {
    // Starts before there is a listener, so the child depends on its repeated connect attempts.
    Child second = Spawn({{"PELORIN_SI_CHILD", "forward"},
                          {"PELORIN_SI_NAME", Narrow(kClass)},
                          {"PELORIN_SI_TEXT", "/open:2"}});
    std::this_thread::sleep_for(350ms); // a few connect attempts miss
    std::wstring received;
    platform::InstanceListener listener;
    ASSERT_TRUE(listener.Start(kClass, [&](const std::wstring& text) -> std::uint8_t {
        received = text;
        platform::PostQuitMessage(0);
        return 0;
    }));
    PumpUntilQuit();
    // Here the answer is 0, which still counts as an answer: 10 + 0.
    EXPECT_EQ(WaitExit(second), 10);
    EXPECT_EQ(received, L"/open:2");
}

TEST_F(SingleInstanceTest, WithoutAFirstInstanceTheSecondGivesUp) {
    platform::ForwardLimits limits;
    // Three attempts 10 ms apart keep the test short; the result must be NoInstance, not a wait
    // for a reply.
    limits.connectAttempts = 3;
    limits.connectIntervalMs = 10;
    auto result = platform::SendToFirstInstance(kClass, L"/open:2", limits);
    EXPECT_EQ(result.status, platform::ForwardStatus::NoInstance);
}

TEST_F(SingleInstanceTest, AFirstInstanceThatNeverAnswersTimesOut) {
    // Connecting and sending succeed against this socket, so only the limit on the reply can end
    // the call.
    int hung = ListenRaw(socketPath_);
    ASSERT_GE(hung, 0);
    platform::ForwardLimits limits;
    limits.replyTimeoutMs = 300;
    auto result = platform::SendToFirstInstance(kClass, L"/open:2", limits);
    EXPECT_EQ(result.status, platform::ForwardStatus::NoAnswer);
    close(hung);
}

TEST_F(SingleInstanceTest, ASecondProcessTimesOutOnAHungFirstInstance) {
    int hung = ListenRaw(socketPath_);
    ASSERT_GE(hung, 0);
    Child second = Spawn({{"PELORIN_SI_CHILD", "forward"},
                          {"PELORIN_SI_NAME", Narrow(kClass)},
                          {"PELORIN_SI_TEXT", "/open:2"},
                          {"PELORIN_SI_REPLY_MS", "300"}});
    // Exit code 4 stands for NoAnswer, reached with the 300 ms limit passed through the
    // environment.
    EXPECT_EQ(WaitExit(second), 4);
    close(hung);
}

TEST_F(SingleInstanceTest, TooLongTextsAreNotSent) {
    platform::ForwardLimits limits;
    limits.connectAttempts = 1;
    // The letter a takes one byte in UTF-8, so the text is exactly one byte over the limit. No
    // listener runs here, and still the result is TooLong and not NoInstance.
    auto result = platform::SendToFirstInstance(
        kClass, std::wstring(platform::kMaxForwardedBytes + 1, L'a'), limits);
    EXPECT_EQ(result.status, platform::ForwardStatus::TooLong);
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
    // An instance that crashed left its socket file behind.
    int stale = ListenRaw(socketPath_);
    ASSERT_GE(stale, 0);
    // Leaves the file behind without a listener. The two checks below confirm that the path is
    // occupied but refuses connections.
    close(stale);
    ASSERT_TRUE(std::filesystem::exists(socketPath_));
    ASSERT_LT(ConnectRaw(socketPath_), 0);

    platform::InstanceListener listener;
    ASSERT_TRUE(listener.Start(kClass, [](const std::wstring&) -> std::uint8_t { return 7; }));
    platform::ForwardResult result;
    RunClientWhileServing([&] { result = platform::SendToFirstInstance(kClass, L"/from:1"); });
    EXPECT_EQ(result.status, platform::ForwardStatus::Answered);
    EXPECT_EQ(result.answer, 7);
}

TEST_F(SingleInstanceTest, SomethingElseOnTheSocketPathIsLeftAlone) {
    { std::ofstream(socketPath_) << "not a socket"; }
    platform::InstanceListener listener;
    // Start may replace a dead socket, but a regular file on the path is not its own, so it has to
    // give up and keep the content.
    EXPECT_FALSE(listener.Start(kClass, [](const std::wstring&) -> std::uint8_t { return 1; }));
    EXPECT_FALSE(listener.Running());
    std::ifstream in(socketPath_);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "not a socket");
}

TEST_F(SingleInstanceTest, TheSocketIsPrivateAndRemovedOnStop) {
    platform::InstanceListener listener;
    ASSERT_TRUE(listener.Start(kClass, [](const std::wstring&) -> std::uint8_t { return 1; }));
    struct stat info {};
    // Uses lstat so that a symbolic link would show up as a link and not as the socket it points
    // to.
    ASSERT_EQ(lstat(socketPath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    // No temporary name is left beside it.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(user_.root() / "run")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    listener.Stop();
    EXPECT_FALSE(std::filesystem::exists(socketPath_));
}

TEST_F(SingleInstanceTest, OversizedTextsAreDroppedWithoutAnAnswer) {
    int calls = 0;
    platform::InstanceListener listener;
    // The last argument lowers the size limit to 16 bytes, so a small message is enough to exceed
    // it.
    ASSERT_TRUE(listener.Start(
        kClass,
        [&](const std::wstring&) -> std::uint8_t {
            ++calls;
            return 1;
        },
        16));
    int answer = 0;
    RunClientWhileServing([&] {
        int fd = ConnectRaw(socketPath_);
        // Announces and sends 17 bytes, one more than the listener allows.
        std::string message = Header(17) + std::string(17, 'x');
        (void)!send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        answer = ReadAnswer(fd, 5000);
        close(fd);
    });
    // A hang-up is expected, not the -2 of a time-out: the listener must close the connection
    // actively.
    EXPECT_EQ(answer, -1); // hung up
    EXPECT_EQ(calls, 0);
}

TEST_F(SingleInstanceTest, TextsArrivingInPiecesAreReassembled) {
    std::wstring received;
    platform::InstanceListener listener;
    ASSERT_TRUE(listener.Start(kClass, [&](const std::wstring& text) -> std::uint8_t {
        received = text;
        return 9;
    }));
    int answer = 0;
    RunClientWhileServing([&] {
        int fd = ConnectRaw(socketPath_);
        const std::string text = "/open:2 /from:\xE4\xB8\xAD"; // the CJK character split below
        const std::string message = Header(static_cast<std::uint32_t>(text.size())) + text;
        std::size_t sent = 0;
        // The message has 21 bytes: 4 of length and 17 of text. The cuts fall inside the length at
        // 2, inside the text at 9, and at 20 before the last byte of the three-byte character. The
        // pauses make it likely that each piece arrives as a separate read.
        for (std::size_t cut : {std::size_t{2}, std::size_t{9}, std::size_t{20}}) {
            (void)!send(fd, message.data() + sent, cut - sent, MSG_NOSIGNAL);
            sent = cut;
            std::this_thread::sleep_for(30ms);
        }
        (void)!send(fd, message.data() + 20, message.size() - 20, MSG_NOSIGNAL);
        answer = ReadAnswer(fd, 5000);
        close(fd);
    });
    EXPECT_EQ(answer, 9);
    EXPECT_EQ(received, L"/open:2 /from:\u4E2D");
}

TEST_F(SingleInstanceTest, APeerThatHangsUpEarlyIsForgotten) {
    int calls = 0;
    platform::InstanceListener listener;
    ASSERT_TRUE(listener.Start(kClass, [&](const std::wstring&) -> std::uint8_t {
        ++calls;
        return 1;
    }));
    platform::ForwardResult after;
    RunClientWhileServing([&] {
        int fd = ConnectRaw(socketPath_);
        // Promises 100 bytes but delivers 3 before closing, so the message can never be completed.
        std::string partial = Header(100) + "abc";
        (void)!send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        close(fd);
        // The listener still serves the next one.
        after = platform::SendToFirstInstance(kClass, L"/open:2");
    });
    // The single call comes from the second client; the unfinished message must not reach the
    // handler.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(after.status, platform::ForwardStatus::Answered);
}

TEST_F(SingleInstanceTest, IdlePeersAreLimitedAndDroppedAfterFiveSeconds) {
    platform::InstanceListener listener;
    ASSERT_TRUE(listener.Start(kClass, [](const std::wstring&) -> std::uint8_t { return 3; }));
    std::vector<int> idle;
    int extra = -1;
    int extraAnswer = 0;
    std::vector<int> idleAnswers;
    platform::ForwardResult after;
    RunClientWhileServing([&] {
        // Eight silent connections fill the listener's limit, and the ninth below is the one too
        // many.
        for (int i = 0; i < 8; ++i) {
            idle.push_back(ConnectRaw(socketPath_)); // connect and say nothing
        }
        // Gives the listener time to accept the eight before the extra one arrives.
        std::this_thread::sleep_for(200ms);
        extra = ConnectRaw(socketPath_);
        // The wait of 2 seconds is shorter than the five-second stall limit, so a hang-up here can
        // only come from the limit on connections.
        extraAnswer = ReadAnswer(extra, 2000); // over the limit: hung up at once
        for (int fd : idle) {
            // The eight connections run out at about the same time, so the loop takes about five
            // seconds in all and stays below the 15 seconds of PumpUntilQuit.
            idleAnswers.push_back(ReadAnswer(fd, 8000)); // hung up after the stall limit
        }
        // Shows that the dropped peers have freed their places.
        after = platform::SendToFirstInstance(kClass, L"/open:2");
    });
    EXPECT_EQ(extraAnswer, -1);
    EXPECT_EQ(idleAnswers, std::vector<int>(8, -1));
    EXPECT_EQ(after.status, platform::ForwardStatus::Answered);
    EXPECT_EQ(after.answer, 3);
    for (int fd : idle) {
        close(fd);
    }
    close(extra);
}

TEST_F(SingleInstanceTest, TheHandlerMayStopTheListener) {
    platform::InstanceListener listener;
    ASSERT_TRUE(listener.Start(kClass, [&](const std::wstring&) -> std::uint8_t {
        // Stops the listener while it is still inside the call to this handler. The connection
        // being served has to survive that, because the 5 returned next must still be sent.
        listener.Stop();
        return 5;
    }));
    platform::ForwardResult result;
    RunClientWhileServing([&] { result = platform::SendToFirstInstance(kClass, L"/x"); });
    EXPECT_EQ(result.status, platform::ForwardStatus::Answered);
    EXPECT_EQ(result.answer, 5);
    EXPECT_FALSE(listener.Running());
}

// Records what a WM_COPYDATA message delivers so that the test can check it after the loop has
// ended; other messages are reported as not handled.
class CopyDataWindow : public platform::IMessageTarget {
public:
    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam lParam,
                       platform::LResult& result) override {
        if (message != platform::WM_COPYDATA) {
            return false;
        }
        wParamSeen = wParam;
        const auto* copy = reinterpret_cast<const platform::CopyData*>(lParam);
        dataSeen = copy->data;
        sizeSeen = copy->size;
        const auto* chars = static_cast<const wchar_t*>(copy->bytes);
        // The size is in bytes and includes the terminator, so the last character sits at size /
        // sizeof(wchar_t) - 1. This needs a size of at least one character.
        terminated = chars[copy->size / sizeof(wchar_t) - 1] == L'\0';
        // Copies the text up to its terminator, as the payload belongs to the sender and need not
        // outlive the call.
        text.assign(chars);
        // This result travels back as the answer byte, while the return value only says that the
        // message was handled.
        result = 1;
        return true;
    }
    platform::WParam wParamSeen = 0;
    std::uintptr_t dataSeen = 0;
    std::uint32_t sizeSeen = 0;
    bool terminated = false;
    std::wstring text;
};

TEST_F(SingleInstanceTest, TextsReachAWindowAsCopyData) {
    CopyDataWindow target;
    platform::WindowHandle window = platform::RegisterTarget(&target, kClass);
    platform::InstanceListener listener;
    ASSERT_TRUE(listener.StartForWindow(kClass, window));
    platform::ForwardResult result;
    RunClientWhileServing(
        [&] { result = platform::SendToFirstInstance(kClass, L"/open:2 /from:4"); });
    EXPECT_EQ(result.status, platform::ForwardStatus::Answered);
    EXPECT_EQ(result.answer, 1);
    EXPECT_EQ(target.wParamSeen, 256u);
    EXPECT_EQ(target.dataSeen, 1u);
    // The text has 15 characters, so with the terminator and a four-byte wchar_t the size is 64.
    EXPECT_EQ(target.sizeSeen, (target.text.size() + 1) * sizeof(wchar_t));
    EXPECT_TRUE(target.terminated);
    EXPECT_EQ(target.text, L"/open:2 /from:4");
    // The registration holds a pointer to target, so it has to end before target goes out of
    // scope. The handle is stale from here on, and a start with it must be refused.
    platform::UnregisterTarget(window);
    EXPECT_FALSE(listener.StartForWindow(kClass, window)); // gone window
}

} // namespace
