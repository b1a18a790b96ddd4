#pragma once
// The named skins of the process, from the skins documents.

#include "ui/paint/skin.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ui {

class BkSkinPool {
public:
    static BkSkinPool& Instance();

    // The skin of that name (case-sensitive) or null.
    CBkSkinBase* FindSkin(std::string_view name) const;

    // Adds the skins of one `skins` document. Children without a name or whose element name is
    // no kind are skipped. With `replace` unset an existing name stays (the first definition
    // wins); with it set the old skin is destroyed and replaced. False when the document does not
    // parse or its root is not `skins`.
    bool AddSkins(std::string_view xml, bool replace);

    // A window's views are gone (`user` as in ImageUserScope): the images only they drew are let
    // go, and the skins that drew them decode again when next drawn.
    void ReleaseImagesOf(const void* user);

    void Clear() { skins_.clear(); }
    std::size_t Size() const { return skins_.size(); }

private:
    std::map<std::string, std::unique_ptr<CBkSkinBase>, std::less<>> skins_;
};

} // namespace ui
