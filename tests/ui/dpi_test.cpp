/*
 * Checks how DPI settings, platform facts and monitor sizes turn into a DPI, a scale factor, a
 * window margin and a choice of image file. Most tests are tables whose rows go through a freshly
 * built manager or controller, so the rows cannot affect one another. The StartDpiScaling tests at
 * the end run the whole path instead, from an ini file in a temporary directory to the shared
 * Instance() objects. Those two objects outlive a test, so each of these tests puts default ones
 * back before it ends.
 */
#include "ui/dpi/dpi_manager.h"
#include "ui/dpi/dpi_settings.h"
#include "ui/dpi/dpi_start.h"
#include "ui/dpi/per_scale_image.h"
#include "ui/dpi/scale_ctrl.h"

#include "common/test_env.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <set>

namespace {

using ui::BkDpiManager;
using ui::DpiCoreSettings;
using ui::DpiPlatformFacts;

// Core settings, program name and platform facts in, switch / DPI / factor out.
struct CoreCase {
    // Printed through SCOPED_TRACE when a row fails, so it should say what sets the row apart.
    const char* name;
    DpiCoreSettings settings;
    const wchar_t* program;
    DpiPlatformFacts facts;
    bool scalingOn;
    int dpi;
    // Tied to dpi by a base of 96: 144 / 96 = 1.5 and 120 / 96 = 1.25. A new row has to keep the
    // two in step.
    float factor;
    // The mode after construction, which may differ from the one in the settings: with no
    // per-thread support a requested 2 comes out as 1.
    int mode;
};

// Sets just the fields the manager tests vary. The support list holds program names parted by '|',
// and mode 2 equals the default that a missing file gives.
DpiCoreSettings Core(int sw, int debug, int debugDpi, const wchar_t* support, int mode = 2) {
    DpiCoreSettings s;
    s.scalingSwitch = sw;
    s.debug = debug;
    s.debugDpi = debugDpi;
    s.supportProcess = support;
    s.mode = mode;
    return s;
}

TEST(BkDpiManagerTest, SwitchDpiAndFactorTable) {
    // The braces hold per-thread support, process-wide support and the monitor's DPI, in that
    // order. The DPIs differ from 96 so that a row falling back to 96 can be told from one that
    // took the monitor's value.
    const DpiPlatformFacts hidpi{true, true, 144};
    const DpiPlatformFacts noThread{false, true, 120};
    const DpiPlatformFacts none{false, false, 144};
    // Being listed and being switched on are separate conditions. An unlisted program still
    // reports scaling on, but stays at 96 DPI. With no mechanism the reverse holds: scaling is off
    // while the monitor's 144 is still reported, so callers must not infer the switch from the
    // DPI.
    const CoreCase cases[] = {
        {"no settings file", DpiCoreSettings{}, L"pelorin", hidpi, false, 96, 1.0f, 2},
        {"debug 144, listed", Core(0, 1, 144, L"vesktray|pelorin"), L"pelorin", hidpi, true, 144,
         1.5f, 2},
        {"debug 144, not listed", Core(0, 1, 144, L"vesktray"), L"pelorin", hidpi, true, 96, 1.0f,
         2},
        {"switch on, listed", Core(1, 0, 96, L"pelorin"), L"pelorin", hidpi, true, 144, 1.5f, 2},
        {"switch on, not listed: no window to ask", Core(1, 0, 96, L"other"), L"pelorin", hidpi,
         true, 96, 1.0f, 2},
        {"per-thread missing: process-wide stands in", Core(1, 0, 96, L"pelorin"), L"pelorin",
         noThread, true, 120, 1.25f, 1},
        {"no mechanism at all", Core(1, 0, 96, L"pelorin"), L"pelorin", none, false, 144, 1.5f, 2},
        {"unknown monitor DPI",
         Core(1, 0, 96, L"pelorin"),
         L"pelorin",
         {true, true, 0},
         true,
         96,
         1.0f,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is decided in the constructor from the three inputs. The object is const, so
        // the getters below cannot change the outcome by the order they are called in.
        const BkDpiManager core(c.settings, c.program, c.facts);
        EXPECT_EQ(core.IsScalingOn(), c.scalingOn);
        EXPECT_EQ(core.GetDpi(), c.dpi);
        EXPECT_FLOAT_EQ(core.GetScaleFactor(), c.factor);
        EXPECT_EQ(core.GetMode(), c.mode);
    }
}

TEST(BkDpiManagerTest, ScalesOnlyWhenOn) {
    const BkDpiManager on(Core(1, 0, 96, L"pelorin"), L"pelorin", {true, true, 144});
    // Both directions cut off the fraction, so a round trip can lose a pixel: 33 * 1.5 = 49.5
    // gives 49, and 49 / 1.5 = 32.67 gives 32.
    EXPECT_EQ(on.ScaleValue(33), 49) << "(int)(1.5 * 33)";
    EXPECT_EQ(on.UnscaleValue(49), 32);
    // 1.5 * INT_MAX does not fit an int, so the result has to be clamped before the conversion;
    // converting an out-of-range floating value to int is undefined in C++.
    EXPECT_EQ(on.ScaleValue(INT_MAX), INT_MAX) << "no wrap past the end of int";
    EXPECT_EQ(on.ScaleValue(INT_MIN), INT_MIN);
    EXPECT_TRUE(on.UsesThreadAwareness());
    // The monitor reports 144 here as well, which shows that values pass through unchanged because
    // of the settings and not because of a 96 DPI screen.
    const BkDpiManager off(DpiCoreSettings{}, L"pelorin", {true, true, 144});
    EXPECT_EQ(off.ScaleValue(33), 33);
    EXPECT_EQ(off.UnscaleValue(33), 33);
    EXPECT_FALSE(off.UsesThreadAwareness());
}

TEST(BkDpiManagerTest, ProgramBaseNameAndSupportRates) {
    EXPECT_EQ(ui::ProgramBaseName(L"/opt/pelorin/bin/pelorin"), L"pelorin");
    // Both slash styles count as separators whatever the platform, even mixed in one path, and the
    // extension is cut. The result is what gets compared with the support list, so "app.exe" has
    // to be listed as "app".
    EXPECT_EQ(ui::ProgramBaseName(L"C:\\Program Files\\app.exe"), L"app");
    EXPECT_EQ(ui::ProgramBaseName(L"a/b\\tray.bin"), L"tray");
    EXPECT_EQ(ui::ParseSupportRates(L"1.0|1.2|1.5"), (std::vector<double>{1.0, 1.2, 1.5}));
    // Blanks around a number are dropped, and a piece that is no number or is empty is skipped
    // without ending the parse: " 2 " gives 2.0, "x" and the last empty piece give nothing, and
    // 1.75 is still read.
    EXPECT_EQ(ui::ParseSupportRates(L" 2 |x|1.75|"), (std::vector<double>{2.0, 1.75}));
    EXPECT_TRUE(ui::ParseSupportRates(L"").empty());
}

TEST(DpiSettingsTest, MissingFileGivesDefaultsAndAFileOverridesThem) {
    testenv::TempDir dir;
    const auto missing = ui::ReadDpiSettings(dir.wstr() + L"/none.ini");
    EXPECT_FALSE(missing.exists);
    // With no file the core switch defaults to 0 but the controller's to 1. The controller may
    // therefore compute a factor, yet the core that would apply it stays off.
    EXPECT_EQ(missing.core.scalingSwitch, 0);
    EXPECT_EQ(missing.core.mode, 2);
    EXPECT_EQ(missing.core.supportProcess, L"vesktray");
    EXPECT_EQ(missing.controller.scalingSwitch, 1);

    // The directory is passed with its trailing slash. The file written next at
    // ressrc/chs/dpisetting.ini must be the one this path names, or the reads below would return
    // defaults.
    const std::wstring path = ui::DpiSettingsPath(dir.wstr() + L"/");
    std::filesystem::create_directories(dir.path() / "ressrc" / "chs");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before it is read.
    std::ofstream(dir.path() / "ressrc" / "chs" / "dpisetting.ini")
        << "[basesetting]\nswitch=1\ndebug=1\ndebugdpi=144\nsupportprocess=pelorin|x\n"
           "supportrate=1.0|2.0\nmin_margin=5\nmax_margin=abc\n";
    const auto file = ui::ReadDpiSettings(path);
    EXPECT_TRUE(file.exists);
    EXPECT_EQ(file.core.scalingSwitch, 1);
    EXPECT_EQ(file.core.debug, 1);
    EXPECT_EQ(file.core.debugDpi, 144);
    EXPECT_EQ(file.core.supportProcess, L"pelorin|x");
    EXPECT_EQ(file.core.supportRates, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(file.controller.minMargin, 5);
    EXPECT_EQ(file.controller.maxMargin, 0) << "text that is no number reads 0";
    // The key is absent from the file, so its default survives: an existing file overrides key by
    // key, not as a whole.
    EXPECT_EQ(file.controller.supportAdaptiveScale, 1);
}

// Takes a position and a size, while the rectangle stores edges, so right is left + w and bottom
// is top + h.
ui::MonitorFacts Monitor(int left, int top, int w, int h, const wchar_t* name, double ratio = 1.0) {
    return {ui::Rect{left, top, left + w, top + h}, name, ratio, 1.0};
}

struct AdaptiveCase {
    const char* name;
    std::vector<ui::MonitorFacts> monitors;
    // Matched against the monitors' names; the order of the list does not mark the primary.
    const wchar_t* primary;
    double factor;
    int margin;
};

// The usable size is the monitor's less 20 in each direction, set against 1307 in width and 870 in
// height, and the factor never exceeds 1.0. For 1366x768 the width fits (1346) but the height
// gives 748 / 870 = 0.86. For 1280x1024 the height fits (1004) and the width gives 1260 / 1307 =
// 0.96. The margin is 35 only where the monitors that count all fit; a small second monitor keeps
// it at 10 even when the primary's factor is 1.0.
TEST(BKWndScaleCtrlTest, AdaptiveFactorTable) {
    const AdaptiveCase cases[] = {
        {"1366x768: height decides", {Monitor(0, 0, 1366, 768, L"A")}, L"A", 748.0 / 870, 10},
        {"1920x1080 fits", {Monitor(0, 0, 1920, 1080, L"A")}, L"A", 1.0, 35},
        {"1280x1024 landscape: width too",
         {Monitor(0, 0, 1280, 1024, L"A")},
         L"A",
         1260.0 / 1307,
         10},
        {"two monitors, the small primary decides",
         {Monitor(1920, 0, 1920, 1080, L"B"), Monitor(0, 0, 1366, 768, L"A")},
         L"A",
         748.0 / 870,
         10},
        {"two monitors, a fitting primary keeps its own fit",
         {Monitor(1920, 0, 1920, 1080, L"B"), Monitor(0, 0, 1366, 768, L"A")},
         L"B",
         1.0,
         10},
        {"portrait ignored while a landscape exists",
         {Monitor(0, 0, 1920, 1080, L"A"), Monitor(1920, 0, 600, 800, L"B")},
         L"A",
         1.0,
         35},
        {"only portrait monitors count then",
         {Monitor(0, 0, 900, 1600, L"A")},
         L"A",
         880.0 / 1307,
         10},
        {"no monitor: whole desktop", {}, L"", 1.0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::BKWndScaleCtrl ctrl;
        ui::ScreenFacts screen{c.monitors, c.primary, {1920, 1080}};
        EXPECT_NEAR(ctrl.ComputeAdaptiveFactor(screen), c.factor, 1e-9);
        EXPECT_EQ(ctrl.GetMargin(), c.margin);
    }
}

// Uses the same rectangle for both of the monitor's areas, so nothing is taken off for a taskbar,
// and derives the DPI as 96 times the device scale.
platform::MonitorInfo Desktop(int left, int top, int w, int h, bool primary = false,
                              int deviceScale = 1) {
    const platform::Rect bounds{left, top, left + w, top + h};
    return {bounds, bounds, deviceScale, 96.0 * deviceScale, primary};
}

// The desktop's monitors as the program finds them, in the desktop's order, to the factor.
TEST(BKWndScaleCtrlTest, AdaptiveFactorOverTheDesktopsMonitors) {
    struct Case {
        const char* name;
        std::vector<platform::MonitorInfo> monitors;
        double factor;
        int margin;
    };
    // Moving the primary to another place in the list, or to negative coordinates, must not change
    // the result: from -1366 to 0 is still 1366 wide. If the 768x1366 portrait monitor were
    // counted, its 748 / 1307 would pull the factor down to about 0.57.
    const Case cases[] = {
        {"a small primary to the right of a large monitor",
         {Desktop(0, 0, 1920, 1080), Desktop(1920, 0, 1366, 768, true)},
         748.0 / 870,
         10},
        {"a small primary listed first, right of the large one",
         {Desktop(1920, 0, 1366, 768, true), Desktop(0, 0, 1920, 1080)},
         748.0 / 870,
         10},
        {"no primary marked: the monitor at the origin",
         {Desktop(1366, 0, 1920, 1080), Desktop(0, 0, 1366, 768)},
         748.0 / 870,
         10},
        {"a portrait monitor narrower than the design does not count",
         {Desktop(0, 0, 1920, 1080, true), Desktop(1920, 0, 768, 1366)},
         1.0,
         35},
        {"monitors left of and above the origin",
         {Desktop(-1366, -768, 1366, 768, true), Desktop(0, 0, 1920, 1080)},
         748.0 / 870,
         10},
        {"a doubled primary that fits", {Desktop(0, 0, 3840, 2160, true, 2)}, 1.0, 35},
        {"a single 1280x1024", {Desktop(0, 0, 1280, 1024, true)}, 1260.0 / 1307, 10},
        {"nothing known", {}, 1.0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ui::ScreenFacts screen = ui::ScreenFactsOf(c.monitors);
        // The conversion keeps every monitor, portrait ones included; leaving some out is up to
        // the controller. ASSERT stops here since a factor from an incomplete list would mean
        // nothing.
        ASSERT_EQ(screen.monitors.size(), c.monitors.size());
        ui::BKWndScaleCtrl ctrl;
        EXPECT_NEAR(ctrl.ComputeAdaptiveFactor(screen), c.factor, 1e-9);
        EXPECT_EQ(ctrl.GetMargin(), c.margin);
    }
}

TEST(BKWndScaleCtrlTest, AppliesTheFactorOnlyWhenTheCoreScales) {
    const ui::ScreenFacts small{{Monitor(0, 0, 1366, 768, L"A")}, L"A", {}};

    BkDpiManager off(DpiCoreSettings{}, L"pelorin", {true, true, 96});
    ui::BKWndScaleCtrl idle;
    idle.ComputeOnce(small, off);
    EXPECT_EQ(off.GetDpi(), 96) << "no settings file: computed but nothing applied";
    EXPECT_FALSE(idle.IsScaled());
    EXPECT_EQ(idle.Scale(100), 100);

    BkDpiManager on(Core(1, 0, 96, L"pelorin"), L"pelorin", {true, true, 96});
    ui::BKWndScaleCtrl ctrl;
    // ComputeOnce also writes to the manager it is given: the DPI drops from 96 to 82, and from
    // then on the manager's own ScaleValue shrinks sizes.
    ctrl.ComputeOnce(small, on);
    EXPECT_EQ(on.GetDpi(), 82) << "(int)(0.8598 * 96)";
    EXPECT_NEAR(ctrl.GetAdaptiveFactor(), 748.0 / 870, 1e-9);
    // Agrees with the whole-number DPI: 82 / 96 = 0.854, cut to 85 percent.
    EXPECT_EQ(ctrl.GetScale(), 85);
    EXPECT_TRUE(ctrl.IsScaled());
    EXPECT_EQ(on.ScaleValue(100), 85);

    // Computed once: a second screen does not change anything.
    ctrl.ComputeOnce({{Monitor(0, 0, 800, 600, L"A")}, L"A", {}}, on);
    // An 800x600 screen would have given at most 780 / 1307, about 0.60, so an unchanged 82 shows
    // that the second call did nothing.
    EXPECT_EQ(on.GetDpi(), 82);

    ui::ScaleCtrlSettings noAdaptive;
    noAdaptive.supportAdaptiveScale = 0;
    BkDpiManager hidpi(Core(1, 0, 96, L"pelorin"), L"pelorin", {true, true, 144});
    ui::BKWndScaleCtrl plain(noAdaptive);
    plain.ComputeOnce(small, hidpi);
    EXPECT_EQ(hidpi.GetDpi(), 144);
    EXPECT_EQ(plain.GetScale(), 150) << "the core's own factor is still reported";
}

TEST(PerScaleImageTest, PathAndNearestRateTable) {
    // The scale appears twice, as a directory and as a suffix of the file name, so both have to
    // agree for a file to be found.
    EXPECT_EQ(ui::PerScaleImagePath(L"/p/dpiimg", 1.5, L"app", 16),
              L"/p/dpiimg/1.5/app/16_1.5.png");

    struct Case {
        const char* name;
        double factor;
        std::set<double> present;
        double chosen; // 0: none
    };
    const std::vector<double> rates{1.0, 1.2, 1.5, 2.0};
    // A rate at or above the factor is preferred even when a lower one is nearer: for 1.25 the 1.5
    // image wins over 1.2. Lower rates come into play only when nothing above is present, as with
    // 1.8 and just a 1.5 file.
    const Case cases[] = {
        {"own file", 1.5, {1.5, 2.0}, 1.5},
        {"1.25 with 1.2 and 1.5: nearest not below", 1.25, {1.2, 1.5}, 1.5},
        {"only below, nearer than 1.0", 1.8, {1.5}, 1.5},
        {"only below, farther than 1.0", 1.3, {1.2}, 1.2},
        {"below but 1.0 is nearer", 1.1, {}, 0},
        {"nothing present", 1.5, {}, 0},
        {"factor 1 never looks", 1.0, {1.2, 1.5}, 0},
        {"shrunk below 1: nearest above", 0.85, {1.2, 1.5}, 1.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::wstring> files;
        for (double r : c.present)
            files.insert(ui::PerScaleImagePath(L"/d", r, L"app", 3));
        // The lookup asks this callback whether a path exists, so the table runs against a set of
        // strings and needs no image files on disk.
        const auto found =
            ui::FindPerScaleImage(L"/d", L"app", 3, c.factor, rates,
                                  [&](const std::wstring& path) { return files.count(path) > 0; });
        if (c.chosen == 0) {
            EXPECT_FALSE(found);
            // Rows expecting nothing must leave here, because the checks below dereference the
            // result.
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_DOUBLE_EQ(found->scale, c.chosen);
        EXPECT_EQ(found->path, ui::PerScaleImagePath(L"/d", c.chosen, L"app", 3));
    }
}

} // namespace

namespace {

TEST(StartDpiScalingTest, WeighsEveryMonitorAndTakesThePrimarysDpi) {
    testenv::TempDir dir;
    const std::wstring programDir = dir.wstr() + L"/";
    std::filesystem::create_directories(dir.path() / "ressrc" / "chs");
    std::ofstream(dir.path() / "ressrc" / "chs" / "dpisetting.ini")
        << "[basesetting]\nswitch=1\nsupportprocess=pelorin\n";
    // The first monitor alone would fit; the small primary beside it does not.
    platform::MonitorInfo large = Desktop(0, 0, 1920, 1080);
    // Set apart from the laptop's 96 to show whose DPI is used: the large monitor's would give
    // (int)(0.8598 * 192) = 165 instead of 82.
    large.dpi = 192;
    const platform::MonitorInfo laptop = Desktop(1920, 0, 1366, 768, true);
    ui::StartDpiScaling(programDir, programDir + L"pelorin", {large, laptop});
    EXPECT_EQ(BkDpiManager::Instance().GetDpi(), 82) << "(int)(0.8598 * 96)";
    EXPECT_EQ(ui::BKWndScaleCtrl::Instance().GetScale(), 85);

    // The checks above are EXPECTs, so a failing one still reaches this reset and cannot leave a
    // scaled state behind for later tests.
    BkDpiManager::Instance() = BkDpiManager();
    ui::BKWndScaleCtrl::Instance() = ui::BKWndScaleCtrl();
}

TEST(StartDpiScalingTest, ReadsTheFileBesideTheProgramAndFitsSmallScreens) {
    testenv::TempDir dir;
    const std::wstring programDir = dir.wstr() + L"/";
    const ui::ScreenFacts small{{Monitor(0, 0, 1366, 768, L"A")}, L"A", {}};

    ui::StartDpiScaling(programDir, programDir + L"pelorin", {true, true, 144}, small);
    EXPECT_FALSE(BkDpiManager::Instance().IsScalingOn()) << "no file: nothing scales";
    EXPECT_EQ(ui::BKWndScaleCtrl::Instance().GetScale(), 100);

    std::filesystem::create_directories(dir.path() / "ressrc" / "chs");
    std::ofstream(dir.path() / "ressrc" / "chs" / "dpisetting.ini")
        << "[basesetting]\nswitch=1\nsupportprocess=vesktray|pelorin\n";
    // Started again on the same shared objects. The result of the first start must not stick,
    // although ComputeOnce on one controller ignores a second call.
    ui::StartDpiScaling(programDir, programDir + L"pelorin", {true, true, 144}, small);
    EXPECT_TRUE(BkDpiManager::Instance().IsScalingOn());
    EXPECT_EQ(BkDpiManager::Instance().GetDpi(), 123) << "(int)(0.8598 * 144)";
    // Follows from the truncated DPI: 123 / 96 = 1.28.
    EXPECT_EQ(ui::BKWndScaleCtrl::Instance().GetScale(), 128);

    // Opening the stream truncates the old file, so the earlier switch=1 is gone and not merely
    // followed by a second section.
    std::ofstream(dir.path() / "ressrc" / "chs" / "dpisetting.ini")
        << "[basesetting]\nswitch=0\nsupportprocess=pelorin\n";
    ui::StartDpiScaling(programDir, programDir + L"pelorin", {true, true, 144}, small);
    EXPECT_EQ(BkDpiManager::Instance().GetDpi(), 144) << "the controller is switched off too";
    EXPECT_FALSE(BkDpiManager::Instance().IsScalingOn());

    BkDpiManager::Instance() = BkDpiManager();
    ui::BKWndScaleCtrl::Instance() = ui::BKWndScaleCtrl();
}

} // namespace
