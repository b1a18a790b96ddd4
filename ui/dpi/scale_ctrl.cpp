/*
 * Works out how far the design size must shrink to fit the monitors and passes this to the core as
 * a lower DPI. ComputeOnce drives it: ComputeAdaptiveFactor picks a margin, asks FitOf for a
 * factor per candidate monitor and combines them, and the result multiplies the core's DPI. The
 * current factor is then read back from the core, so Scale works with monitor DPI and adaptation
 * combined. Whether an adaptive factor counts as a change is judged in whole percents.
 */
#include "ui/dpi/scale_ctrl.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

constexpr int kDesignHeight = 870;
constexpr int kDesignWidth = 1307;

bool IsLandscape(const MonitorFacts& m) {
    return m.rect.Width() >= m.rect.Height();
}

// The result never exceeds 1, so layouts are not enlarged to fill a screen. Height 768 with margin
// 10 and reference 870 gives 748 / 870, about 0.86. An extent below twice the margin gives a
// negative factor, which ComputeAdaptiveFactor rejects through its percent check.
double FitAxis(int extent, int margin, int reference) {
    if (reference <= 0 || extent >= 2 * margin + reference)
        return 1.0;
    return static_cast<double>(extent - 2 * margin) / reference;
}

int Percent(double factor) {
    return static_cast<int>(factor * 100);
}

} // namespace

BKWndScaleCtrl& BKWndScaleCtrl::Instance() {
    static BKWndScaleCtrl instance;
    return instance;
}

int BKWndScaleCtrl::Scale(int v) const {
    if (!IsScaled())
        return v;
    return static_cast<int>(currentFactor_ * v + 0.5);
}

double BKWndScaleCtrl::FitOf(const MonitorFacts& monitor, double primaryRatio, bool isPrimary,
                             int margin) const {
    if (settings_.supportAdaptiveScale == 0)
        return 1.0;
    double k = 1.0;
    // Scales the design size by the pixel ratio of the primary monitor relative to this one:
    // ratios 2 and 1 give k 2 and a reference of 2614 x 1740. A ratio below 1 truncates to 0 here,
    // and the primary's ratio is then used undivided.
    if (!isPrimary)
        k = static_cast<int>(monitor.pixelRatio) == 0 ? primaryRatio
                                                      : primaryRatio / monitor.pixelRatio;
    const int referenceHeight = static_cast<int>(kDesignHeight * k);
    const int referenceWidth = static_cast<int>(kDesignWidth * k);
    return std::min(FitAxis(monitor.rect.Height(), margin, referenceHeight),
                    FitAxis(monitor.rect.Width(), margin, referenceWidth));
}

double BKWndScaleCtrl::ComputeAdaptiveFactor(const ScreenFacts& screen) const {
    std::vector<MonitorFacts> monitors = screen.monitors;
    std::stable_sort(monitors.begin(), monitors.end(),
                     [](const auto& a, const auto& b) { return a.rect.left < b.rect.left; });
    if (!monitors.empty()) {
        int minLeft = monitors.front().rect.left;
        int minTop = monitors.front().rect.top;
        for (const auto& m : monitors) {
            minLeft = std::min(minLeft, m.rect.left);
            minTop = std::min(minTop, m.rect.top);
        }
        for (auto& m : monitors)
            m.rect = m.rect.Translated(-minLeft, -minTop);
    }

    // Small landscape screens get the small margin; the first one found decides.
    margin_ = settings_.minMargin;
    // A large landscape screen sets the large margin but the search goes on, so a later small one
    // still overrides it. With only portrait screens the small margin stays.
    for (const auto& m : monitors) {
        if (!IsLandscape(m))
            continue;
        if (static_cast<int>(std::floor(m.rect.Height() * m.pixelRatio)) < 1080) {
            margin_ = settings_.minMargin;
            break;
        }
        margin_ = settings_.maxMargin;
    }

    if (monitors.empty()) {
        MonitorFacts whole;
        whole.rect = Rect::FromOriginSize({}, screen.desktop);
        const double fit = FitOf(whole, 1.0, true, margin_);
        return Percent(fit) < 1 ? 1.0 : fit;
    }

    const MonitorFacts* primary = nullptr;
    for (const auto& m : monitors)
        if (m.deviceName == screen.primaryDeviceName) {
            primary = &m;
            break;
        }
    const double primaryRatio = primary ? primary->pixelRatio : 1.0;

    const bool anyLandscape = std::any_of(monitors.begin(), monitors.end(), IsLandscape);
    bool considered = false;
    double smallest = 1.0;
    // Stays 1.0 when the primary monitor is portrait and skipped because a landscape one exists.
    double primaryFit = 1.0;
    for (const auto& m : monitors) {
        if (anyLandscape && !IsLandscape(m))
            continue;
        // Compared by address, so the loop must take references into the same vector that primary
        // points into, and that vector must not change in between.
        const bool isPrimary = &m == primary;
        const double fit = FitOf(m, primaryRatio, isPrimary, margin_);
        if (!considered || fit < smallest)
            smallest = fit;
        if (isPrimary)
            primaryFit = fit;
        considered = true;
    }

    double x = smallest;
    if (!considered || Percent(smallest) < 1)
        return 1.0;
    // With primary ratio 1.5 and fits 0.60 and 0.80, a is 0.90 and p is 1.20, so the primary's
    // 0.80 is used. With ratio 2, a is 1.20 and the smallest fit, 0.60, stays.
    if (primary && Percent(smallest) != Percent(primaryFit)) {
        const double a = Percent(smallest) * primaryRatio / 100;
        const double p = Percent(primaryFit) * primaryRatio / 100;
        // A primary screen with a finer pixel ratio keeps its own fit rather than the smallest.
        if (a < 1 && a < p)
            x = primaryFit;
    }
    return x;
}

void BKWndScaleCtrl::ComputeOnce(const ScreenFacts& screen, BkDpiManager& core) {
    // A second run would multiply the already lowered DPI by the factor again.
    if (computed_)
        return;
    computed_ = true;

    const double x = ComputeAdaptiveFactor(screen);
    // adaptivePercent_ starts at 100, so a factor of 1.0 leaves the core's DPI untouched.
    if (core.IsScalingOn() && settings_.supportAdaptiveScale != 0 && Percent(x) > 0 &&
        Percent(x) != adaptivePercent_) {
        dpiBeforeAdaptation_ = core.GetDpi();
        // A factor of about 0.86 (748 / 870) at 144 DPI gives 123 after truncation; the current
        // factor below is then 123 / 96, stored as 128 percent.
        core.SetCachedDpi(static_cast<int>(x * dpiBeforeAdaptation_));
        adaptiveFactor_ = x;
        adaptivePercent_ = Percent(x);
    }
    currentFactor_ = core.GetScaleFactor();
    currentPercent_ = static_cast<int>(std::lround(currentFactor_ * 100));
}

} // namespace ui
