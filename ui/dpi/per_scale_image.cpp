/*
 * Picks a drawing by testing file names built from scale factors: first the factor's own, then the
 * closest larger rate, then a smaller one. Files are looked for only through the caller's exists
 * function. The result carries the factor the drawing was made for, so the caller can tell how
 * much scaling remains.
 */
#include "ui/dpi/per_scale_image.h"

#include <cmath>
#include <cstdio>

namespace ui {
namespace {

// One decimal, rounded half away from zero, independent of the process locale.
std::wstring OneDecimal(double value) {
    const long tenths = std::lround(value * 10);
    wchar_t text[32];
    std::swprintf(text, 32, L"%ld.%ld", tenths / 10, std::labs(tenths % 10));
    return text;
}

// 1.2 passes, while 1.25 rounds to 1.3 and fails. The tolerance absorbs the binary error of
// multiplying and dividing by 10.
bool HasOneDecimal(double value) {
    return std::fabs(std::round(value * 10) / 10 - value) < 1e-9;
}

} // namespace

std::wstring PerScaleImagePath(const std::wstring& folder, double factor,
                               const std::wstring& programBaseName, int id) {
    const std::wstring f = OneDecimal(factor);
    return folder + L"/" + f + L"/" + programBaseName + L"/" + std::to_wstring(id) + L"_" + f +
           L".png";
}

std::optional<PerScaleImage>
FindPerScaleImage(const std::wstring& folder, const std::wstring& programBaseName, int id,
                  double factor, const std::vector<double>& rates,
                  const std::function<bool(const std::wstring&)>& exists) {
    if (factor == 1.0)
        return std::nullopt;
    if (HasOneDecimal(factor)) {
        std::wstring own = PerScaleImagePath(folder, factor, programBaseName, id);
        if (exists(own))
            return PerScaleImage{std::move(own), factor};
    }

    const double* nearest = nullptr;
    const double* nearestAbove = nullptr;
    double nearestDistance = 0;
    double aboveDistance = 10;
    for (const double& rate : rates) {
        // The factor's own name was tried or ruled out above, and rates up to 1.0 are left to the
        // base image.
        if (rate == factor || rate <= 1.0)
            continue;
        if (!exists(PerScaleImagePath(folder, rate, programBaseName, id)))
            continue;
        const double distance = std::fabs(rate - factor);
        if (!nearest || distance < nearestDistance ||
            (distance == nearestDistance && rate > *nearest)) {
            nearest = &rate;
            nearestDistance = distance;
        }
        if (rate >= factor && distance < aboveDistance) {
            nearestAbove = &rate;
            aboveDistance = distance;
        }
    }

    // A larger drawing wins over a nearer smaller one: for factor 1.25 with files at 1.2 and 1.5,
    // nearest is 1.2 at distance 0.05, yet 1.5 is chosen. A smaller one is used only when it is
    // closer to the factor than the base image at 1.0.
    const double* chosen = nearestAbove;
    if (!chosen && nearest && nearestDistance < std::fabs(factor - 1.0))
        chosen = nearest;
    if (!chosen)
        return std::nullopt;
    return PerScaleImage{PerScaleImagePath(folder, *chosen, programBaseName, id), *chosen};
}

} // namespace ui
