// JSON throughput: reading, reading from UTF-8 (as the program reads files), and writing a
// generated document of about 10 MB with objects, arrays, strings with escapes and integers.
#include "support/bk_json.h"
#include "support/utf.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Builds a JSON array by appending whole objects until the text reaches targetChars, so the result
// runs over by up to about one object plus the closing bracket. The seed is fixed, which gives
// every run the same text and keeps timings comparable.
std::wstring MakeDocument(std::size_t targetChars) {
    std::wstring text = L"[";
    std::uint64_t seed = 88172645463325252ull;
    auto next = [&seed] {
        // Xorshift step: the state must start non-zero, since zero would map to itself and every
        // number would be 0.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; text.size() < targetChars; ++i) {
        // The separator goes before each object except the first, because a comma after the last
        // one would be invalid JSON.
        if (i > 0)
            text += L",\r\n ";
        text += L"{\"name\": \"deepseek-r1:" + std::to_wstring(next() % 1000) + L"b\", ";
        text += L"\"display\": \"\u6df1\u5ea6\u6c42\u7d22 R1 \\\"" + std::to_wstring(i) +
                L"\\\" \\u00e9\\/\\\\ tab\\t nl\\n\", ";
        text += L"\"cpu\": " + std::to_wstring(next() % 64) + L", ";
        // Values reach 999,999,999,999 before the minus sign, past the range of a 32-bit integer.
        text += L"\"memory\": -" + std::to_wstring(next() % 1'000'000'000'000ull) + L", ";
        text += L"\"tags\": [\"a\", \"b\", " + std::to_wstring(next() % 100) + L", true, null], ";
        text += L"\"nested\": {\"x\": {\"y\": [" + std::to_wstring(i) + L"]}}}";
    }
    text += L"]";
    return text;
}

const std::wstring& SampleText() {
    // 10u << 20 is 10,485,760 wide characters. The static is built on first use, and callers fetch
    // it before their timed loops.
    static const std::wstring text = MakeDocument(10u << 20);
    return text;
}

void BM_JsonParse(benchmark::State& state) {
    const std::wstring& text = SampleText();
    // Throughput is based on the UTF-8 size, the same measure BM_JsonParseFromUtf8 uses, so the
    // two rates compare directly.
    const auto bytes = static_cast<std::int64_t>(cf::WideToUtf8(text).size());
    for (auto _ : state) {
        // A fresh document per iteration puts its construction and destruction into the measured
        // time.
        cf::BkJson::Document doc;
        const bool ok = doc.Parse(text);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("generated document did not parse");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonParseFromUtf8(benchmark::State& state) {
    const std::string utf8 = cf::WideToUtf8(SampleText());
    for (auto _ : state) {
        cf::BkJson::Document doc;
        // The conversion to wide text stays inside the loop because its cost is part of what is
        // measured here.
        const bool ok = doc.Parse(cf::Utf8ToWide(utf8));
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(utf8.size()));
}
BENCHMARK(BM_JsonParseFromUtf8)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
    cf::BkJson::Document doc;
    // Parsed once ahead of the loop, so only ToText is timed.
    doc.Parse(SampleText());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::wstring out = doc.ToText(state.range(0) != 0, 0, 2);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}
// The argument becomes the first parameter of ToText: 0 passes false, 1 passes true.
BENCHMARK(BM_JsonWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
