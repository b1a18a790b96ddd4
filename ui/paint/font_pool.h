#pragma once
// Fonts by four-digit code SSFF: SS a signed size offset in pixels from the 12-pixel base, FF the
// style bits 0x01 italic, 0x02 underline, 0x04 bold. The face is chosen once from the fonts the
// machine has, preferring the faces the layouts were designed with and falling back to a CJK face,
// since every text of the program is Chinese.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef struct _PangoFontDescription PangoFontDescription;

namespace ui {

namespace font_style {
constexpr std::uint8_t kItalic = 0x01;
constexpr std::uint8_t kUnderline = 0x02;
constexpr std::uint8_t kBold = 0x04;
} // namespace font_style

struct BkFont {
    PangoFontDescription* description = nullptr; // owned by the pool
    int pixelHeight = 12;                        // character height in pixels
    bool bold = false;
    bool italic = false;
    bool underline = false; // drawn as a text attribute, not part of the description
};

// Pixel height of a code's font before scaling: 12 plus the signed offset SS.
int FontCodePixelHeight(std::uint16_t code);

// The face for these installed family names: YaHei, then SimSun, then a CJK face, then "Sans".
std::string ChooseFontFace(const std::vector<std::string>& installedFamilies);

class BkFontPool {
public:
    static constexpr int kBaseHeight = 12;

    // The process-wide pool; its face is chosen from the machine's fonts on first use.
    static BkFontPool& Instance();

    explicit BkFontPool(std::string face);
    ~BkFontPool();
    BkFontPool(const BkFontPool&) = delete;
    BkFontPool& operator=(const BkFontPool&) = delete;

    const std::string& GetFace() const { return face_; }
    bool IsYaHei() const;

    // The font of `code`, scaled by the current factor when `scaleFlag` is set; created on first
    // request and kept until the pool goes.
    const BkFont& FontFor(std::uint16_t code, bool scaleFlag = false);

private:
    std::string face_;
    std::map<std::uint32_t, BkFont> cache_;
};

// Family names of the fonts installed on this machine.
std::vector<std::string> InstalledFontFamilies();

} // namespace ui
