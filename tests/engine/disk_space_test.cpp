/*
 * Checks how catalogue size texts become bytes, how a shortage is worded, and when a folder counts
 * as too full. The last test puts its own function behind the free-space query through
 * ScopedFreeSpaceSource, so the answer comes from a local variable; once that object is gone, the
 * query reaches the real file system.
 */
#include "engine/disk_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cwchar>

#include <optional>
#include <string>

namespace {

TEST(DiskSpaceTest, CatalogueSizeTexts) {
    constexpr double kMiB = 1024.0 * 1024;
    constexpr double kGiB = kMiB * 1024;
    const std::pair<const wchar_t*, std::optional<double>> cases[] = {
        {L"1.1GB", 1.1 * kGiB},
        {L"20GB", 20 * kGiB},
        {L"700 MB", 700 * kMiB},
        {L"4.7gb", 4.7 * kGiB},
        {L"12K", 12 * 1024.0},
        {L"1T", 1024 * kGiB},
        {L"512", 512.0},
        {L"", std::nullopt},
        {L"GB", std::nullopt},
        {L"1.2.3GB", std::nullopt},
        {L"5 parsecs", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        const std::optional<double> parsed = ParseSizeText(text);
        // Stops the test on a mismatch, so the dereference below happens only when both sides hold
        // a value.
        ASSERT_EQ(parsed.has_value(), bytes.has_value()) << std::string(text, text + wcslen(text));
        if (bytes) {
            EXPECT_DOUBLE_EQ(*parsed, *bytes);
        }
    }
}

TEST(DiskSpaceTest, ShortageIsToldInWords) {
    // Units are powers of 1024: 5583457485 / 1073741824 is 5.2, and 1181116006 / 1073741824 is
    // 1.1.
    EXPECT_EQ(DescribeShortage({5583457485ull, 1181116006ull}), "needs 5.2 GB, 1.1 GB free");
    EXPECT_EQ(FormatByteSize(3 * 1024 * 1024 + 512 * 1024), "3.5 MB");
    EXPECT_EQ(FormatByteSize(1000), "1 KB");
    EXPECT_EQ(FormatByteSize(0), "0 KB");
}

TEST(DiskSpaceTest, CheckComparesWithTheSourceAndNeverBlocksOnUnknowns) {
    std::optional<std::uint64_t> free = 1000;
    std::wstring asked;
    std::optional<ScopedFreeSpaceSource> source;
    source.emplace([&](const std::wstring& path) {
        asked = path;
        return free;
    });
    EXPECT_FALSE(CheckDiskSpace(L"/install", 1000));
    EXPECT_EQ(asked, L"/install");
    // Exactly 1000 bytes fit in 1000 free ones; half a byte more is rounded up to 1001 and falls
    // short.
    const std::optional<DiskShortage> shortage = CheckDiskSpace(L"/install", 1000.5);
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->needed, 1001u);
    EXPECT_EQ(shortage->free, 1000u);
    // Figures that are no real size never block, nor crash the conversion.
    for (const double needed : {0.0, -5.0, std::nan("")})
        EXPECT_FALSE(CheckDiskSpace(L"/install", needed)) << needed;
    const std::optional<DiskShortage> huge = CheckDiskSpace(L"/install", 1e300);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->needed, UINT64_MAX);
    // The source captured this variable by reference, so it now answers "unknown".
    free.reset();
    EXPECT_FALSE(CheckDiskSpace(L"/install", 1e12));
    source.reset();
    // The file system's own figure for a folder that does not exist yet: its nearest parent's.
    EXPECT_TRUE(FreeSpaceAt(L"/tmp/pelorin-no-such-folder/below").has_value());
}

} // namespace
