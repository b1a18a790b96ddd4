#pragma once
// Style classes: the look that views take by name ("class" attribute) - text colours per state,
// fonts, text mode, background colour or skin, cursor. Defined once in the style document and
// shared by every view of that class.

#include "ui/paint/value_formats.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ui {

// Text-drawing flags of the "textmode" attribute.
namespace text_flags {
constexpr std::uint32_t kCenter = 0x1;
constexpr std::uint32_t kRight = 0x2;
constexpr std::uint32_t kVCenter = 0x4;
constexpr std::uint32_t kBottom = 0x8;
constexpr std::uint32_t kWordBreak = 0x10;
constexpr std::uint32_t kSingleLine = 0x20;
constexpr std::uint32_t kNoClip = 0x100;
constexpr std::uint32_t kPathEllipsis = 0x4000;
constexpr std::uint32_t kEndEllipsis = 0x8000;
constexpr std::uint32_t kModifyString = 0x10000; // never honoured: texts are not written back
constexpr std::uint32_t kWordEllipsis = 0x40000;
constexpr std::uint32_t kAlignmentBits = kCenter | kRight | kVCenter | kBottom;
} // namespace text_flags

// Extra layout flags of "textmodeex".
namespace text_flags_ex {
constexpr std::uint32_t kCenter = 0x1;
constexpr std::uint32_t kRight = 0x2;
constexpr std::uint32_t kVCenter = 0x4;
constexpr std::uint32_t kBottom = 0x8;
constexpr std::uint32_t kLineLimit = 0x20;
} // namespace text_flags_ex

enum class Cursor { Arrow, Hand };

struct BkStyle {
    std::string name;
    std::string skin;
    Colour crbg = kColourUnset;
    Colour crbghover = kColourUnset;
    Colour crtext = kColourUnset;
    Colour crhover = kColourUnset;
    Colour crpush = kColourUnset;
    Colour crdisabled = MakeColour(0xCC, 0xCC, 0xCC);
    std::uint32_t textMode = text_flags::kSingleLine | text_flags::kBottom; // 0x28
    std::uint32_t textModeEx = 0;
    std::uint16_t font = 0;
    std::uint16_t hoverFont = 0;
    std::uint16_t pushFont = 0;
    int xMargin = 0;
    int yMargin = 0;
    int spacing = 0;
    int lineSpacing = 20;
    int shadow = 0;
    Colour crshadow = MakeColour(1, 1, 1);
    int gdiplus = 0;
    int gdiplusCalcText = 0;
    int textRenderingHint = 0;
    int bgGdiplus = 0;
    int alphaBg = 255;
    int alphaText = 254;
    int yaheiResizeDisable = 0;
    Cursor cursor = Cursor::Arrow;

    // Takes one attribute; false for names the class does not know and for rejected values
    // (a "cursor" other than "hand" or "arrow"), which leave the field as it was.
    bool SetAttribute(std::string_view name, std::string_view value);
};

class BkStylePool {
public:
    static BkStylePool& Instance();

    // Empties the pool and creates the default style under the empty name.
    void Reset();

    // Adds the classes of one `style` document whose names are not yet defined (first definition
    // wins). False when the document does not parse or its root is not `style`.
    bool AddDocument(std::string_view xml);

    // The class of that name; the default style when it is not defined.
    const BkStyle& FindStyle(std::string_view className) const;
    bool Has(std::string_view className) const;

private:
    std::map<std::string, BkStyle, std::less<>> styles_{{"", BkStyle{}}};
};

} // namespace ui
