#pragma once
// Reading of "ressrc/chs/dpisetting.ini" beside the program (section "basesetting"). The core and
// the controller read the same keys with different defaults; the controller only when the file
// exists.

#include "ui/dpi/dpi_manager.h"
#include "ui/dpi/scale_ctrl.h"

#include <string>

namespace ui {

struct DpiSettingsFile {
    bool exists = false;
    DpiCoreSettings core;
    ScaleCtrlSettings controller;
};

// The file's path under a program folder that ends in a separator.
std::wstring DpiSettingsPath(const std::wstring& programDir);

// Reads the file; a missing or unreadable file gives every default. Numbers are read like the
// profile functions do (leading digits, 0 for other text); texts are cut at 259 characters.
DpiSettingsFile ReadDpiSettings(const std::wstring& path);

} // namespace ui
