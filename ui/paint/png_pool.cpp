/*
 * Caches decoded pictures by resource, by file path and by scale, and lets the resource ones go
 * when their last window does. GetImage and NoteUse record the user set by the innermost
 * ImageUserScope; ReleaseUser removes that user and returns the keys it dropped, so holders of
 * those images can let go as well. Scaled and file images carry no users and stay until Clear, or
 * for scaled ones a new search folder.
 */
#include "ui/paint/png_pool.h"

#include "platform/files.h"
#include "ui/dpi/dpi_manager.h"
#include "ui/dpi/per_scale_image.h"
#include "ui/resources/resource_locator.h"

#include <cmath>

namespace ui {
namespace {

constexpr std::uint64_t kMaxImageBytes = 64u << 20;

// Serves only as an identity and is never dereferenced here. Scopes nest, because each puts back
// the value it found.
thread_local const void* currentUser = nullptr;

} // namespace

ImageUserScope::ImageUserScope(const void* user) : previous_(currentUser) {
    currentUser = user;
}

ImageUserScope::~ImageUserScope() {
    currentUser = previous_;
}

const void* CurrentImageUser() {
    return currentUser;
}

BkPngPool& BkPngPool::Instance() {
    static BkPngPool instance;
    return instance;
}

void BkPngPool::Clear() {
    images_.clear();
    scaled_.clear();
    files_.clear();
}

void BkPngPool::SetPerScaleSearch(std::wstring folder, std::wstring programBaseName) {
    perScaleFolder_ = std::move(folder);
    programBaseName_ = std::move(programBaseName);
    // Cached results, misses included, came from the old folder.
    scaled_.clear();
}

void BkPngPool::CountUse(Entry& entry) const {
    if (const void* user = CurrentImageUser())
        entry.users.insert(user);
    else
        entry.forProcess = true;
}

BkImage BkPngPool::GetImage(int id, const std::string& type) {
    const auto key = std::make_pair(type, id);
    auto it = images_.find(key);
    if (it == images_.end()) {
        Entry entry;
        // A failed load is stored as a null image, so it is not tried again on every paint, and
        // IsHeld reports it as held.
        if (const auto bytes = LoadResourceData(id, type))
            entry.image = DecodeImage(*bytes);
        it = images_.emplace(key, std::move(entry)).first;
    }
    CountUse(it->second);
    return it->second.image;
}

void BkPngPool::NoteUse(int id, const std::string& type) {
    const auto it = images_.find(std::make_pair(type, id));
    if (it != images_.end())
        CountUse(it->second);
}

std::vector<ImageKey> BkPngPool::ReleaseUser(const void* user) {
    std::vector<ImageKey> released;
    for (auto it = images_.begin(); it != images_.end();) {
        Entry& entry = it->second;
        // An image goes only if this user had been counted, no other remains, and it was never
        // loaded outside a window.
        if (entry.users.erase(user) != 0 && entry.users.empty() && !entry.forProcess) {
            released.push_back(it->first);
            it = images_.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

bool BkPngPool::IsHeld(int id, const std::string& type) const {
    return images_.count(std::make_pair(type, id)) != 0;
}

std::optional<BkPngPool::ScaledImage> BkPngPool::GetScaledImage(int id) {
    const BkDpiManager& dpi = BkDpiManager::Instance();
    const double factor = dpi.GetScaleFactor();
    const auto key = std::make_pair(id, static_cast<int>(std::lround(factor * 1000)));
    // The factor is rounded to thousandths to make a stable key: 1.25 becomes 1250.
    const auto it = scaled_.find(key);
    if (it != scaled_.end())
        return it->second;

    std::optional<ScaledImage> result;
    if (!perScaleFolder_.empty()) {
        const auto found =
            FindPerScaleImage(perScaleFolder_, programBaseName_, id, factor, dpi.GetSupportRates(),
                              [](const std::wstring& path) { return platform::IsFile(path); });
        if (found)
            if (const auto bytes = platform::ReadWholeFile(found->path, kMaxImageBytes))
                if (BkImage image = DecodeImage(*bytes))
                    result = ScaledImage{image, found->scale};
    }
    // An empty result is kept too, which saves searching the folder on each draw.
    scaled_.emplace(key, result);
    return result;
}

BkImage BkPngPool::GetFileImage(const std::wstring& path) {
    const auto it = files_.find(path);
    if (it != files_.end())
        return it->second;
    BkImage image;
    if (const auto bytes = platform::ReadWholeFile(path, kMaxImageBytes))
        image = DecodeImage(*bytes);
    files_.emplace(path, image);
    return image;
}

} // namespace ui
