// Log lines per second: whole lines written through the shared log lock from 1 and 4 threads.
// The log goes to a private temporary application-data folder.

#include "runtime/log.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct PrivateAppData {
    PrivateAppData() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "pelorin-log-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        dir = tmpl;
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        setenv("PELORIN_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    }
    ~PrivateAppData() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

PrivateAppData& AppData() {
    static PrivateAppData appData;
    return appData;
}

void BM_LogLine(benchmark::State& state) {
    AppData();
    const std::wstring url = L"https://res.example.com/client/pelor/kf/customer_qr_0.png";
    for (auto _ : state) {
        KLogLine() << L"[KImageLoader::DownLoadFile] nRet: " << 0 << L", Timecost: "
                   << static_cast<unsigned long>(153) << L", url：" << url;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
