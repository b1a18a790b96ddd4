#pragma once
// Choice of a per-scale image: artists may draw a skin image again for some scale factors under
// "ressrc/chs/dpiimg/<f>/<program>/<id>_<f>.png"; a scaled window uses the nearest such drawing
// instead of enlarging the base image.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ui {

struct PerScaleImage {
    std::wstring path;
    double scale = 1.0; // the factor the image was drawn for
};

// "<folder>/<f %.1f>/<program>/<id>_<f %.1f>.png".
std::wstring PerScaleImagePath(const std::wstring& folder, double factor,
                               const std::wstring& programBaseName, int id);

// The image to use for factor `factor`, or nothing (the base image is then scaled). `exists`
// tells whether a file is there. A factor with more than one decimal (1.25) has no file of its own:
// its one-decimal name would belong to another rate.
std::optional<PerScaleImage>
FindPerScaleImage(const std::wstring& folder, const std::wstring& programBaseName, int id,
                  double factor, const std::vector<double>& rates,
                  const std::function<bool(const std::wstring&)>& exists);

} // namespace ui
