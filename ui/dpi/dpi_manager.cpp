#include "ui/dpi/dpi_manager.h"

#include <climits>
#include <optional>

namespace ui {
namespace {

// "1.25" -> 1.25 whatever the process locale; blanks around it allowed; nothing for other text.
std::optional<double> ParseDecimalFraction(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t'))
        text.remove_suffix(1);
    // Digits are gathered as a whole number and divided once, so "1.2" reads as the literal 1.2.
    double mantissa = 0;
    double divisor = 1;
    bool digits = false;
    bool fraction = false;
    for (const wchar_t c : text) {
        if (c == L'.' && !fraction) {
            fraction = true;
            continue;
        }
        if (c < L'0' || c > L'9')
            return std::nullopt;
        digits = true;
        mantissa = mantissa * 10 + (c - L'0');
        if (fraction)
            divisor *= 10;
    }
    if (!digits)
        return std::nullopt;
    return mantissa / divisor;
}

} // namespace

std::vector<double> ParseSupportRates(std::wstring_view text) {
    std::vector<double> rates;
    while (!text.empty()) {
        const std::size_t bar = text.find(L'|');
        if (const auto value = ParseDecimalFraction(text.substr(0, bar)))
            rates.push_back(*value);
        text = bar == std::wstring_view::npos ? std::wstring_view{} : text.substr(bar + 1);
    }
    return rates;
}

BkDpiManager::BkDpiManager(DpiCoreSettings settings, std::wstring programBaseName,
                           DpiPlatformFacts facts)
    : settings_(std::move(settings)), programBaseName_(std::move(programBaseName)),
      mode_(settings_.mode) {
    const bool supported = IsSupportedProcess();
    // Without per-thread contexts the process-wide mechanism stands in, when there is one.
    if (supported && mode_ == 2 && !facts.threadAwareness && facts.processAwareness)
        mode_ = 1;

    const bool mechanism = mode_ == 1 ? facts.processAwareness : facts.threadAwareness;
    scalingOn_ = (settings_.scalingSwitch != 0 && mechanism) || settings_.debug != 0;

    if (settings_.debug != 0)
        dpi_ = supported ? settings_.debugDpi : 96;
    else
        // Only a supported program sets up the window whose DPI the framework follows.
        dpi_ = supported && facts.dpi > 0 ? facts.dpi : 96;
    if (dpi_ <= 0)
        dpi_ = 96;
}

BkDpiManager& BkDpiManager::Instance() {
    static BkDpiManager instance;
    return instance;
}

bool BkDpiManager::IsSupportedProcess() const {
    return !programBaseName_.empty() &&
           settings_.supportProcess.find(programBaseName_) != std::wstring::npos;
}

namespace {

// A scaled number past the ends of int stays at the end it passed.
int ToIntSaturated(float value) {
    if (value >= 2147483648.0f)
        return INT_MAX;
    if (value <= -2147483648.0f)
        return INT_MIN;
    return static_cast<int>(value);
}

} // namespace

int BkDpiManager::ScaleValue(int v) const {
    if (!scalingOn_)
        return v;
    return ToIntSaturated(GetScaleFactor() * static_cast<float>(v));
}

int BkDpiManager::UnscaleValue(int v) const {
    if (!scalingOn_)
        return v;
    return ToIntSaturated(static_cast<float>(v) / GetScaleFactor());
}

std::wstring ProgramBaseName(std::wstring_view programPath) {
    const std::size_t slash = programPath.find_last_of(L"/\\");
    std::wstring_view name =
        slash == std::wstring_view::npos ? programPath : programPath.substr(slash + 1);
    const std::size_t dot = name.rfind(L'.');
    if (dot != std::wstring_view::npos && dot > 0)
        name = name.substr(0, dot);
    return std::wstring(name);
}

} // namespace ui
