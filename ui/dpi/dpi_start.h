#pragma once
// The application start's one call into DPI scaling: read the settings file beside the program,
// set up the scaling core from the platform's facts, and let the window scaling controller fit
// layouts to the monitors.

#include "ui/dpi/dpi_manager.h"
#include "ui/dpi/scale_ctrl.h"

#include <string>

namespace ui {

// `programDir` is the root of the shipped files (platform::ShippedFilesDir(): beside the program,
// or share/pelorin/ when installed) and ends in a separator; `programPath` names the program file
// (its base name is what "supportprocess" lists). Configures BkDpiManager::Instance() and
// BKWndScaleCtrl::Instance().
void StartDpiScaling(const std::wstring& programDir, const std::wstring& programPath,
                     const DpiPlatformFacts& facts, const ScreenFacts& screen);

} // namespace ui
