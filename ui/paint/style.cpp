/*
 * Turns style documents into named BkStyle values and looks them up by class name. AddDocument
 * passes each attribute of a class element to BkStyle::SetAttribute, which finds a setter in a
 * shared table and lets it parse the text into the style. Lookups that miss fall back to the style
 * under the empty name, which Reset puts in, so that entry has to exist before FindStyle is called
 * with an unknown name.
 */
#include "ui/paint/style.h"

#include "ui/geometry/pos.h"
#include "ui/resources/xml_document.h"

#include <cstring>
#include <functional>

namespace ui {
namespace {

using Setter = std::function<bool(BkStyle&, std::string_view)>;

// Captures a pointer to member, so one factory serves all the colour fields. The setter reports
// true whatever ParseColour makes of the text.
Setter Colour_(Colour BkStyle::*field) {
    return [field](BkStyle& s, std::string_view v) {
        s.*field = ParseColour(v);
        return true;
    };
}

Setter Int_(int BkStyle::*field) {
    return [field](BkStyle& s, std::string_view v) {
        s.*field = ParseDecimalInt(v);
        return true;
    };
}

Setter FontCode_(std::uint16_t BkStyle::*field) {
    return [field](BkStyle& s, std::string_view v) {
        // The cast keeps the low 16 bits, so a parsed 0x12345 would be stored as 0x2345.
        s.*field = static_cast<std::uint16_t>(ParseHex(v));
        return true;
    };
}

Setter TextMode_(std::uint32_t BkStyle::*field) {
    return [field](BkStyle& s, std::string_view v) {
        // The kModifyString bits are masked out, so a document cannot switch them on; the other
        // bits pass through.
        s.*field = ParseHex(v) & ~text_flags::kModifyString;
        return true;
    };
}

const std::map<std::string, Setter, std::less<>>& Setters() {
    // Built once, on the first call. The transparent std::less<> lets find take a string_view
    // without making a std::string.
    static const std::map<std::string, Setter, std::less<>> setters = {
        {"name",
         [](BkStyle& s, std::string_view v) {
             s.name = v;
             return true;
         }},
        {"skin",
         [](BkStyle& s, std::string_view v) {
             s.skin = v;
             return true;
         }},
        {"crbg", Colour_(&BkStyle::crbg)},
        {"crbghover", Colour_(&BkStyle::crbghover)},
        {"crtext", Colour_(&BkStyle::crtext)},
        {"crhover", Colour_(&BkStyle::crhover)},
        {"crpush", Colour_(&BkStyle::crpush)},
        {"crdisabled", Colour_(&BkStyle::crdisabled)},
        {"crshadow", Colour_(&BkStyle::crshadow)},
        {"textmode", TextMode_(&BkStyle::textMode)},
        {"textmodeex", TextMode_(&BkStyle::textModeEx)},
        {"font", FontCode_(&BkStyle::font)},
        {"hoverfont", FontCode_(&BkStyle::hoverFont)},
        {"pushfont", FontCode_(&BkStyle::pushFont)},
        {"x-margin", Int_(&BkStyle::xMargin)},
        {"y-margin", Int_(&BkStyle::yMargin)},
        {"margin",
         [](BkStyle& s, std::string_view v) {
             // Attributes apply in document order, so margin="4" followed by x-margin="2" gives 2
             // and 4, while the reverse order gives 4 and 4.
             s.xMargin = s.yMargin = ParseDecimalInt(v);
             return true;
         }},
        {"spacing", Int_(&BkStyle::spacing)},
        {"linespacing", Int_(&BkStyle::lineSpacing)},
        {"shadow", Int_(&BkStyle::shadow)},
        {"gdiplus", Int_(&BkStyle::gdiplus)},
        {"gdipluscalctxt", Int_(&BkStyle::gdiplusCalcText)},
        {"gditxtrndhit", Int_(&BkStyle::textRenderingHint)},
        {"bggdiplus", Int_(&BkStyle::bgGdiplus)},
        {"alphabg", Int_(&BkStyle::alphaBg)},
        {"alphatxt", Int_(&BkStyle::alphaText)},
        {"yhresizedisable", Int_(&BkStyle::yaheiResizeDisable)},
        {"cursor",
         [](BkStyle& s, std::string_view v) {
             // The match is exact and case-sensitive; another word leaves the cursor as it was and
             // returns false.
             if (v == "hand")
                 s.cursor = Cursor::Hand;
             else if (v == "arrow")
                 s.cursor = Cursor::Arrow;
             else
                 return false;
             return true;
         }},
    };
    return setters;
}

} // namespace

bool BkStyle::SetAttribute(std::string_view name, std::string_view value) {
    const auto& setters = Setters();
    const auto it = setters.find(name);
    return it != setters.end() && it->second(*this, value);
}

BkStylePool& BkStylePool::Instance() {
    static BkStylePool instance;
    return instance;
}

void BkStylePool::Reset() {
    styles_.clear();
    // Puts the fallback entry back right after the clear, since FindStyle dereferences it without
    // a check.
    styles_.emplace("", BkStyle{});
}

bool BkStylePool::AddDocument(std::string_view xml) {
    TiXmlDocument doc;
    if (!ParseXmlDocument(xml, doc))
        return false;
    const TiXmlElement* root = doc.RootElement();
    if (std::strcmp(root->Value(), "style") != 0)
        return false;
    for (const TiXmlElement* c = root->FirstChildElement("class"); c;
         c = c->NextSiblingElement("class")) {
        const std::string name = AttributeText(*c, "name");
        // The first definition of a name wins, across documents too. A class with an empty name
        // meets the fallback entry here and cannot override it.
        if (styles_.count(name))
            continue;
        BkStyle style;
        // The result is ignored, so an unknown attribute does not cost the class its other
        // settings.
        for (const TiXmlAttribute* a = c->FirstAttribute(); a; a = a->Next())
            style.SetAttribute(a->Name(), a->Value());
        styles_.emplace(name, std::move(style));
    }
    return true;
}

const BkStyle& BkStylePool::FindStyle(std::string_view className) const {
    const auto it = styles_.find(className);
    if (it != styles_.end())
        return it->second;
    return styles_.find(std::string_view())->second;
}

bool BkStylePool::Has(std::string_view className) const {
    return styles_.count(className) > 0;
}

} // namespace ui
