/*
 * Builds Pango font descriptions from font codes and keeps them for reuse. Instance picks one face
 * from the installed families, and FontFor then looks up the code, making the font on a miss from
 * the style bits, the pixel height and, if asked, the DPI factor. The pool owns the descriptions,
 * so the references it hands out end with it.
 */
#include "ui/paint/font_pool.h"

#include "ui/dpi/dpi_manager.h"

#include <pango/pangocairo.h>

#include <algorithm>

namespace ui {

int FontCodePixelHeight(std::uint16_t code) {
    // The high byte is read as signed: 0x0204 gives 12 + 2 = 14, and 0xFE00 gives 12 - 2 = 10.
    const auto offset = static_cast<std::int8_t>(code >> 8);
    return BkFontPool::kBaseHeight + offset;
}

std::string ChooseFontFace(const std::vector<std::string>& installed) {
    // The faces the layouts were drawn with come first; then CJK faces common on Linux desktops.
    static const char* const kPreferred[] = {
        "Microsoft YaHei",
        "微软雅黑",
        "SimSun",
        "宋体",
        "WenQuanYi Micro Hei",
        "Noto Sans CJK SC",
        "Source Han Sans SC",
        "Droid Sans Fallback",
    };
    // The order of the preferred list decides, not the order in which the machine lists its fonts.
    for (const char* face : kPreferred)
        if (std::find(installed.begin(), installed.end(), face) != installed.end())
            return face;
    return "Sans";
}

std::vector<std::string> InstalledFontFamilies() {
    std::vector<std::string> names;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoFontFamily** families = nullptr;
    int count = 0;
    pango_font_map_list_families(map, &families, &count);
    for (int i = 0; i < count; ++i)
        names.emplace_back(pango_font_family_get_name(families[i]));
    // Only the array belongs to the caller; the families stay with the font map, and their names
    // have been copied.
    g_free(families);
    return names;
}

BkFontPool& BkFontPool::Instance() {
    static BkFontPool instance(ChooseFontFace(InstalledFontFamilies()));
    return instance;
}

BkFontPool::BkFontPool(std::string face) : face_(std::move(face)) {}

BkFontPool::~BkFontPool() {
    for (auto& [key, font] : cache_)
        pango_font_description_free(font.description);
}

bool BkFontPool::IsYaHei() const {
    return face_ == "微软雅黑" || face_ == "Microsoft YaHei";
}

const BkFont& BkFontPool::FontFor(std::uint16_t code, bool scaleFlag) {
    // The code fills the low 16 bits and the flag takes the top one, so the scaled and unscaled
    // fonts of a code are separate entries.
    const std::uint32_t key = (scaleFlag ? 0x80000000u : 0u) + code;
    const auto it = cache_.find(key);
    if (it != cache_.end())
        return it->second;

    BkFont font;
    const std::uint8_t style = code & 0xFF;
    font.bold = style & font_style::kBold;
    font.italic = style & font_style::kItalic;
    font.underline = style & font_style::kUnderline;
    font.pixelHeight = FontCodePixelHeight(code);
    if (scaleFlag)
        font.pixelHeight =
            static_cast<int>(font.pixelHeight * BkDpiManager::Instance().GetScaleFactor());
    // Large negative offsets fall below zero: 0x8000 gives 12 - 128 = -116, which becomes 1.
    font.pixelHeight = std::max(font.pixelHeight, 1);

    font.description = pango_font_description_new();
    pango_font_description_set_family(font.description, face_.c_str());
    pango_font_description_set_weight(font.description,
                                      font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(font.description,
                                     font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // The height is the character (em) height in pixels, as the layouts were designed.
    pango_font_description_set_absolute_size(font.description, font.pixelHeight * PANGO_SCALE);
    // Map entries do not move when others are added, so references given out earlier stay valid.
    return cache_.emplace(key, font).first->second;
}

} // namespace ui
