#include "ui/dpi/dpi_start.h"

#include "ui/dpi/dpi_settings.h"

namespace ui {

void StartDpiScaling(const std::wstring& programDir, const std::wstring& programPath,
                     const DpiPlatformFacts& facts, const ScreenFacts& screen) {
    const DpiSettingsFile settings = ReadDpiSettings(DpiSettingsPath(programDir));
    BkDpiManager& core = BkDpiManager::Instance();
    core = BkDpiManager(settings.core, ProgramBaseName(programPath), facts);
    BKWndScaleCtrl& controller = BKWndScaleCtrl::Instance();
    controller = BKWndScaleCtrl(settings.controller);
    // The controller's own switch defaults to on: without a file it computes but, the core's
    // scaling being off, applies nothing.
    if (settings.controller.scalingSwitch != 0)
        controller.ComputeOnce(screen, core);
}

} // namespace ui
