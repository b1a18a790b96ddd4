#pragma once
// Decoded skin images by resource id, decoded once and kept for the process lifetime, so painting
// never decodes. Also finds the per-scale drawings of an image for scaled windows.

#include "ui/paint/image.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class BkPngPool {
public:
    static BkPngPool& Instance();

    // Forgets every image (done at start, before the skins load).
    void Clear();

    // Where per-scale drawings live ("<program>/ressrc/chs/dpiimg") and the program's base name
    // used in their folders. Without a folder there are no per-scale images.
    void SetPerScaleSearch(std::wstring folder, std::wstring programBaseName);

    // The image of resource `id` of `type` ("png", "jpg", "bmp"); null when missing or broken.
    BkImage GetImage(int id, const std::string& type = "png");

    // The per-scale drawing of image `id` for the current scale factor, with the factor it was
    // drawn for; nothing when there is none (then the base image is scaled).
    struct ScaledImage {
        BkImage image;
        double scale = 1.0;
    };
    std::optional<ScaledImage> GetScaledImage(int id);

    // An image read from a file (skins that name a file beside the program); cached by path.
    BkImage GetFileImage(const std::wstring& path);

private:
    std::map<std::pair<std::string, int>, BkImage> images_;
    std::map<std::pair<int, int>, std::optional<ScaledImage>> scaled_; // (id, factor %) -> image
    std::map<std::wstring, BkImage> files_;
    std::wstring perScaleFolder_;
    std::wstring programBaseName_;
};

} // namespace ui
