/*
 * Fills the process-wide skin, style and string pools from XML resources at start-up. The base
 * tables go in first and the extension tables after them, because the extensions override, replace
 * or add to what is already there. Each pool is emptied before its base table is read, so loading
 * again does not mix old and new entries.
 */
#include "ui/paint/shared_tables.h"

#include "ui/paint/png_pool.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/style.h"
#include "ui/resources/resource_locator.h"
#include "ui/resources/string_table.h"

namespace ui {

void LoadSharedTables(std::wstring_view tid1, std::wstring_view tid2) {
    BkSkinPool& skins = BkSkinPool::Instance();
    skins.Clear();
    for (const std::string& document : CollectResourceData(kSkinsResource, "xml"))
        skins.AddSkins(document, false);

    BkStylePool& styles = BkStylePool::Instance();
    styles.Reset();
    for (const std::string& document : CollectResourceData(kStylesResource, "xml"))
        styles.AddDocument(document);

    BkString& strings = BkString::Instance();
    strings.Clear();
    for (const std::string& document : CollectResourceData(ChooseStringTableId(tid1, tid2), "xml"))
        strings.AddDocument(document, false);

    for (const std::string& document : CollectResourceData(kStringTableExtension, "xml"))
        strings.AddDocument(document, true);
    for (const std::string& document : CollectResourceData(kSkinsExtension, "xml"))
        skins.AddSkins(document, true);
    for (const std::string& document : CollectResourceData(kStylesExtension, "xml"))
        styles.AddDocument(document);
}

void StartUiResources(const std::wstring& programDir, const std::wstring& programBaseName,
                      std::wstring_view tid1, std::wstring_view tid2) {
    // The locator needs its folder before LoadSharedTables asks it for documents. The paths are
    // joined without a separator, so programDir must end in a slash.
    BkResourceLocator::Instance().SetResFolder(programDir + L"data/res");
    BkPngPool& images = BkPngPool::Instance();
    images.Clear();
    images.SetPerScaleSearch(programDir + L"ressrc/chs/dpiimg", programBaseName);
    LoadSharedTables(tid1, tid2);
}

} // namespace ui
