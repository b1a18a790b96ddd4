#pragma once
// Window scaling controller: at start it computes an adaptive factor so that DPI-aware windows of
// design size (1307 x 870 including the screen margin) fit the smallest monitor, and hands it to
// the scaling core by lowering the core's DPI. Pure logic over monitor facts from the platform.

#include "ui/dpi/dpi_manager.h"
#include "ui/geometry/geometry.h"

#include <string>
#include <vector>

namespace ui {

// The controller's keys of section "basesetting"; read only when the settings file exists.
struct ScaleCtrlSettings {
    int scalingSwitch = 1;        // "switch": run the computation at start
    int mode = 0;                 // "mode": read, not used
    int supportAdaptiveScale = 1; // "support_adaptive_scale"
    int minMargin = 10;           // "min_margin": screen margin on small screens
    int maxMargin = 35;           // "max_margin": screen margin on large screens
};

struct MonitorFacts {
    Rect rect;               // in desktop pixels
    std::wstring deviceName; // identifies the monitor
    double pixelRatio = 1.0; // physical height / logical height
    double dpiFactor = 1.0;  // monitor DPI / 96
};

struct ScreenFacts {
    std::vector<MonitorFacts> monitors;
    std::wstring primaryDeviceName; // the monitor at (0, 0)
    Size desktop;                   // whole screen, used when no monitor is known
};

// Interface through which layouts ask for the adaptive percentage.
class IBkScaleObtain {
public:
    virtual ~IBkScaleObtain() = default;
    virtual int GetScale() const = 0;
    virtual bool IsScaled() const = 0;
    virtual int Scale(int v) const = 0;
};

class BKWndScaleCtrl : public IBkScaleObtain {
public:
    explicit BKWndScaleCtrl(ScaleCtrlSettings settings = {}) : settings_(settings) {}

    static BKWndScaleCtrl& Instance();

    int GetScale() const override { return currentPercent_; }
    bool IsScaled() const override { return currentPercent_ != 100; }
    // (int)(factor * v + 0.5) when scaled, else v.
    int Scale(int v) const override;

    // Runs the adaptive computation once and applies it to `core`; later calls do nothing.
    void ComputeOnce(const ScreenFacts& screen, BkDpiManager& core);

    // The adaptive factor of the screen, without applying it (exposed for tests and diagnostics).
    double ComputeAdaptiveFactor(const ScreenFacts& screen) const;

    double GetAdaptiveFactor() const { return adaptiveFactor_; }
    int GetMargin() const { return margin_; }
    const ScaleCtrlSettings& GetSettings() const { return settings_; }

private:
    double FitOf(const MonitorFacts& monitor, double primaryRatio, bool isPrimary,
                 int margin) const;

    ScaleCtrlSettings settings_;
    bool computed_ = false;
    double adaptiveFactor_ = 1.0;
    int adaptivePercent_ = 100;
    double currentFactor_ = 1.0;
    int currentPercent_ = 100;
    int dpiBeforeAdaptation_ = 96;
    mutable int margin_ = 10;
};

} // namespace ui
