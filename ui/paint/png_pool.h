#pragma once
// Decoded skin images by resource id, decoded once and kept while a window that drew them lives, so
// painting never decodes. Each window's view tree names itself the user of what it loads while it
// lays out or paints (ImageUserScope); when the window goes, the images that only it drew go too (a
// closed loading window no longer holds its large pictures). Images loaded outside any window
// stay for the process. Also finds the per-scale drawings of an image for scaled windows.

#include "ui/paint/image.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ui {

// While it lives, the images loaded on this thread count as used by `user` (one window's views).
class ImageUserScope {
public:
    explicit ImageUserScope(const void* user);
    ~ImageUserScope();
    ImageUserScope(const ImageUserScope&) = delete;
    ImageUserScope& operator=(const ImageUserScope&) = delete;

private:
    const void* previous_;
};

// The user of the innermost scope on this thread; null outside any.
const void* CurrentImageUser();

using ImageKey = std::pair<std::string, int>; // (type, id)

class BkPngPool {
public:
    static BkPngPool& Instance();

    // Forgets every image (done at start, before the skins load).
    void Clear();

    // Where per-scale drawings live ("<program>/ressrc/chs/dpiimg") and the program's base name
    // used in their folders. Without a folder there are no per-scale images.
    void SetPerScaleSearch(std::wstring folder, std::wstring programBaseName);

    // The image of resource `id` of `type` ("png", "jpg", "bmp"); null when missing or broken.
    // Counts as used by the current image user.
    BkImage GetImage(int id, const std::string& type = "png");
    // The current image user draws that image too (a skin it got earlier for another window).
    void NoteUse(int id, const std::string& type = "png");
    // `user` is gone: the images no one else uses are let go, and their keys returned.
    std::vector<ImageKey> ReleaseUser(const void* user);
    bool IsHeld(int id, const std::string& type = "png") const;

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
    struct Entry {
        BkImage image;
        std::set<const void*> users;
        bool forProcess = false; // loaded outside any window
    };
    void CountUse(Entry& entry) const;

    std::map<ImageKey, Entry> images_;
    std::map<std::pair<int, int>, std::optional<ScaledImage>> scaled_; // (id, factor %) -> image
    std::map<std::wstring, BkImage> files_;
    std::wstring perScaleFolder_;
    std::wstring programBaseName_;
};

} // namespace ui
