/*
 * Loads one ini section into two groups of settings, one for the scaling core and one for the
 * window controller. Each field is passed as its own fallback, so the defaults declared in the
 * structs survive for absent keys. When the file is absent or fails to load, those defaults are
 * returned with exists still false.
 */
#include "ui/dpi/dpi_settings.h"

#include "platform/files.h"
#include "support/ini_wrapper.h"
#include "support/text.h"

namespace ui {
namespace {

constexpr wchar_t kSection[] = L"basesetting";
constexpr std::size_t kMaxText = 259;

// The fallback covers only an absent key; a present key with non-numeric text yields 0.
int ReadInt(const cf::ini::KIniWrapper& ini, const wchar_t* key, int fallback) {
    if (!ini.HasKey(kSection, key))
        return fallback;
    return cf::WToI(ini.GetString(kSection, key));
}

std::wstring ReadText(const cf::ini::KIniWrapper& ini, const wchar_t* key,
                      const std::wstring& fallback) {
    if (!ini.HasKey(kSection, key))
        return fallback;
    std::wstring text = ini.GetString(kSection, key);
    if (text.size() > kMaxText)
        text.resize(kMaxText);
    return text;
}

} // namespace

std::wstring DpiSettingsPath(const std::wstring& programDir) {
    return programDir + L"ressrc/chs/dpisetting.ini";
}

DpiSettingsFile ReadDpiSettings(const std::wstring& path) {
    DpiSettingsFile file;
    cf::ini::KIniWrapper ini;
    if (!platform::IsFile(path) || !ini.Load(path))
        return file;
    file.exists = true;

    DpiCoreSettings& core = file.core;
    core.scalingSwitch = ReadInt(ini, L"switch", core.scalingSwitch);
    core.mode = ReadInt(ini, L"mode", core.mode);
    core.debug = ReadInt(ini, L"debug", core.debug);
    core.debugDpi = ReadInt(ini, L"debugdpi", core.debugDpi);
    core.supportProcess = ReadText(ini, L"supportprocess", core.supportProcess);
    // The key is tested here because the default is a list, not a text. A present value without a
    // readable factor replaces that list with an empty one.
    if (ini.HasKey(kSection, L"supportrate"))
        core.supportRates = ParseSupportRates(ReadText(ini, L"supportrate", L""));

    ScaleCtrlSettings& ctrl = file.controller;
    // The shared keys are read a second time because their defaults differ: without "switch" the
    // core stays at 0 and the controller at 1.
    ctrl.scalingSwitch = ReadInt(ini, L"switch", ctrl.scalingSwitch);
    ctrl.mode = ReadInt(ini, L"mode", ctrl.mode);
    ctrl.supportAdaptiveScale = ReadInt(ini, L"support_adaptive_scale", ctrl.supportAdaptiveScale);
    ctrl.minMargin = ReadInt(ini, L"min_margin", ctrl.minMargin);
    ctrl.maxMargin = ReadInt(ini, L"max_margin", ctrl.maxMargin);
    return file;
}

} // namespace ui
