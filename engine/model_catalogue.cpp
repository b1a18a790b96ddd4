/*
 * Turns the shipped model list into ModelEntry records. LoadModelCatalogue finds and unscrambles
 * the file, then ParseModelCatalogue walks the JSON array and copies the fields out through TextOf
 * and NumberOf. A failing file or root gives an empty list, a bad field its empty or zero default,
 * so callers get no separate error.
 */
#include "engine/model_catalogue.h"

#include "engine/install_layout.h"
#include "support/bk_json.h"
#include "support/scrambled_file.h"
#include "support/utf.h"

namespace {

std::wstring TextOf(const cf::BkJson::Handle& object, std::wstring_view key) {
    // Copied, so an entry does not depend on the document, which ends with the parse.
    const wchar_t* text = object.Find(key).GetString();
    return text ? std::wstring(text) : std::wstring();
}

std::int32_t NumberOf(const cf::BkJson::Handle& object, std::wstring_view key) {
    const cf::BkJson::Handle value = object.Find(key);
    // A quoted "8" is text, not an integer, and gives 0 too.
    const cf::BkJson::Kind kind = value.GetKind();
    if (kind != cf::BkJson::kLong && kind != cf::BkJson::kLongLong)
        return 0;
    // Keeps the low 32 bits: 4294967297 comes out as 1.
    return static_cast<std::int32_t>(value.GetInt64());
}

} // namespace

std::vector<ModelEntry> ParseModelCatalogue(std::string_view utf8Text) {
    cf::BkJson::Document document;
    if (!document.Parse(cf::Utf8ToWide(utf8Text)) || document.GetKind() != cf::BkJson::kArray)
        return {};

    std::vector<ModelEntry> entries;
    const int count = document.Size();
    entries.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const cf::BkJson::Handle item = document.At(i);
        // A bad element costs only itself, so the result can be shorter than `count`.
        if (item.GetKind() != cf::BkJson::kObject)
            continue;
        ModelEntry entry;
        entry.name = TextOf(item, L"name");
        entry.display = TextOf(item, L"display");
        entry.tips = TextOf(item, L"tips");
        entry.size = TextOf(item, L"size");
        entry.cpu = NumberOf(item, L"cpu");
        entry.memory = NumberOf(item, L"memory");
        entry.gpu = NumberOf(item, L"gpu");
        entry.local = TextOf(item, L"local");
        entry.update = TextOf(item, L"update");
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<ModelEntry> LoadModelCatalogue() {
    const std::wstring path = GetProgramDataPath(kModelCatalogueFileName);
    if (!FileExists(path))
        return {};
    const std::optional<std::string> text = cf::ReadScrambledFile(path);
    if (!text)
        return {};
    return ParseModelCatalogue(*text);
}
