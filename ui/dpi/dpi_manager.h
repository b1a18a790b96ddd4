#pragma once
// Scaling core: decides whether DPI-aware layouts are enlarged and by how much. Layouts are written
// for 96 DPI; the factor is DPI / 96. Everything here is pure logic: the platform layer supplies
// the facts (which awareness mechanisms exist, the monitor's DPI) and the settings file supplies
// the switches, so every rule can be tested without a display.

#include <string>
#include <vector>

namespace ui {

// The core's keys of section "basesetting" of the DPI settings file.
struct DpiCoreSettings {
    int scalingSwitch = 0;                     // "switch"
    int mode = 2;                              // "mode": 1 process-wide, 2 per-thread awareness
    int debug = 0;                             // "debug"
    int debugDpi = 96;                         // "debugdpi"
    std::wstring supportProcess = L"vesktray"; // "supportprocess": program names allowed to scale
    std::vector<double> supportRates{1.0, 1.2, 1.5}; // "supportrate"
};

// What the platform offers; filled by the native window layer.
struct DpiPlatformFacts {
    bool threadAwareness = true;  // per-thread awareness contexts can be set
    bool processAwareness = true; // process-wide awareness can be set
    int dpi = 0;                  // DPI of the monitor the framework's windows start on; 0 unknown
};

// Parses "1.0|1.2|1.5" (factors separated by "|", decimal numbers; unreadable items are skipped).
std::vector<double> ParseSupportRates(std::wstring_view text);

class BkDpiManager {
public:
    BkDpiManager() = default;
    BkDpiManager(DpiCoreSettings settings, std::wstring programBaseName, DpiPlatformFacts facts);

    // The process-wide core. Until the application start configures it, scaling is off.
    static BkDpiManager& Instance();

    // True when the program's base name occurs in "supportprocess" (a plain text search).
    bool IsSupportedProcess() const;
    bool IsScalingOn() const { return scalingOn_; }
    int GetMode() const { return mode_; }
    int GetDpi() const { return dpi_; }
    float GetScaleFactor() const { return static_cast<float>(dpi_) / 96.0f; }
    const std::vector<double>& GetSupportRates() const { return settings_.supportRates; }

    // Whether window creation is bracketed by a per-thread awareness context (scaling on, mode 2);
    // the native window layer acts on it.
    bool UsesThreadAwareness() const { return scalingOn_ && mode_ == 2; }

    // (int)(factor * v) when scaling is on, else v.
    int ScaleValue(int v) const;
    // v / factor when scaling is on, else v.
    int UnscaleValue(int v) const;

    // The window scaling controller shrinks layouts on small screens by lowering the cached DPI.
    void SetCachedDpi(int dpi) { dpi_ = dpi > 0 ? dpi : 96; }

private:
    DpiCoreSettings settings_;
    std::wstring programBaseName_;
    int mode_ = 2;
    bool scalingOn_ = false;
    int dpi_ = 96;
};

// The program's base name from a path: file name without folder and extension; "/" and "\" both
// separate folders.
std::wstring ProgramBaseName(std::wstring_view programPath);

} // namespace ui
