// Programs the engine starts inherit nothing but their standard streams, and every descriptor the
// engine itself opens is close-on-exec: a tray program that outlives a deployment must not keep
// the deployment's connections, files or locks open.

#include "common/peers.h"
#include "common/test_env.h"
#include "engine/deploy_lock.h"
#include "engine/net.h"
#include "engine/process_control.h"
#include "support/utf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Aborts its transfer once told to, and tells when data has come.
class Holder : public net::IDownloadProgress, public net::IResponseCallback {
public:
    int OnProgress(double now, double) override {
        if (now > 0)
            flowing = true;
        return stop ? 1 : 0;
    }
    void OnData(const char*, int size) override {
        if (size > 0)
            flowing = true;
    }
    std::atomic<bool> flowing{false};
    std::atomic<bool> stop{false};
};

std::set<int> OpenDescriptors() {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

bool IsCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int DomainOf(int fd) {
    int domain = -1;
    socklen_t size = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 ? domain : -1;
}

std::string LinkOf(int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

TEST(DescriptorTest, StartedProgramsSeeOnlyTheirStandardStreams) {
    testenv::IsolatedUser user;
    testpeers::PeersOptions options;
    options.modelMode = "stall"; // progress lines, then the stream stays open
    testpeers::Peers peers(options);
    ASSERT_TRUE(peers.ok()) << peers.error();
    testpeers::ProgramFolder program(&peers);
    ASSERT_TRUE(peers.Publish("/files/big.bin", std::string(4 << 20, 'x')));
    ASSERT_TRUE(peers.SetBehaviour("/files/big.bin", R"({"rate": 65536})"));

    // A transfer and a pull stream held open by other threads, as during a deployment.
    Holder download;
    Holder pull;
    const fs::path target = user.root() / "big.bin";
    std::thread downloader([&] {
        net::DownloadToFile(target.wstring(), peers.Url("/files/big.bin", false), 60, nullptr,
                            nullptr, &download);
    });
    std::thread puller([&] {
        std::string ignored;
        net::PostPullRequestTo(cf::Utf8ToWide(peers.modelServer()) + L"/api/pull",
                               R"({"name":"deepseek-r1:1.5b","stream":true})",
                               net::ResponseSink{&ignored, &pull}, &pull, &pull);
    });
    // And the deployment lock, and a descriptor of ours that is not close-on-exec at all.
    DeploymentLock lock;
    ASSERT_TRUE(lock.Acquire((user.root() / "install").wstring()));
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);

    EXPECT_TRUE(testenv::WaitUntil([&] { return download.flowing && pull.flowing; }, 15000));

    // Every connection, the file being written and the lock are close-on-exec in this process.
    // (libcurl's own wake-up socket pairs are made inside it, out of reach of its open-socket
    // callback; the close-everything-above-2 at start covers them.)
    int connections = 0;
    for (int fd : OpenDescriptors()) {
        const std::string link = LinkOf(fd);
        const bool connection = link.rfind("socket:", 0) == 0 && DomainOf(fd) == AF_INET;
        if (connection || link == target.string() ||
            link.find(cf::WideToUtf8(DeploymentLock::kFileName)) != std::string::npos) {
            connections += connection ? 1 : 0;
            EXPECT_TRUE(IsCloseOnExec(fd)) << fd << " " << link;
        }
    }
    EXPECT_GE(connections, 2);

    const fs::path listing = user.root() / "fds.txt";
    std::optional<platform::Process> lister =
        StartProgram({cf::Utf8ToWide(FD_LISTER_PATH), listing.wstring()});
    ASSERT_TRUE(lister);
    EXPECT_EQ(lister->Wait(10000), 0);
    ::close(inheritable);
    download.stop = true;
    pull.stop = true;
    downloader.join();
    puller.join();

    const auto text = testpeers::ReadWholeFile(listing);
    ASSERT_TRUE(text);
    std::set<int> seen;
    std::istringstream lines(*text);
    for (int fd; lines >> fd;)
        seen.insert(fd);
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
}

} // namespace
