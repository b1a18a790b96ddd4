// Download throughput and memory of net::DownloadToFile against the curl command line tool.
//
// Serves a generated 1 GiB file (sparse, so it costs no disk) from the stand-in resource server
// over plain HTTP on loopback, then downloads it alternately with net::DownloadToFile and with
// `curl -s -o FILE URL`, and prints the ratio of the median throughputs (goal: at least 0.95).
// DownloadToFile runs with the terms an installer download uses (the exact length is checked);
// the cost of flushing the finished file to the disk, which installers add and `curl -o` does
// not, is measured and printed on its own.
// Then one more download runs in a child process that measures its own peak resident memory
// above the idle process (goal: less than 16 MiB): the download streams to the file and must not
// hold the body in memory.
// Finally the resume check: a batch download of the 1 GiB file is cut at 90 %, and the next run
// must fetch only the last 10 % (the server counts the body bytes it sent).
//
// Needs python3 and curl on PATH. Not part of the tests; run by hand:
//   [PELORIN_BENCH_ROUNDS=N] build/bin/download_bench

#include "engine/batch_download.h"
#include "engine/net.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr int kDefaultRounds = 3; // PELORIN_BENCH_ROUNDS overrides

struct Setup {
    fs::path dir;
    std::string url;
    pid_t server = -1;
    int serverStdin = -1;
};
Setup g;
std::vector<double> g_ours, g_curl;  // bytes per second, one per round
double g_oursCpu = 0, g_curlCpu = 0; // CPU seconds, all rounds

fs::path PeersDir() {
    if (const char* dir = std::getenv("PELORIN_PEERS_DIR"); dir && *dir)
        return dir;
    return fs::path(__FILE__).parent_path().parent_path() / "tools" / "peers";
}

pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool StartServer() {
    char tmpl[] = "/tmp/pelorin-download-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    g.dir = tmpl;
    fs::create_directories(g.dir / "root");
    {
        // Sparse: reads give zeros from the page cache, nothing is written to disk.
        std::ofstream(g.dir / "root" / "big.bin");
        fs::resize_file(g.dir / "root" / "big.bin", kFileSize);
        std::ofstream(g.dir / "root" / "small.bin") << "warm-up";
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    g.server = Spawn({"python3", (PeersDir() / "resource_server.py").string(), "--root",
                      (g.dir / "root").string(), "--watch-stdin"},
                     in[0], out[1]);
    close(in[0]);
    close(out[1]);
    g.serverStdin = in[1];
    if (g.server < 0)
        return false;
    // The server prints {"http": PORT} once it listens.
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0)
            break;
        char buffer[256];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    const auto key = line.find("\"http\": ");
    if (key == std::string::npos)
        return false;
    g.url = "http://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + key + 8));
    return true;
}

void StopServer() {
    if (g.serverStdin >= 0)
        close(g.serverStdin); // the server stops when its input ends
    if (g.server > 0) {
        int status = 0;
        waitpid(g.server, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(g.dir, ec);
}

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

net::DownloadOptions InstallerOptions(bool sync) {
    net::DownloadOptions options;
    options.expectedSize = static_cast<std::int64_t>(kFileSize);
    options.sync = sync;
    return options;
}

std::vector<double> g_syncSeconds;

void BM_DownloadToFile(benchmark::State& state) {
    const fs::path target = g.dir / "ours.bin";
    for (auto _ : state) {
        const double cpuBefore = CpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const int result = net::DownloadToFile(target.wstring(), Wide(g.url + "/big.bin"), 600,
                                               InstallerOptions(false));
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        g_oursCpu += CpuSeconds(RUSAGE_SELF) - cpuBefore;
        if (result != 0 || fs::file_size(target) != kFileSize) {
            state.SkipWithError("download failed");
            break;
        }
        state.SetIterationTime(seconds);
        g_ours.push_back(kFileSize / seconds);
        fs::remove(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The same download flushed to the disk before it counts as done, as installers are.
void BM_DownloadToFileSynced(benchmark::State& state) {
    const fs::path target = g.dir / "synced.bin";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int result = net::DownloadToFile(target.wstring(), Wide(g.url + "/big.bin"), 600,
                                               InstallerOptions(true));
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        if (result != 0 || fs::file_size(target) != kFileSize) {
            state.SkipWithError("download failed");
            break;
        }
        state.SetIterationTime(seconds);
        g_syncSeconds.push_back(seconds);
        fs::remove(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CurlCommand(benchmark::State& state) {
    const fs::path target = g.dir / "curl.bin";
    for (auto _ : state) {
        const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = Spawn({"curl", "-s", "-o", target.string(), g.url + "/big.bin"}, -1, -1);
        int status = -1;
        if (pid > 0)
            waitpid(pid, &status, 0);
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        g_curlCpu += CpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
        if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            fs::file_size(target) != kFileSize) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(seconds);
        g_curl.push_back(kFileSize / seconds);
        fs::remove(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

std::optional<long> StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    }
    return std::nullopt;
}

// Runs one download in a child and reports (idle RSS, peak RSS) in KiB as the child saw them.
std::optional<std::pair<long, long>> MeasurePeakRss() {
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Restart the high-water mark from what the idle process holds now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long idle = StatusKb("VmHWM").value_or(-1);
        const fs::path target = g.dir / "rss.bin";
        const int result = net::DownloadToFile(target.wstring(), Wide(g.url + "/big.bin"), 600);
        const long peak = StatusKb("VmHWM").value_or(-1);
        fs::remove(target);
        long figures[2] = {idle, result == 0 ? peak : -1};
        ssize_t written = write(fds[1], figures, sizeof figures);
        _exit(written == sizeof figures ? 0 : 1);
    }
    close(fds[1]);
    long figures[2] = {-1, -1};
    const ssize_t got = read(fds[0], figures, sizeof figures);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof figures || figures[0] < 0 || figures[1] < 0)
        return std::nullopt;
    return std::make_pair(figures[0], figures[1]);
}

// POST /__control or GET a JSON figure of the stand-in server, through the transfer layer.
bool Control(const std::string& json) {
    std::string reply;
    return net::PostPullRequestTo(Wide(g.url + "/__control"), json,
                                  net::ResponseSink{&reply, nullptr}, nullptr, nullptr) == 0;
}

std::optional<double> BodyBytesSent() {
    const fs::path stats = g.dir / "stats.json";
    if (net::DownloadToFile(stats.wstring(), Wide(g.url + "/__stats"), 30) != 0)
        return std::nullopt;
    std::ifstream in(stats);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto key = text.find("\"body_bytes\": ");
    if (key == std::string::npos)
        return std::nullopt;
    return std::atof(text.c_str() + key + 14);
}

struct NoListener : BatchDownloadCallback {
    int OnDownloadProgress(double, double) override { return 0; }
};

// A 1 GiB installer download cut at 90 %, then run again: bytes the second run took off the
// wire, and its time. Nothing when a step failed.
std::optional<std::pair<double, double>> MeasureResume() {
    const std::uint64_t cut = kFileSize / 10 * 9;
    const fs::path target = g.dir / "pkg" / "resumed.bin";
    NoListener listener;
    // The header-only request and the download each take the behaviour once.
    if (!Control(R"({"set": {"/big.bin": {"drop_after": )" + std::to_string(cut) +
                 R"(, "times": 2}}})"))
        return std::nullopt;
    {
        BatchDownload batch;
        batch.AddItem(Wide(g.url + "/big.bin"), target.wstring());
        if (batch.Run(&listener)) // it must have been cut
            return std::nullopt;
    }
    if (!Control(R"({"clear": true, "clear_stats": true})"))
        return std::nullopt;
    BatchDownload batch;
    batch.AddItem(Wide(g.url + "/big.bin"), target.wstring());
    const auto start = std::chrono::steady_clock::now();
    const bool ok = batch.Run(&listener);
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    const std::optional<double> sent = BodyBytesSent();
    std::error_code ec;
    const bool whole = fs::file_size(target, ec) == kFileSize;
    fs::remove(target, ec);
    if (!ok || !whole || !sent)
        return std::nullopt;
    return std::make_pair(*sent, seconds);
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    net::GlobalInit();
    if (!StartServer()) {
        std::fprintf(stderr, "download_bench: cannot start the resource server\n");
        StopServer();
        return 1;
    }
    // Warm-up, not measured: libcurl, the server's first connection, and the page cache that
    // the first read of the big file fills.
    int warm = net::DownloadToFile((g.dir / "warm.bin").wstring(), Wide(g.url + "/small.bin"), 30);
    if (warm == 0)
        warm = net::DownloadToFile(L"/dev/null", Wide(g.url + "/big.bin"), 600);
    if (warm != 0) {
        std::fprintf(stderr, "download_bench: warm-up download failed (%d)\n", warm);
        StopServer();
        return 1;
    }

    // Alternate the two downloaders round by round.
    int rounds = kDefaultRounds;
    if (const char* text = std::getenv("PELORIN_BENCH_ROUNDS"); text && std::atoi(text) > 0)
        rounds = std::atoi(text);
    for (int round = 0; round < rounds; ++round) {
        benchmark::RegisterBenchmark(("DownloadToFile/round" + std::to_string(round)).c_str(),
                                     BM_DownloadToFile)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DownloadToFileSynced/round" + std::to_string(round)).c_str(),
                                     BM_DownloadToFileSynced)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("curl_command/round" + std::to_string(round)).c_str(),
                                     BM_CurlCommand)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    const double ours = Median(g_ours), curl = Median(g_curl);
    std::printf("\nmedian throughput: DownloadToFile %.1f MiB/s, curl -o %.1f MiB/s\n",
                ours / (1 << 20), curl / (1 << 20));
    if (curl > 0)
        std::printf("throughput ratio DownloadToFile / curl: %.3f (goal >= 0.95)\n", ours / curl);
    if (!g_ours.empty() && !g_curl.empty()) {
        std::printf("CPU per GiB: DownloadToFile %.2f s, curl -o %.2f s\n",
                    g_oursCpu / g_ours.size(), g_curlCpu / g_curl.size());
    }

    if (!g_syncSeconds.empty() && ours > 0) {
        std::printf("flushing to the disk: %.2f s per GiB download with the flush, %.2f s "
                    "without\n",
                    Median(g_syncSeconds), kFileSize / ours);
    }

    if (const auto rss = MeasurePeakRss()) {
        std::printf("resident memory: idle %.1f MiB, peak during a 1 GiB download %.1f MiB, "
                    "growth %.1f MiB (goal < 16 MiB)\n",
                    rss->first / 1024.0, rss->second / 1024.0, (rss->second - rss->first) / 1024.0);
    } else {
        std::printf("resident memory: measurement failed\n");
    }
    if (const auto resume = MeasureResume()) {
        std::printf("resume after a cut at 90 %%: %.1f MiB on the wire (%.1f %% of the file), "
                    "%.2f s (goal: only the last 10 %%)\n",
                    resume->first / (1 << 20), resume->first * 100 / kFileSize, resume->second);
    } else {
        std::printf("resume: measurement failed\n");
    }
    benchmark::Shutdown();
    StopServer();
    return 0;
}
