/*
 * Turns the monitor list into plain facts and configures the two process-wide scaling objects from
 * these and the settings file. The monitor overload of StartDpiScaling builds both fact structs
 * and hands them to the other overload, which does the configuring. The core is set up first,
 * since the controller's computation reads its DPI and may lower it.
 */
#include "ui/dpi/dpi_start.h"

#include "ui/dpi/dpi_settings.h"

#include <algorithm>
#include <string>

namespace ui {
namespace {

// Index of the primary monitor, or -1 when there is none.
int PrimaryOf(const std::vector<platform::MonitorInfo>& monitors) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].primary)
            return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].bounds.Contains({0, 0}))
            return static_cast<int>(i);
    }
    return monitors.empty() ? -1 : 0;
}

} // namespace

ScreenFacts ScreenFactsOf(const std::vector<platform::MonitorInfo>& monitors) {
    ScreenFacts screen;
    const int primary = PrimaryOf(monitors);
    Rect box;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const platform::Rect& b = monitors[i].bounds;
        MonitorFacts facts;
        facts.rect = {b.left, b.top, b.right, b.bottom};
        // The name is made from the list index. The controller finds the primary monitor by
        // comparing it with primaryDeviceName, so both must come from the same pass.
        facts.deviceName = L"monitor-" + std::to_wstring(i);
        facts.pixelRatio = monitors[i].deviceScale;
        facts.dpiFactor = monitors[i].dpi / 96.0;
        if (static_cast<int>(i) == primary)
            screen.primaryDeviceName = facts.deviceName;
        // The first monitor replaces the box outright, so the box's initial value never enters the
        // union: monitors spanning 1920 to 3840 and 3840 to 5760 give a width of 3840, not 5760.
        box = i == 0 ? facts.rect
                     : Rect{std::min(box.left, b.left), std::min(box.top, b.top),
                            std::max(box.right, b.right), std::max(box.bottom, b.bottom)};
        screen.monitors.push_back(std::move(facts));
    }
    screen.desktop = {box.Width(), box.Height()};
    return screen;
}

void StartDpiScaling(const std::wstring& programDir, const std::wstring& programPath,
                     const std::vector<platform::MonitorInfo>& monitors) {
    DpiPlatformFacts facts;
    // Adding 0.5 before the cast rounds to the nearest DPI, so 143.9 becomes 144. With no monitor
    // the value stays 0, which the core treats as unknown.
    if (const int primary = PrimaryOf(monitors); primary >= 0)
        facts.dpi = static_cast<int>(monitors[static_cast<std::size_t>(primary)].dpi + 0.5);
    StartDpiScaling(programDir, programPath, facts, ScreenFactsOf(monitors));
}

void StartDpiScaling(const std::wstring& programDir, const std::wstring& programPath,
                     const DpiPlatformFacts& facts, const ScreenFacts& screen) {
    const DpiSettingsFile settings = ReadDpiSettings(DpiSettingsPath(programDir));
    BkDpiManager& core = BkDpiManager::Instance();
    core = BkDpiManager(settings.core, ProgramBaseName(programPath), facts);
    BKWndScaleCtrl& controller = BKWndScaleCtrl::Instance();
    // Assigning a fresh controller also clears its computed_ flag; otherwise a repeated start
    // would skip ComputeOnce.
    controller = BKWndScaleCtrl(settings.controller);
    // The controller's own switch defaults to on: without a file it computes but, the core's
    // scaling being off, applies nothing.
    if (settings.controller.scalingSwitch != 0)
        controller.ComputeOnce(screen, core);
}

} // namespace ui
