#pragma once
// Room on the disk for what a step is about to write. The deployment asks before the installers
// download and before a model pull starts, so that a full disk ends the step at once with its
// reason instead of hours later with a broken file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// What a step needed and what the disk had when it was refused.
struct DiskShortage {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
};

// Free bytes of the file system that holds `path` (or would hold it: the nearest existing folder
// above it counts); nothing when unknown.
using FreeSpaceSource = std::function<std::optional<std::uint64_t>(const std::wstring& path)>;

// Replaces where free-space figures come from (tests); an empty source restores the file system.
void SetFreeSpaceSource(FreeSpaceSource source);
std::optional<std::uint64_t> FreeSpaceAt(const std::wstring& path);

// Puts a source in place for its lifetime (tests).
class ScopedFreeSpaceSource {
public:
    explicit ScopedFreeSpaceSource(FreeSpaceSource source) {
        SetFreeSpaceSource(std::move(source));
    }
    ~ScopedFreeSpaceSource() { SetFreeSpaceSource(nullptr); }
    ScopedFreeSpaceSource(const ScopedFreeSpaceSource&) = delete;
    ScopedFreeSpaceSource& operator=(const ScopedFreeSpaceSource&) = delete;
};

// A shortage when `needed` bytes do not fit at `path`; nothing when they fit or the free space
// cannot be told (an unknown figure never blocks a step).
std::optional<DiskShortage> CheckDiskSpace(const std::wstring& path, double needed);

// Bytes of a catalogue size text such as "1.1GB", "700 MB" or "20GB" (units of 1024); nothing
// when the text is not a size.
std::optional<double> ParseSizeText(const std::wstring& text);

// "5.2 GB", "740.0 MB", "12 KB": bytes for a sentence, in units of 1024.
std::string FormatByteSize(std::uint64_t bytes);

// "needs 5.2 GB, 1.1 GB free"
std::string DescribeShortage(const DiskShortage& shortage);
