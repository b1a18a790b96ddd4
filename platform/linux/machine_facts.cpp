/*
 * Collects hardware facts from the text files Linux publishes under proc and sys, below a root
 * directory that the caller chooses. ReadMachineFacts asks for cores, memory and graphics memory
 * in turn, and each answer is optional, so a missing source leaves the other facts intact. The
 * text flows from ReadText, often through Field, which picks a line, to Number, which parses the
 * leading digits.
 */
#include "platform/machine_facts.h"

#include "support/utf.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace platform {

namespace {

// Files under proc report a size of zero, so this reads up to `limit` bytes instead of asking for
// the size. A file that cannot be opened gives an empty string, which Field and Number turn into
// no value.
std::string ReadText(const std::filesystem::path& path, std::size_t limit = 1 << 20) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    std::string text(limit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

// Parsing stops at the first non-digit, so " 16384 kB" gives 16384. A number too large for 64 bits
// gives no value.
std::optional<std::uint64_t> Number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr == text.data())
        return std::nullopt;
    return value;
}

// The value after "Key:" on the line that starts with `key`.
std::optional<std::string> Field(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) != 0)
            continue;
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            return line.substr(colon + 1);
    }
    return std::nullopt;
}

std::optional<int> Cores(const std::filesystem::path& root) {
    const std::string cpuinfo = ReadText(root / "proc/cpuinfo", 4 << 20);
    int processors = 0;
    std::istringstream lines(cpuinfo);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("processor", 0) == 0 && line.find(':') != std::string::npos)
            ++processors;
    }
    if (processors > 0)
        return processors;
    // sysconf describes the running machine, so it may stand in only when `root` is the real one.
    if (root == "/") {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0)
            return static_cast<int>(online);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Memory(const std::filesystem::path& root) {
    const std::optional<std::string> total = Field(ReadText(root / "proc/meminfo"), "MemTotal");
    if (!total)
        return std::nullopt;
    const std::optional<std::uint64_t> kib = Number(*total);
    if (!kib || *kib == 0)
        return std::nullopt;
    // 16384000 kB becomes 16777216000 bytes.
    return *kib * 1024;
}

// "Video Memory: 8192 MB" or the like, in a driver's information file.
std::optional<std::uint64_t> NvidiaMemory(const std::string& information) {
    for (std::string_view key : {"Video Memory", "Total Memory", "FB Memory"}) {
        const std::optional<std::string> value = Field(information, key);
        if (!value)
            continue;
        const std::optional<std::uint64_t> amount = Number(*value);
        if (!amount)
            continue;
        // "8192 MB" gives 8589934592 bytes; an amount without a GB or GiB mark counts as MiB.
        const bool gib = value->find("GB") != std::string::npos ||
                         value->find("GiB") != std::string::npos;
        return *amount * (gib ? 1024ull * 1024 * 1024 : 1024ull * 1024);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> GpuMemory(const std::filesystem::path& root) {
    std::optional<std::uint64_t> largest;
    // Keeps the largest card instead of a sum: 2 GiB and 8 GiB answer 8 GiB. Missing and zero
    // amounts are ignored.
    auto take = [&](std::optional<std::uint64_t> bytes) {
        if (bytes && *bytes > 0 && (!largest || *bytes > *largest))
            largest = bytes;
    };
    std::error_code error;
    // With the error code, a missing directory gives an empty range instead of an exception.
    for (const auto& card : std::filesystem::directory_iterator(root / "sys/class/drm", error)) {
        const std::string name = card.path().filename().string();
        if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos)
            continue; // connectors such as card0-HDMI-A-1
        take(Number(ReadText(card.path() / "device/mem_info_vram_total", 64)));
    }
    for (const auto& gpu :
         std::filesystem::directory_iterator(root / "proc/driver/nvidia/gpus", error))
        take(NvidiaMemory(ReadText(gpu.path() / "information")));
    return largest;
}

} // namespace

MachineFacts ReadMachineFacts(const std::wstring& root) {
    const std::filesystem::path base(cf::WideToUtf8(root));
    MachineFacts facts;
    facts.cpuCores = Cores(base);
    facts.memoryBytes = Memory(base);
    facts.gpuMemoryBytes = GpuMemory(base);
    return facts;
}

} // namespace platform
