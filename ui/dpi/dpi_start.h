#pragma once
// The application start's one call into DPI scaling: read the settings file beside the program,
// set up the scaling core from the platform's facts, and let the window scaling controller fit
// layouts to the monitors.

#include "platform/native_window.h"
#include "ui/dpi/dpi_manager.h"
#include "ui/dpi/scale_ctrl.h"

#include <string>
#include <vector>

namespace ui {

// `programDir` is the root of the shipped files (platform::ShippedFilesDir(): beside the program,
// or share/pelorin/ when installed) and ends in a separator; `programPath` names the program file
// (its base name is what "supportprocess" lists). Configures BkDpiManager::Instance() and
// BKWndScaleCtrl::Instance().
void StartDpiScaling(const std::wstring& programDir, const std::wstring& programPath,
                     const DpiPlatformFacts& facts, const ScreenFacts& screen);

// The same from the desktop's monitors: the fit weighs every one of them, and the framework's
// DPI is the primary monitor's.
void StartDpiScaling(const std::wstring& programDir, const std::wstring& programPath,
                     const std::vector<platform::MonitorInfo>& monitors);

// What the window scaling controller knows of the desktop's monitors. The primary one is the one
// the desktop marks, else the one holding the desktop's origin, else the first; the desktop is
// the box around them all.
ScreenFacts ScreenFactsOf(const std::vector<platform::MonitorInfo>& monitors);

} // namespace ui
