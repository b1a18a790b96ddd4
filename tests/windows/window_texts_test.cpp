// The texts and placements of the deployment windows, case by case.

#include "windows/window_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Fills in a meter reading by hand, so a case sets the speed text and the seconds left directly
// instead of having them measured over time.
SpeedMeter::Reading Reading(double done, double total, const wchar_t* speed, int secondsLeft) {
    SpeedMeter::Reading r;
    r.done = done;
    r.total = total;
    r.speedText = speed;
    r.secondsLeft = secondsLeft;
    return r;
}

// A total below one byte or not a number gives a plain (0%) and an empty detail line, even when
// the reading carries a speed. With a usable total the percentage has two decimals and a
// full-width opening bracket before an ASCII closing one. The strings are compared whole, so
// evening out that punctuation breaks the cases.
TEST(WindowTextsTest, TransferProgressLines) {
    struct Case {
        const char* name;
        TransferKind kind;
        SpeedMeter::Reading reading;
        const wchar_t* progress;
        const wchar_t* detail;
    };
    // Ordered comparisons with NaN are false, so a guard written as "total < 1" would let this
    // value through to the division; its case holds the function to the no-total answer.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The time part drops leading units that are zero: 3725 s is 1 h 2 min 5 s, 125 s starts at
    // minutes, 59 s is seconds alone, and 0 removes the part with its comma. 3000 of 1000 bytes
    // would be 300% and is held at 100.
    const Case cases[] = {
        {"no total yet", TransferKind::Installers, Reading(0, 0, L"", 0), L"正在下载中...(0%)",
         L""},
        {"a total below one byte is none", TransferKind::Model, Reading(5, 0.5, L"1.00 KB/s", 3),
         L"大模型正在下载中...(0%)", L""},
        {"a total that is not a number", TransferKind::Installers, Reading(1, nan, L"", 0),
         L"正在下载中...(0%)", L""},
        {"first report: speed without time", TransferKind::Installers,
         Reading(0, 1000, L"0KB/s", 0), L"正在下载中...（0.00%)", L"下载速度: 0KB/s"},
        {"half way with time left", TransferKind::Installers,
         Reading(512, 1024, L"1.50 MB/s", 3725), L"正在下载中...（50.00%)",
         L"下载速度: 1.50 MB/s, 预计剩余时间: 1小时2分5秒"},
        {"minutes and seconds", TransferKind::Model, Reading(1, 3, L"1024.00 KB/s", 125),
         L"大模型正在下载中...（33.33%)", L"下载速度: 1024.00 KB/s, 预计剩余时间: 2分5秒"},
        {"seconds only", TransferKind::Model, Reading(99, 100, L"2.00 KB/s", 59),
         L"大模型正在下载中...（99.00%)", L"下载速度: 2.00 KB/s, 预计剩余时间: 59秒"},
        {"more done than expected stops at 100", TransferKind::Installers,
         Reading(3000, 1000, L"1.00 MB/s", 0), L"正在下载中...（100.00%)", L"下载速度: 1.00 MB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgressLines lines = TransferProgressLines(c.kind, c.reading);
        EXPECT_EQ(lines.progress, c.progress);
        EXPECT_EQ(lines.detail, c.detail);
    }
}

// Both arguments are milliseconds: 60000 of 120000 is 50.00% with 60 s left, written with its zero
// seconds. An estimate of 0 means none is known, so the percentage stays at a plain 0% whatever
// has elapsed. An overrun such as 130000 of 120000 stops at 100.00% and shows no time.
TEST(WindowTextsTest, InstallProgressLines) {
    struct Case {
        int elapsed, estimate;
        const wchar_t* progress;
        const wchar_t* detail;
    };
    const Case cases[] = {
        {0, 0, L"正在安装中...(0%)", L""},
        {5000, 0, L"正在安装中...(0%)", L""},
        {0, 120000, L"正在安装中...(0.00%)", L"预计剩余时间: 2分0秒"},
        {60000, 120000, L"正在安装中...(50.00%)", L"预计剩余时间: 1分0秒"},
        {9500, 10000, L"正在安装中...(95.00%)", L""}, // under a second left: no time part
        {130000, 120000, L"正在安装中...(100.00%)", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elapsed << "/" << c.estimate);
        const ProgressLines lines = InstallProgressLines(c.elapsed, c.estimate);
        EXPECT_EQ(lines.progress, c.progress);
        EXPECT_EQ(lines.detail, c.detail);
    }
}

TEST(WindowTextsTest, FailureLineStartsWithTheCode) {
    EXPECT_EQ(DeployFailureText(1004), L"下载失败(1004)，请重试！");
    EXPECT_EQ(DeployFailureText(0), L"下载失败(0)，请重试！");
    // The ull suffix matters: 5 << 30 does not fit a 32-bit int.
    const std::wstring withReason =
        DeployFailureText(1001, DiskShortageText({5ull << 30, 1ull << 30}));
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test. The two sizes are then looked for anywhere, which leaves the wording of the reason
    // free.
    EXPECT_EQ(withReason.rfind(L"下载失败(1001)，请重试！", 0), 0u) << withReason;
    EXPECT_NE(withReason.find(L"5.0 GB"), std::wstring::npos) << withReason;
    EXPECT_NE(withReason.find(L"1.0 GB"), std::wstring::npos) << withReason;
}

TEST(WindowTextsTest, FreeSpaceAndVersion) {
    EXPECT_EQ(FreeSpaceText(0), L"剩余空间: 0.00 GB");
    // A GB here is 2^30 bytes: 3 << 29 is 1.5 times that. The next value, 2^40, shows that the
    // text stays in GB instead of moving to a larger unit.
    EXPECT_EQ(FreeSpaceText(3ull << 29), L"剩余空间: 1.50 GB");
    EXPECT_EQ(FreeSpaceText(1099511627776ull), L"剩余空间: 1024.00 GB");
    EXPECT_EQ(VersionText(L"1.2.3"), L"v1.2.3");
    // Nothing recorded: the program's own version, never "v" alone.
    EXPECT_EQ(VersionText(L"", L"0.4.2"), L"v0.4.2");
    EXPECT_EQ(VersionText(L""), L"v" + ProgramVersion());
    // Without this check the line above would also pass for a bare "v", if both sides had an empty
    // version.
    EXPECT_FALSE(ProgramVersion().empty());
}

// Trailing slashes collapse into one separator, the root does not get a second one, and an empty
// pick stays empty instead of turning into a folder under the root.
TEST(WindowTextsTest, PickedFolderBecomesInstallFolder) {
    struct Case {
        const wchar_t* picked;
        const wchar_t* installDir;
    };
    const Case cases[] = {
        {L"/data/Tools", L"/data/Tools/VoroDSAi"},   {L"/data/Tools/", L"/data/Tools/VoroDSAi"},
        {L"/data/Tools//", L"/data/Tools/VoroDSAi"}, {L"/", L"/VoroDSAi"},
        {L"/media/e", L"/media/e/VoroDSAi"},         {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InstallDirFromPickedFolder(c.picked), c.installDir) << "picked " << c.picked;
}

TEST(WindowTextsTest, ModelRowTexts) {
    ModelEntry small;
    small.size = L"1.1GB";
    small.cpu = 4;
    small.memory = 8;
    small.gpu = 0;
    EXPECT_EQ(ModelRequirementLine(small), L"大小1.1GB  ∣  CPU4核  ∣  内存8GB+  ∣  显存 非必须");
    // A copy, so only size and gpu differ. A gpu of 0 is worded as not required, while 6 becomes
    // "6GB+".
    ModelEntry big = small;
    big.size = L"9GB";
    big.gpu = 6;
    EXPECT_EQ(ModelRequirementLine(big), L"大小9GB  ∣  CPU4核  ∣  内存8GB+  ∣  显存6GB+");

    // A total of 0 must not be divided by; it gives 0% without decimals, unlike 1 of 8, which
    // gives 12.50%. 9 of 8 is capped.
    EXPECT_EQ(PullPercentText(0, 0), L"0%");
    EXPECT_EQ(PullPercentText(10, 0), L"0%");
    EXPECT_EQ(PullPercentText(1, 8), L"12.50%");
    EXPECT_EQ(PullPercentText(9, 8), L"100.00%");
}

TEST(WindowTextsTest, Placement) {
    struct Centre {
        platform::Rect workArea;
        int width, height;
        platform::Point at;
    };
    // First case: (1920 - 760) / 2 = 580 and (1040 - 520) / 2 = 260. In the last one the window is
    // larger than the area, and the negative result is held at 0.
    const Centre centres[] = {
        {{0, 0, 1920, 1040}, 760, 520, {580, 260}},
        // The work area's own offset is not added.
        {{100, 50, 1380, 850}, 760, 520, {260, 140}},
        {{0, 0, 600, 400}, 760, 520, {0, 0}},
    };
    for (const Centre& c : centres) {
        const platform::Point at = CentredOnWorkArea(c.workArea, c.width, c.height);
        EXPECT_EQ(at.x, c.at.x);
        EXPECT_EQ(at.y, c.at.y);
    }

    // Unscaled, the popup is 174 x 72, its right edge 88 inside the owner's right (960 - 88 = 872)
    // and its top 42 below the owner's top.
    const platform::Rect owner{200, 100, 960, 620};
    const auto same = [](int v) { return v; };
    EXPECT_EQ(SettingsPopupRect(owner, same), (platform::Rect{698, 142, 872, 214}));
    // Lengths go through the scaler, the owner's corners do not: 88 becomes 132, 42 becomes 63 and
    // the size 261 x 108, hence 960 - 132 = 828 and 100 + 63 = 163.
    const auto larger = [](int v) { return static_cast<int>(1.5 * v + 0.5); };
    EXPECT_EQ(SettingsPopupRect(owner, larger), (platform::Rect{567, 163, 828, 271}));
}

} // namespace
