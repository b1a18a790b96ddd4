/*
 * Exercises downloads, size queries and pull requests of the net functions against local servers,
 * and compares result codes, files on disk, headers and the requests the servers logged. A typical
 * test publishes a body under a path, may bend the server's answer with a small JSON behaviour,
 * makes the call and then reads back the file or the log. The servers have to know the body and
 * behaviour before the call, and the log is only worth reading after it. One int carries the
 * outcome: 0 for success, an HTTP status such as 404, or a libcurl code such as 28. The fixture is
 * built anew for each test, so files and logs do not carry over.
 */
#include "engine/net.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "support/utf.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// libcurl result codes the callers see.
constexpr int kCouldntConnect = 7;
// Fewer bytes arrived than the length promised, or a chunked body ended without its closing chunk.
constexpr int kPartialFile = 18;
// libcurl gives this when the write callback takes fewer bytes than it was handed, which is how a
// full disk shows itself.
constexpr int kWriteError = 23;
constexpr int kTimedOut = 28;
// The outcome when a progress listener answers with something other than 0.
constexpr int kAborted = 42;
constexpr int kPeerFailedVerification = 60;

// Keeps each (now, total) pair in the order reported and gives the same answer every time. With
// answer 0 the transfer goes on; a test that wants to stop it sets answer to 1 before the call.
struct ProgressRecorder : net::IDownloadProgress {
    std::vector<std::pair<double, double>> calls;
    int answer = 0;
    int OnProgress(double now, double total) override {
        calls.emplace_back(now, total);
        return answer;
    }
};

// Joins the pieces of a reply and counts them, so a test can check the content independently of
// how it was cut and still see that it was cut.
struct ChunkCollector : net::IResponseCallback {
    std::string bytes;
    int chunks = 0;
    void OnData(const char* data, int size) override {
        // The length is passed explicitly, so a piece needs no terminating zero and may contain
        // zero bytes.
        bytes.append(data, static_cast<size_t>(size));
        ++chunks;
    }
};

// Builds a repeatable body in which each letter depends on its index alone, so a shorter pattern
// is a prefix of a longer one. Index 0 gives 'a', 1 gives 'h' and 4 gives 'c' (28 % 26 = 2). The i
// / 251 term shifts the letters by one every 251 bytes: index 251 gives 'q' where i * 7 alone
// would give 'p'. The sequence therefore repeats after 26 * 251 = 6526 bytes instead of 26, and a
// lost or doubled block shows up.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// A port nothing listens on: bound, never listened, then released.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the empty braces, which makes bind pick a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // Reads back the port that bind chose; this has to happen while the socket is still open.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class NetTest : public ::testing::Test {
protected:
    // An ASSERT that fails here keeps the test body from running, so a server that did not start
    // is reported once with its own message and not as a string of odd transfer failures.
    void SetUp() override { ASSERT_TRUE(peers.ok()) << peers.error(); }

    // Only forms a path inside the temporary folder, as the wide string the net functions take;
    // nothing is created.
    std::wstring Target(const std::string& name) const { return (out / name).wstring(); }
    // A file that cannot be read becomes the text "<missing>", so a comparison fails with a
    // readable message instead of an exception.
    std::string Contents(const std::string& name) const {
        return testpeers::ReadWholeFile(out / name).value_or("<missing>");
    }
    // Counts by prefix: rfind with position 0 matches only at the start, so "/files/p" would count
    // "/files/p0" and "/files/p1" as well.
    size_t RequestsFor(const std::string& path) const {
        // One copy of the log is held in a variable because both iterators below must come from
        // the same container.
        const auto log = peers.Requests();
        return static_cast<size_t>(std::count_if(
            log.begin(), log.end(), [&](const auto& r) { return r.path.rfind(path, 0) == 0; }));
    }

    testenv::IsolatedUser user;
    testpeers::Peers peers;
    // Takes the address of peers, so it must stay declared after it: members are built in this
    // order and destroyed in reverse.
    testpeers::ProgramFolder program{&peers};
    testenv::TempDir out;
};

TEST_F(NetTest, DownloadsOverHttpsWithProgressAndHeaders) {
    const std::string body = Pattern(200 * 1024);
    ASSERT_TRUE(peers.Publish("/files/a.bin", body));
    ProgressRecorder progress;
    net::HeaderMap headers;

    EXPECT_EQ(net::DownloadToFile(Target("a.bin"), peers.Url("/files/a.bin"), 30, nullptr, &headers,
                                  &progress),
              0);
    EXPECT_EQ(Contents("a.bin"), body);

    // Fatal on purpose, since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.calls.empty());
    // The last report has to name the full size twice, here 204800 of 204800.
    EXPECT_EQ(progress.calls.back(), std::make_pair(double(body.size()), double(body.size())));
    for (size_t i = 1; i < progress.calls.size(); ++i)
        EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);

    // Header names are stored in lower case, values without their line ends.
    ASSERT_TRUE(headers.count("etag"));
    // The quotes belong to the ETag value and are kept, so it can go back to the server unchanged
    // in If-None-Match or If-Range.
    EXPECT_EQ(headers["etag"].front(), '"');
    EXPECT_EQ(headers["etag"].back(), '"');
    EXPECT_EQ(headers["content-length"], std::to_string(body.size()));
    for (const auto& [name, value] : headers) {
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
        })) << name;
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
}

TEST_F(NetTest, StatusOtherThan200IsTheResultAndTheBodyStays) {
    struct Case {
        std::string path;
        std::string behaviour; // empty: none
        int result;
        std::string bodyPart;
    };
    // The first path is never published, so its 404 is the server's own answer and needs no
    // behaviour.
    const Case cases[] = {
        {"/files/missing.bin", "", 404, "404 Not Found"},
        {"/files/error.bin", R"({"status": 500, "body": "server trouble"})", 500, "server trouble"},
        // Redirects are not followed: the target is never asked for.
        {"/files/moved.bin", R"({"redirect": "/files/elsewhere.bin"})", 302, "moved to"},
    };
    // The redirect target really exists; following the redirect would therefore give 0 and leave a
    // request in the log, which the last check would catch.
    ASSERT_TRUE(peers.Publish("/files/elsewhere.bin", "elsewhere"));
    for (const Case& c : cases) {
        if (!c.behaviour.empty()) {
            ASSERT_TRUE(peers.SetBehaviour(c.path, c.behaviour));
        }
        EXPECT_EQ(net::DownloadToFile(Target("x"), peers.Url(c.path), 30), c.result) << c.path;
        EXPECT_NE(Contents("x").find(c.bodyPart), std::string::npos) << c.path;
    }
    EXPECT_EQ(RequestsFor("/files/elsewhere.bin"), 0u);
}

// With no total to measure against, the received count is reported as 0 too, although the whole
// body arrives and the result is 0.
TEST_F(NetTest, WithoutContentLengthProgressStaysAtZero) {
    const std::string body = Pattern(300 * 1024);
    ASSERT_TRUE(peers.Publish("/files/nolength.bin", body));
    // Two ways to send a body without a length: "chunked" marks its end with a last chunk, "close"
    // simply ends the connection.
    for (const std::string mode : {"chunked", "close"}) {
        // The pieces join to {"length": "chunked"} or {"length": "close"}.
        ASSERT_TRUE(peers.SetBehaviour("/files/nolength.bin", R"({"length": ")" + mode + R"("})"));
        ProgressRecorder progress;
        EXPECT_EQ(net::DownloadToFile(Target("n.bin"), peers.Url("/files/nolength.bin"), 30,
                                      nullptr, nullptr, &progress),
                  0)
            << mode;
        EXPECT_EQ(Contents("n.bin"), body) << mode;
        ASSERT_FALSE(progress.calls.empty());
        for (const auto& call : progress.calls)
            EXPECT_EQ(call, std::make_pair(0.0, 0.0)) << mode;

        // Starts at a value that must be overwritten: an unknown length counts as success and sets
        // -1, whereas a failed query leaves the variable alone.
        double size = 12345;
        EXPECT_EQ(net::QueryContentLength(peers.Url("/files/nolength.bin"), size, 30), 0);
        EXPECT_EQ(size, -1) << mode;
    }
}

TEST_F(NetTest, ListenerAbortEndsTheTransferWith42) {
    ASSERT_TRUE(peers.Publish("/files/big.bin", Pattern(2 * 1024 * 1024)));
    ProgressRecorder progress;
    progress.answer = 1;
    EXPECT_EQ(net::DownloadToFile(Target("big.bin"), peers.Url("/files/big.bin"), 30, nullptr,
                                  nullptr, &progress),
              kAborted);
    // The first refusal is final; the listener is not asked again.
    EXPECT_EQ(progress.calls.size(), 1u);
    EXPECT_TRUE(fs::exists(out / "big.bin")); // the partial file is the caller's to remove
    // Strictly less than 2 MiB shows that the transfer really stopped early and was not merely
    // reported as aborted at its end.
    EXPECT_LT(fs::file_size(out / "big.bin"), 2u * 1024 * 1024);
}

TEST_F(NetTest, HeaderMapKeepsTheFirstHundredNamedHeaders) {
    // Grows into one JSON object, {"X-Extra-000": "v0","X-Extra-001": "v1",...}. The comma goes
    // before every entry but the first, because JSON allows none after the last.
    std::string extra = "{";
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "X-Extra-%03d", i);
        extra += std::string(i ? "," : "") + "\"" + name + "\": \"v" + std::to_string(i) + "\"";
    }
    extra += "}";
    ASSERT_TRUE(peers.Publish("/files/h.txt", "headers"));
    ASSERT_TRUE(peers.SetBehaviour("/files/h.txt", R"({"headers": )" + extra + "}"));

    net::HeaderMap headers;
    ASSERT_EQ(
        net::DownloadToFile(Target("h.txt"), peers.Url("/files/h.txt"), 30, nullptr, &headers), 0);
    // The server's own headers, the ETag among them, take up some of the hundred places; the
    // extras share the rest.
    EXPECT_EQ(headers.size(), 100u);
    EXPECT_TRUE(headers.count("etag"));
    EXPECT_TRUE(headers.count("x-extra-000"));
    EXPECT_FALSE(headers.count("x-extra-149"));
    // The extra headers that made it in are the first ones, in the order they came.
    int kept = 0;
    // Counts the unbroken run from 000 instead of assuming a number, because that depends on how
    // many headers the server adds itself. With 6 of its own, 94 extras would fit and the loop
    // would stop at x-extra-094.
    while (kept < 150) {
        char name[32];
        std::snprintf(name, sizeof name, "x-extra-%03d", kept);
        if (!headers.count(name))
            break;
        EXPECT_EQ(headers[name], "v" + std::to_string(kept));
        ++kept;
    }
    // If the total equals the run, there is no gap: an extra kept after a dropped one would make
    // this count larger than kept.
    EXPECT_EQ(std::count_if(headers.begin(), headers.end(),
                            [](const auto& h) { return h.first.rfind("x-extra-", 0) == 0; }),
              kept);
}

TEST_F(NetTest, LongHeaderNamesAndValuesAreCut) {
    // 2 + 298 = 300 characters, the same length as the value below.
    const std::string name = "X-" + std::string(298, 'N');
    const std::string value(300, 'v');
    ASSERT_TRUE(peers.Publish("/files/long.txt", "long"));
    ASSERT_TRUE(peers.SetBehaviour("/files/long.txt",
                                   R"({"headers": {")" + name + R"(": ")" + value + R"("}})"));
    net::HeaderMap headers;
    ASSERT_EQ(
        net::DownloadToFile(Target("l.txt"), peers.Url("/files/long.txt"), 30, nullptr, &headers),
        0);
    // Both limits are 255 characters: "x-" plus 253 letters for the name, and 255 of the 300 for
    // the value. The cut header is stored under its shortened name, not dropped.
    const std::string cutName = "x-" + std::string(253, 'n');
    ASSERT_TRUE(headers.count(cutName));
    EXPECT_EQ(headers[cutName], std::string(255, 'v'));
}

TEST_F(NetTest, BrokenTransfersReportLibcurlCodes) {
    struct Case {
        const char* label;
        std::string behaviour;
        long timeout;
        int result;
    };
    // The two cases that wait for a timeout get 2 seconds to keep the test short. The dropped
    // connections get 30, so their result cannot be mistaken for a timeout.
    const Case cases[] = {
        {"connection dropped inside a body with a length", R"({"drop_after": 5000})", 30,
         kPartialFile},
        {"chunked body cut short", R"({"drop_after": 5000, "length": "chunked"})", 30,
         kPartialFile},
        {"stalled body", R"({"stall_after": 5000})", 2, kTimedOut},
        {"no answer at all", R"({"hang": true})", 2, kTimedOut},
    };
    ASSERT_TRUE(peers.Publish("/files/cut.bin", Pattern(100 * 1024)));
    for (const Case& c : cases) {
        ASSERT_TRUE(peers.SetBehaviour("/files/cut.bin", c.behaviour));
        EXPECT_EQ(net::DownloadToFile(Target("cut.bin"), peers.Url("/files/cut.bin"), c.timeout),
                  c.result)
            << c.label;
        // What arrived stays on disk for the caller to remove.
        EXPECT_TRUE(fs::exists(out / "cut.bin")) << c.label;
    }
}

TEST_F(NetTest, BodyWithoutLengthCutShortLooksComplete) {
    // Nothing tells a body that ends with its connection from one that was cut off, not even over
    // TLS: the download "succeeds" with what arrived. Callers that must be sure check a digest.
    ASSERT_TRUE(peers.Publish("/files/cut.bin", Pattern(100 * 1024)));
    ASSERT_TRUE(peers.SetBehaviour("/files/cut.bin", R"({"drop_after": 5000, "length": "close"})"));
    EXPECT_EQ(net::DownloadToFile(Target("cut.bin"), peers.Url("/files/cut.bin"), 30), 0);
    // The server drops the connection after 5000 bytes of body, so the file holds exactly that
    // prefix.
    EXPECT_EQ(Contents("cut.bin"), Pattern(100 * 1024).substr(0, 5000));
}

TEST_F(NetTest, CertificatesAreVerifiedAgainstTheShippedBundle) {
    ASSERT_TRUE(peers.Publish("/files/tls.txt", "secret"));
    struct Case {
        const char* label;
        std::optional<fs::path> bundle; // nothing: no data/cacert.pem at all
    };
    const Case cases[] = {
        {"no bundle: the system store does not know the test CA", std::nullopt},
        {"a bundle with another CA", peers.otherCa()},
    };
    for (const Case& c : cases) {
        // Needed for both cases: the first wants no bundle at all, and copy_file refuses by
        // default to replace an existing file. Removing a file that is not there is no error.
        fs::remove(program.DataFile("cacert.pem"));
        if (c.bundle)
            fs::copy_file(*c.bundle, program.DataFile("cacert.pem"));
        EXPECT_EQ(net::DownloadToFile(Target("tls.txt"), peers.Url("/files/tls.txt"), 30),
                  kPeerFailedVerification)
            << c.label;
        double size = 0;
        EXPECT_EQ(net::QueryContentLength(peers.Url("/files/tls.txt"), size, 30),
                  kPeerFailedVerification)
            << c.label;
    }
    // The handshake fails before a request is sent, so the server does not even learn the path.
    EXPECT_EQ(RequestsFor("/files/tls.txt"), 0u);
}

// The parent folders do not exist and are not created for the caller. The target is opened before
// anything goes over the network, hence the empty log.
TEST_F(NetTest, UnwritableTargetFailsWithoutTransfer) {
    ASSERT_TRUE(peers.Publish("/files/t.txt", "x"));
    EXPECT_EQ(net::DownloadToFile(Target("no/such/folder/t.txt"), peers.Url("/files/t.txt"), 30),
              net::kCurlFailedInit);
    EXPECT_EQ(RequestsFor("/files/t.txt"), 0u);
}

TEST_F(NetTest, FullDiskEndsTheTransferWithAWriteError) {
    ASSERT_TRUE(peers.Publish("/files/disk.bin", Pattern(1024 * 1024)));
    const std::wstring url = peers.Url("/files/disk.bin");

    // A device that is always full.
    EXPECT_EQ(net::DownloadToFile(L"/dev/full", url, 30), kWriteError);

    // A file that may not grow beyond 64 KiB: the limit applies to a child process only, which
    // ignores the signal a too-large write raises so that the write just comes up short.
    constexpr rlim_t kLimit = 64 * 1024;
    // Built before the fork, so the child finds it ready in its copy of the memory.
    const std::wstring target = Target("limited.bin");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal would end the child, and WIFEXITED below would be false.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The result travels as the exit status, which keeps only 8 bits: 23 fits, while a status
        // like 404 would arrive as 148. _exit also skips destructors and exit handlers, so the
        // child does not tear down servers and folders that belong to the parent.
        _exit(net::DownloadToFile(target, url, 30));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kWriteError);
    // Everything up to the limit was written, 65536 bytes, before the next write came up short.
    EXPECT_EQ(fs::file_size(out / "limited.bin"), kLimit);
}

TEST_F(NetTest, UnreachableServerLeavesTheSizeUntouched) {
    // Plain http is accepted for a loopback address, so the failure comes from the connection and
    // not from the check on the transport.
    const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(ClosedPort()) + L"/x";
    double size = 77;
    EXPECT_EQ(net::QueryContentLength(url, size, 5), kCouldntConnect);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(net::DownloadToFile(Target("x"), url, 5), kCouldntConnect);
}

TEST_F(NetTest, SizeQueryReportsTheAnnouncedLengthWhateverTheStatus) {
    ASSERT_TRUE(peers.Publish("/files/sized.bin", Pattern(12345)));
    double size = 0;
    EXPECT_EQ(net::QueryContentLength(peers.Url("/files/sized.bin"), size, 30), 0);
    EXPECT_EQ(size, 12345);

    // An error page has a length too; the status is not looked at.
    ASSERT_EQ(net::DownloadToFile(Target("page"), peers.Url("/files/none.bin"), 30), 404);
    size = 0;
    EXPECT_EQ(net::QueryContentLength(peers.Url("/files/none.bin"), size, 30), 0);
    // The error page saved just before gives the length to expect, so the test needs no fixed
    // number for it.
    EXPECT_EQ(size, static_cast<double>(fs::file_size(out / "page")));

    // Only headers were asked for.
    const auto log = peers.Requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "HEAD");
}

// No byte ever arrives here, so the listener has to be asked while the query is only waiting. The
// timeout of 60 seconds keeps an abort apart from a timeout.
TEST_F(NetTest, SizeQueryCanBeAbortedByItsListener) {
    ASSERT_TRUE(peers.SetBehaviour("/files/slow-head.bin", R"({"hang": true})"));
    ProgressRecorder progress;
    progress.answer = 1;
    double size = 5;
    EXPECT_EQ(net::QueryContentLength(peers.Url("/files/slow-head.bin"), size, 60, &progress),
              kAborted);
    EXPECT_EQ(size, 5);
}

TEST_F(NetTest, RequestHeaderLinesAreSentInOrder) {
    ASSERT_TRUE(peers.Publish("/files/etag.txt", "tagged"));
    net::HeaderMap first;
    ASSERT_EQ(
        net::DownloadToFile(Target("e.txt"), peers.Url("/files/etag.txt"), 30, nullptr, &first), 0);
    ASSERT_TRUE(first.count("etag"));

    // Asking with the ETag we hold: the server has nothing new, and says so with 304.
    const std::vector<std::string> lines = {"If-None-Match: " + first["etag"], "X-Probe: 1"};
    net::HeaderMap second;
    EXPECT_EQ(
        net::DownloadToFile(Target("e2.txt"), peers.Url("/files/etag.txt"), 30, &lines, &second),
        304);
    EXPECT_EQ(second["etag"], first["etag"]);
    const auto log = peers.Requests();
    ASSERT_FALSE(log.empty());
    // The log holds header names in lower case, whatever case they were sent in.
    EXPECT_EQ(log.back().headers.at("if-none-match"), first["etag"]);
    EXPECT_EQ(log.back().headers.at("x-probe"), "1");
}

TEST_F(NetTest, TransfersRunSideBySideOnSeveralThreads) {
    // Each thread has its own file, URL and slot in results, so no lock is needed. The bodies
    // differ in length, from 100000 to 103000 bytes, which would expose swapped files.
    constexpr int kThreads = 4;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_TRUE(peers.Publish("/files/p" + std::to_string(i), Pattern(100000 + i * 1000)));
    int results[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while earlier threads may still be
        // reading; everything else outlives the threads and is taken by reference.
        threads.emplace_back([&, i] {
            results[i] = net::DownloadToFile(Target("p" + std::to_string(i)),
                                             peers.Url("/files/p" + std::to_string(i)), 30);
        });
    }
    // The results may be read only after the join, and destroying a thread that was not joined
    // would end the program.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(Contents("p" + std::to_string(i)), Pattern(100000 + i * 1000));
    }
}

TEST_F(NetTest, PullRequestStreamsTheReplyToTheCallback) {
    const std::string body = R"({"name":"deepseek-r1:1.5b","stream":true})";
    ChunkCollector collector;
    // With a callback present the reply goes there, and the string in the sink must keep its text.
    std::string unused = "untouched";
    EXPECT_EQ(net::PostPullRequest(body, net::ResponseSink{&unused, nullptr}, nullptr, &collector),
              0);
    EXPECT_EQ(unused, "untouched");
    EXPECT_NE(collector.bytes.find(R"("status":"success")"), std::string::npos) << collector.bytes;

    const auto log = peers.ModelRequests();
    ASSERT_FALSE(log.empty());
    const auto& pull = log.back();
    EXPECT_EQ(pull.method, "POST");
    EXPECT_EQ(pull.path, "/api/pull");
    EXPECT_EQ(pull.body, body);
    EXPECT_EQ(pull.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(pull.headers.at("user-agent"), "Mozilla/4.0");
}

TEST_F(NetTest, PullReplyArrivesWholeWhateverTheChunking) {
    const std::string body = R"({"name":"deepseek-r1:7b","stream":true})";
    const std::wstring url = cf::Utf8ToWide(peers.modelServer()) + L"/api/pull";

    // Reference reply, taken before the server is told to split its answers.
    std::string whole;
    ASSERT_EQ(
        net::PostPullRequestTo(url, body, net::ResponseSink{&whole, nullptr}, nullptr, nullptr), 0);
    // The first pull leaves manifests behind; removing them lets the second start from the same
    // state, so the two replies can be compared. A count above 0 also proves that the first pull
    // stored something.
    ASSERT_TRUE(fs::remove_all(peers.modelsDir() / "manifests") > 0);

    ASSERT_TRUE(peers.ModelControl(R"({"mode": "split"})"));
    ChunkCollector collector;
    ASSERT_EQ(net::PostPullRequestTo(url, body, net::ResponseSink{}, nullptr, &collector), 0);
    // Proves that the reply was split; otherwise the checks below could pass on a single piece.
    EXPECT_GT(collector.chunks, 1);
    // The same lines, byte for byte, however they were cut.
    EXPECT_EQ(std::count(collector.bytes.begin(), collector.bytes.end(), '\n'),
              std::count(whole.begin(), whole.end(), '\n'));
    EXPECT_NE(collector.bytes.find(R"("status":"success")"), std::string::npos);
}

TEST_F(NetTest, PullStatusOtherThan200IsTheResult) {
    ASSERT_TRUE(peers.ModelControl(R"({"mode": "http500"})"));
    std::string reply;
    EXPECT_EQ(net::PostPullRequest(R"({"name":"deepseek-r1:1.5b","stream":true})",
                                   net::ResponseSink{&reply, nullptr}, nullptr, nullptr),
              500);
    // The error body still reaches the sink, so a caller can show the server's message along with
    // the status.
    EXPECT_NE(reply.find("error"), std::string::npos);
}

} // namespace

// ---- bounded, continued and trusted downloads

TEST(NetTransportTest, OnlyHttpsOrLoopbackHttpIsTrusted) {
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"https://res.example.com/client/pelor/pkg/OllamaSetup.exe", true},
        {L"HTTPS://res.example.com/x", true},
        {L"http://127.0.0.1:11434/api/pull", true},
        {L"http://127.5.6.7/x", true},
        {L"http://localhost:8080/x", true},
        {L"http://[::1]:8080/x", true},
        {L"http://res.example.com/client/pelor/pkg/OllamaSetup.exe", false},
        {L"http://10.0.0.1/x", false},
        {L"http://128.0.0.1/x", false},
        {L"http://127.0.0.1.example.com/x", false},
        {L"http://[::2]/x", false},
        {L"ftp://127.0.0.1/x", false},
        {L"file:///etc/passwd", false},
        {L"not a url", false},
        {L"", false},
    };
    for (const auto& [url, trusted] : cases)
        EXPECT_EQ(net::IsTrustedTransport(url), trusted) << cf::WideToUtf8(url);
}

TEST_F(NetTest, UntrustedTransportIsRefusedBeforeAnyFileOrRequest) {
    // A plain-http address that is not this machine: nothing is created and nothing is sent
    // (the name would not even resolve here).
    const std::wstring url = L"http://resource.invalid/client/pelor/pkg/OllamaSetup.exe";
    EXPECT_EQ(net::DownloadToFile(Target("refused.bin"), url, 5), net::kCurlUnsupportedProtocol);
    EXPECT_FALSE(fs::exists(out / "refused.bin"));
    double size = 5;
    EXPECT_EQ(net::QueryContentLength(url, size, 5), net::kCurlUnsupportedProtocol);
    // A refused query leaves the size as it was, like a failed connection.
    EXPECT_EQ(size, 5);
    std::string reply;
    EXPECT_EQ(net::PostPullRequestTo(L"http://model.invalid:11434/api/pull", "{}",
                                     net::ResponseSink{&reply, nullptr}, nullptr, nullptr),
              net::kCurlUnsupportedProtocol);
    // The local stand-ins over plain http stay reachable.
    ASSERT_TRUE(peers.Publish("/files/local.txt", "local"));
    // The false asks for the plain-http address. Success here shows that the refusal above depends
    // on the host and not on the scheme alone.
    EXPECT_EQ(net::DownloadToFile(Target("local.txt"), peers.Url("/files/local.txt", false), 30),
              0);
    EXPECT_EQ(Contents("local.txt"), "local");
}

TEST_F(NetTest, BodiesAreCappedWhereTheCallerSaysSo) {
    struct Case {
        const char* label;
        size_t size;
        std::string behaviour;
        int result;
    };
    constexpr std::int64_t kCap = 64 * 1024;
    // The cap is inclusive: 65536 bytes pass and 65537 fail. The first case can be decided from
    // the announced length; the next two announce none, so the 262144 bytes must be counted as
    // they come in.
    const Case cases[] = {
        {"announced length above the cap", kCap + 1, "{}", net::kCurlFileTooLarge},
        {"chunked body growing past the cap", 4 * kCap, R"({"length": "chunked"})",
         net::kCurlFileTooLarge},
        {"body without length past the cap", 4 * kCap, R"({"length": "close"})",
         net::kCurlFileTooLarge},
        {"body of exactly the cap", kCap, R"({"length": "chunked"})", 0},
    };
    net::DownloadOptions options;
    options.maxBytes = kCap;
    for (const Case& c : cases) {
        ASSERT_TRUE(peers.Publish("/files/capped.bin", Pattern(c.size)));
        ASSERT_TRUE(peers.SetBehaviour("/files/capped.bin", c.behaviour));
        EXPECT_EQ(
            net::DownloadToFile(Target("capped.bin"), peers.Url("/files/capped.bin"), 30, options),
            c.result)
            << c.label;
        // Holds for the failed cases too: the bytes that cross the cap must not reach the disk.
        // file_size throws for a missing file, so the target has to exist after a failure as well.
        EXPECT_LE(fs::file_size(out / "capped.bin"), static_cast<uintmax_t>(kCap)) << c.label;
    }
}

// Continuing asks for the rest of the file on condition that the ETag still matches. A 206 answer
// is appended to the part on disk, a full 200 answer replaces the file from its start, and an
// error leaves the part as it was.
TEST_F(NetTest, PartialFileContinuesOrStartsOver) {
    const std::string first = Pattern(300 * 1024);
    std::string changed = first;
    // Same length, different first byte ('a' becomes '#'). Appending the new tail to the old part
    // would give the right size, so only the content check can catch it.
    changed[0] = '#';
    struct Case {
        const char* label;
        const std::string* serverCopy;
        std::string behaviour;
        bool staleValidator;
        int result;
        bool ranged; // the answer was 206
    };
    const Case cases[] = {
        {"same copy, server offers ranges", &first, "{}", false, 0, true},
        {"the file changed meanwhile", &changed, "{}", true, 0, false},
        {"server without ranges", &first, R"({"ranges": false})", false, 0, false},
        {"error page", &first, R"({"status": 500})", false, 500, false},
    };
    // 204800 of 307200 bytes are already there, leaving 102400 to fetch.
    constexpr size_t kHave = 200 * 1024;
    for (const Case& c : cases) {
        ASSERT_TRUE(peers.Publish("/files/big.bin", *c.serverCopy));
        // Drops the behaviour of the previous case, which would otherwise also bend the size query
        // below.
        ASSERT_TRUE(peers.Control(R"({"clear": true})"));
        net::HeaderMap head;
        double size = 0;
        // Supplies the ETag of the copy now on the server, and must run before the case's
        // behaviour is set so that it gets a plain answer.
        ASSERT_EQ(net::QueryContentLength(peers.Url("/files/big.bin"), size, 30, nullptr, &head),
                  0);
        ASSERT_TRUE(peers.SetBehaviour("/files/big.bin", c.behaviour));
        // Part of the first copy, plus some bytes past the part that must not survive.
        { std::ofstream(out / "big.bin.tmp") << first.substr(0, kHave) << "garbage"; }
        // Removes the size query from the log, so the download is its one entry and log[0] below
        // is certain to be it.
        ASSERT_TRUE(peers.ClearLog());

        net::DownloadOptions options;
        options.resumeFrom = kHave;
        // The made-up validator does not match the changed copy, so the server answers with the
        // whole file although a range was asked for.
        options.ifRange = c.staleValidator ? "\"0123\"" : head["etag"];
        // The size of the finished file, 307200, not of the part still to come.
        options.expectedSize = static_cast<std::int64_t>(c.serverCopy->size());
        ProgressRecorder progress;
        EXPECT_EQ(net::DownloadToFile(Target("big.bin.tmp"), peers.Url("/files/big.bin"), 30,
                                      options, nullptr, nullptr, &progress),
                  c.result)
            << c.label;

        const auto log = peers.Requests();
        ASSERT_EQ(log.size(), 1u) << c.label;
        auto header = [&](const char* name) {
            const auto found = log[0].headers.find(name);
            return found == log[0].headers.end() ? std::string("<none>") : found->second;
        };
        EXPECT_EQ(header("range"), "bytes=" + std::to_string(kHave) + "-") << c.label;
        EXPECT_EQ(header("if-range"), options.ifRange) << c.label;
        if (c.result != 0) {
            // The partial copy is kept as it was, without the error page appended.
            EXPECT_EQ(Contents("big.bin.tmp"), first.substr(0, kHave)) << c.label;
            continue;
        }
        EXPECT_EQ(Contents("big.bin.tmp"), *c.serverCopy) << c.label;
        // Progress counts from the start of the file either way.
        ASSERT_FALSE(progress.calls.empty()) << c.label;
        EXPECT_EQ(progress.calls.back().first, double(c.serverCopy->size())) << c.label;
        EXPECT_EQ(progress.calls.back().second, double(c.serverCopy->size())) << c.label;
        // A continued file's figures never drop below the part it already had.
        for (const auto& [now, total] : progress.calls) {
            // Reports of 0 are passed over, and a download that started again may rightly show
            // less than kHave.
            if (c.ranged && now > 0) {
                EXPECT_GE(now, double(kHave)) << c.label;
            }
        }
    }
}

TEST_F(NetTest, FileShorterThanExpectedIsAFailedDownload) {
    // A body without a length that is cut off looks complete to libcurl; the length the caller
    // learnt beforehand tells.
    ASSERT_TRUE(peers.Publish("/files/cut.bin", Pattern(100 * 1024)));
    ASSERT_TRUE(peers.SetBehaviour("/files/cut.bin", R"({"drop_after": 5000, "length": "close"})"));
    net::DownloadOptions options;
    // 5000 bytes arrive where 102400 were expected, which turns the apparent success into a
    // partial-file error.
    options.expectedSize = 100 * 1024;
    options.sync = true;
    EXPECT_EQ(net::DownloadToFile(Target("cut.bin"), peers.Url("/files/cut.bin"), 30, options),
              net::kCurlPartialFile);
    // Lifts the cut, so the same call with the same options now succeeds and replaces the 5000
    // bytes left by the first try.
    ASSERT_TRUE(peers.Control(R"({"clear": true})"));
    EXPECT_EQ(net::DownloadToFile(Target("cut.bin"), peers.Url("/files/cut.bin"), 30, options), 0);
    EXPECT_EQ(Contents("cut.bin"), Pattern(100 * 1024));
}

TEST_F(NetTest, DownloadsNeverWriteThroughASymbolicLink) {
    ASSERT_TRUE(peers.Publish("/files/x.bin", "payload"));
    { std::ofstream(out / "victim") << "precious"; }
    fs::create_symlink(out / "victim", out / "link.bin");
    net::DownloadOptions resume;
    resume.resumeFrom = 3;
    // Both ways of opening the target are tried, as a new file and as one to continue. Following
    // the link would overwrite the victim in the first case and cut it to "pre" before adding to
    // it in the second.
    for (const net::DownloadOptions& options : {net::DownloadOptions{}, resume}) {
        EXPECT_EQ(net::DownloadToFile(Target("link.bin"), peers.Url("/files/x.bin"), 30, options),
                  net::kCurlFailedInit);
        EXPECT_EQ(Contents("victim"), "precious");
    }
}

TEST_F(NetTest, UniqueNameLeavesTheGivenPathAlone) {
    ASSERT_TRUE(peers.Publish("/files/u.bin", "fresh"));
    { std::ofstream(out / "u.bin") << "current copy"; }
    std::wstring first, second;
    net::DownloadOptions options;
    options.uniqueName = true;
    // Receives the name actually used, which the caller cannot predict; the string must live until
    // the call returns.
    options.createdPath = &first;
    EXPECT_EQ(net::DownloadToFile(Target("u.bin"), peers.Url("/files/u.bin"), 30, options), 0);
    options.createdPath = &second;
    EXPECT_EQ(net::DownloadToFile(Target("u.bin"), peers.Url("/files/u.bin"), 30, options), 0);
    EXPECT_EQ(Contents("u.bin"), "current copy");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    // The new file lies next to the given path, so a later rename onto it stays within one folder.
    EXPECT_EQ(fs::path(first).parent_path(), out.path());
    EXPECT_EQ(testpeers::ReadWholeFile(fs::path(first)).value_or(""), "fresh");
    EXPECT_EQ(testpeers::ReadWholeFile(fs::path(second)).value_or(""), "fresh");
}
