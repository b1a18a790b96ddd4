// Reading the model server's pull reply: lines per second through
// DownloadResponseCallback::OnData, for the chunk sizes a transfer delivers (a whole buffer, a
// small packet, and the worst case of one byte at a time).

#include "engine/model_download.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

class CountingListener : public ModelDownloadProgressEx {
public:
    int OnModelProgress(const wchar_t*, double completed, double total) override {
        ++reports;
        sum += completed + total;
        return 0;
    }
    int OnModelRetry(int) override { return 0; }
    long long reports = 0;
    double sum = 0;
};

// A reply like the model server's: a status line, then per part a line with the total and
// progress lines with "completed", then the closing status lines.
std::string MakeReply(int progressLines, int& lines) {
    std::string reply = "{\"status\":\"pulling manifest\"}\n";
    lines = 1;
    const std::string digest =
        "sha256:aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
    const long long total = 1117320000;
    for (int i = 1; i <= progressLines; ++i) {
        reply += "{\"status\":\"pulling aabbccddeeff\",\"digest\":\"" + digest +
                 "\",\"total\":" + std::to_string(total) +
                 ",\"completed\":" + std::to_string(total * i / progressLines) + "}\n";
        ++lines;
    }
    reply += "{\"status\":\"verifying sha256 digest\"}\n{\"status\":\"writing manifest\"}\n"
             "{\"status\":\"success\"}\n";
    lines += 3;
    return reply;
}

void BM_PullStream(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    int lines = 0;
    const std::string reply = MakeReply(chunk == 1 ? 200 : 2000, lines);
    CountingListener listener;
    for (auto _ : state) {
        DownloadResponseCallback callback(&listener, L"deepseek-r1:1.5b");
        for (size_t at = 0; at < reply.size(); at += chunk) {
            const size_t size = std::min(chunk, reply.size() - at);
            callback.OnData(reply.data() + at, static_cast<int>(size));
        }
        benchmark::DoNotOptimize(listener.sum);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(reply.size()) * state.iterations());
}

BENCHMARK(BM_PullStream)->Arg(16384)->Arg(1460)->Arg(1)->Unit(benchmark::kMillisecond);

// A line far over the limit arriving in buffer-sized chunks: dropped without being collected.
void BM_OverlongLine(benchmark::State& state) {
    const std::string chunk(16384, 'x');
    constexpr int kChunks = 256; // 4 MiB
    CountingListener listener;
    for (auto _ : state) {
        DownloadResponseCallback callback(&listener, L"m");
        callback.OnData("{\"pad\":\"", 8);
        for (int i = 0; i < kChunks; ++i)
            callback.OnData(chunk.data(), static_cast<int>(chunk.size()));
        callback.OnData("\"}\n", 3);
        benchmark::DoNotOptimize(callback.PendingBytes());
    }
    state.SetBytesProcessed(static_cast<int64_t>(chunk.size()) * kChunks * state.iterations());
}

BENCHMARK(BM_OverlongLine)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
