/*
 * Builds skins from XML into a map by name, hands out non-owning pointers to them and passes image
 * releases on to them. A pointer from FindSkin stays good only until Clear or a replacing AddSkins
 * destroys that skin.
 */
#include "ui/paint/skin_pool.h"

#include "ui/resources/xml_document.h"

#include <cstring>

namespace ui {

BkSkinPool& BkSkinPool::Instance() {
    static BkSkinPool instance;
    return instance;
}

CBkSkinBase* BkSkinPool::FindSkin(std::string_view name) const {
    const auto it = skins_.find(name);
    return it == skins_.end() ? nullptr : it->second.get();
}

void BkSkinPool::ReleaseImagesOf(const void* user) {
    // The image pool releases first, because the skins need its list of released keys to know
    // which copies to drop.
    const std::vector<ImageKey> released = BkPngPool::Instance().ReleaseUser(user);
    for (auto& [name, skin] : skins_)
        skin->ForgetImages(user, released);
}

bool BkSkinPool::AddSkins(std::string_view xml, bool replace) {
    TiXmlDocument doc;
    if (!ParseXmlDocument(xml, doc))
        return false;
    const TiXmlElement* root = doc.RootElement();
    if (std::strcmp(root->Value(), "skins") != 0)
        return false;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string name = AttributeText(*e, "name");
        if (name.empty())
            continue;
        // This also covers a name repeated within one document.
        if (!replace && skins_.count(name))
            continue;
        std::unique_ptr<CBkSkinBase> skin = CreateSkin(e->Value());
        if (!skin)
            continue;
        skin->LoadFromXml(*e);
        skins_[name] = std::move(skin);
    }
    return true;
}

} // namespace ui
