/*
 * Answers whether a step's bytes fit on a disk, and converts sizes from and to text.
 * CheckDiskSpace takes its figure from FreeSpaceAt, which asks the replaceable source when one is
 * set and the platform otherwise. That source is shared by the whole process and guarded by a
 * mutex. A DiskShortage carries both figures on to DescribeShortage for the message.
 */
#include "engine/disk_space.h"

#include "platform/folders.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <mutex>

namespace {

std::mutex& SourceLock() {
    // A local static is built at first use, so the lock is ready even for a caller that runs
    // during static initialisation.
    static std::mutex lock;
    return lock;
}

FreeSpaceSource& Source() {
    static FreeSpaceSource source;
    return source;
}

} // namespace

void SetFreeSpaceSource(FreeSpaceSource source) {
    std::lock_guard guard(SourceLock());
    Source() = std::move(source);
}

std::optional<std::uint64_t> FreeSpaceAt(const std::wstring& path) {
    FreeSpaceSource source;
    {
        // The source is copied under the lock and called after its release, so a slow source holds
        // nobody up and one that calls SetFreeSpaceSource does not deadlock.
        std::lock_guard guard(SourceLock());
        source = Source();
    }
    return source ? source(path) : platform::FreeBytes(path);
}

std::optional<DiskShortage> CheckDiskSpace(const std::wstring& path, double needed) {
    // NaN and negative figures need nothing; figures beyond 2^64 are clamped, not cast blindly.
    if (!(needed > 0))
        return std::nullopt;
    const std::optional<std::uint64_t> free = FreeSpaceAt(path);
    if (!free)
        return std::nullopt;
    constexpr double kMax = 18446744073709549568.0; // largest double below 2^64
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, hence the clamp.
    // Fractions round up: 0.5 bytes need 1.
    const std::uint64_t wanted =
        needed >= kMax ? UINT64_MAX : static_cast<std::uint64_t>(std::ceil(needed));
    // An exact fit is enough.
    if (wanted <= *free)
        return std::nullopt;
    return DiskShortage{wanted, *free};
}

// Reads a number, optional spaces and a unit: "1.1GB" gives 1.1 * 1073741824 = 1181116006.4. Text
// after a space behind the unit is ignored. A sign is not accepted, so the result is never
// negative.
std::optional<double> ParseSizeText(const std::wstring& text) {
    size_t at = 0;
    while (at < text.size() && text[at] == L' ')
        ++at;
    const size_t numberStart = at;
    while (at < text.size() && ((text[at] >= L'0' && text[at] <= L'9') || text[at] == L'.'))
        ++at;
    if (at == numberStart)
        return std::nullopt;
    const std::wstring number = text.substr(numberStart, at - numberStart);
    wchar_t* end = nullptr;
    const double value = std::wcstod(number.c_str(), &end);
    // The scan above lets several dots through; "1.2.3" is parsed only up to "1.2" and is refused
    // here.
    if (end != number.c_str() + number.size())
        return std::nullopt;
    while (at < text.size() && text[at] == L' ')
        ++at;
    std::wstring unit;
    for (; at < text.size() && text[at] != L' '; ++at)
        unit +=
            static_cast<wchar_t>(text[at] >= L'a' && text[at] <= L'z' ? text[at] - 32 : text[at]);
    double scale = 0;
    if (unit.empty() || unit == L"B")
        scale = 1;
    else if (unit == L"KB" || unit == L"K")
        scale = 1024.0;
    else if (unit == L"MB" || unit == L"M")
        scale = 1024.0 * 1024;
    else if (unit == L"GB" || unit == L"G")
        scale = 1024.0 * 1024 * 1024;
    else if (unit == L"TB" || unit == L"T")
        scale = 1024.0 * 1024 * 1024 * 1024;
    // A scale still at 0 means an unknown unit.
    if (scale == 0 || !std::isfinite(value * scale))
        return std::nullopt;
    return value * scale;
}

std::string FormatByteSize(std::uint64_t bytes) {
    // The longest text is that of the largest count, "17179869184.0 GB", 16 characters.
    char text[48];
    const double value = static_cast<double>(bytes);
    // Kilobytes round up, so a single byte shows as "1 KB" and only zero shows as "0 KB".
    if (value >= 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f GB", value / (1024.0 * 1024 * 1024));
    else if (value >= 1024.0 * 1024)
        std::snprintf(text, sizeof text, "%.1f MB", value / (1024.0 * 1024));
    else
        std::snprintf(text, sizeof text, "%.0f KB", std::ceil(value / 1024));
    return text;
}

std::string DescribeShortage(const DiskShortage& shortage) {
    return "needs " + FormatByteSize(shortage.needed) + ", " + FormatByteSize(shortage.free) +
           " free";
}
