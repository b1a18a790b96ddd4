/*
 * Turns a small markup tree into placed runs of text and links, then paints and hit-tests those.
 * LoadFromXml keeps a copy of the markup, and Layout walks it with a Cursor that carries position
 * and style, filling runs_ and links_. Measuring, moving and painting can each start a layout, and
 * laidOutIn_ records the box the results belong to. Runs and the mouse state refer to links by
 * index into links_, so these indexes have meaning only for the current layout.
 */
#include "ui/controls/rich_text.h"

#include "support/utf.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/text.h"
#include "ui/resources/string_table.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace ui {

namespace {

// Room kept below the farthest position the cursor may take, for the height of a line.
constexpr std::int64_t kLineRoom = 1 << 16;

} // namespace

// The pen of one layout pass. It goes by reference through the nested elements, so the position
// runs on from one to the next while LayoutNode puts the style back after each.
struct CBkRichText::Cursor {
    Rect box;
    // Positions are worked out in 64 bits and kept inside int: never further right or down than
    // a line's room short of the end of int, unless the box itself starts further on.
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t left = 0;  // x after a line break
    std::int64_t right = 0; // wrapping edge
    std::int64_t farthestX = INT_MAX;
    std::int64_t farthestY = INT_MAX;
    int lineSpacing = 20;
    int spacing = 0;
    std::uint8_t flags = 0; // bold / italic / underline
    int sizeOffset = 0;
    Colour colour = kColourUnset;
    int raise = 0; // from `g`: 0 none, 1 half the height difference, 2 all of it
    std::uint16_t baseFont = 0;
    bool scale = false;

    std::uint16_t Font() const {
        // The high byte of a font key is a signed size and the low byte holds style bits. Base
        // 0xFE01 with a sizeOffset of 3 and no flags gives size -2 + 3 = 1, so 0x0101.
        const int size = static_cast<std::int8_t>(baseFont >> 8) + sizeOffset;
        return static_cast<std::uint16_t>(((size & 0xFF) << 8) | ((baseFont & 0xFF) | flags));
    }
    void MoveToX(std::int64_t to) { x = std::clamp<std::int64_t>(to, INT_MIN, farthestX); }
    void NewLine() { NewLines(1); }
    void NewLines(std::int64_t count) {
        x = left;
        // With both factors inside int, the product below cannot overflow 64 bits.
        count = std::min<std::int64_t>(count, INT_MAX);
        y = std::clamp<std::int64_t>(y + count * lineSpacing, INT_MIN, farthestY);
    }
    // Where a piece of text starts.
    Point At(int lift = 0) const {
        return {static_cast<int>(x), SaturatedDifference(static_cast<int>(y), lift)};
    }
    // Moves right by `dx`; moving past the right edge carries on into the following lines, each
    // taking a line's width of it.
    void Advance(std::int64_t dx) {
        // With left 0, right 100 and x 80, moving by 250 uses 20 on this line and leaves 230. Two
        // whole lines are crossed, so the cursor goes down three lines and ends at x 30. A box
        // without width never wraps, which also keeps the division from meeting zero.
        const std::int64_t width = std::int64_t{right} - left;
        if (width > 0 && x + dx > right) {
            dx -= std::int64_t{right} - x;               // the rest of this line
            // The minus one leaves an exact fit at the right edge of its line instead of at the
            // start of the next.
            const std::int64_t whole = (dx - 1) / width; // lines crossed after it
            NewLines(1 + whole);
            dx -= whole * width;
        }
        MoveToX(x + dx);
    }
};

CBkRichText::CBkRichText() = default;
CBkRichText::~CBkRichText() = default;

int CBkRichText::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    if (name == "defaultfont") {
        // Read as hex and cut to 16 bits: size in the high byte, style in the low one. The next
        // Layout picks it up.
        defaultFont = static_cast<std::uint16_t>(ParseHex(value));
        return 1;
    }
    if (name == "linkclass") {
        linkClass = std::string(value);
        return 1;
    }
    int* number = name == "forcecursor"       ? &forceCursor
                  : name == "adjustpos"       ? &adjustPos
                  : name == "autoadjustyahei" ? &autoAdjustYaHei
                                              : nullptr;
    if (number) {
        *number = ParseDecimalInt(value);
        return 1;
    }
    return CBkWindow::SetAttribute(name, value, loading);
}

void CBkRichText::LoadFromXml(const TiXmlElement& element) {
    // Clone makes a deep copy that markup_ owns, so layouts can still read it after the source
    // document is gone.
    markup_.reset(static_cast<TiXmlElement*>(element.Clone()));
    CBkWindow::LoadFromXml(element);
    innerText_.clear(); // the markup is drawn, not the bare text
}

Size CBkRichText::Measure(Size available) {
    // A size set in the attributes wins and needs no layout.
    if (pos_.HasSize())
        return pos_.ResolveSize(available);
    // Laid out at the origin because the final place is not known yet. Paint notices when the box
    // differs from rect_ and lays out again.
    Layout({0, 0, available.width, available.height});
    return extent_;
}

void CBkRichText::OnWindowPosChanged(Point origin, Size available, bool direct) {
    // The base call goes first, as the layout must use the rectangle it leaves in rect_.
    CBkWindow::OnWindowPosChanged(origin, available, direct);
    Layout(rect_);
}

void CBkRichText::Layout(const Rect& box) {
    runs_.clear();
    links_.clear();
    laidOutIn_ = box;
    const BkStyle& style = GetStyle();
    Cursor cursor;
    cursor.box = box;
    cursor.left = cursor.x = std::int64_t{box.left} + style.xMargin;
    cursor.right = std::int64_t{box.right} - style.xMargin;
    cursor.y = box.top;
    // The limits are taken from the unclamped start, so a box that begins beyond the usual limit
    // can still hold its first piece; only then are left and x clamped.
    cursor.farthestX = std::min<std::int64_t>(std::max(cursor.left, INT_MAX - kLineRoom), INT_MAX);
    cursor.farthestY = std::max(cursor.y, INT_MAX - kLineRoom);
    cursor.left = cursor.x = std::clamp<std::int64_t>(cursor.left, INT_MIN, cursor.farthestX);
    cursor.lineSpacing = Scale(style.lineSpacing);
    cursor.spacing = Scale(style.spacing);
    cursor.baseFont = defaultFont;
    cursor.scale = dpiAware_ != 0;
    cursor.colour = ResolveLook().text;
    if (markup_)
        LayoutNode(markup_->FirstChild(), cursor);
    Rect used;
    for (const RichTextRun& run : runs_)
        used = used.United(run.rect);
    // Measured from the box's corner, so the left margin counts but the right one does not: a box
    // at 10 with margin 5 and one run 50 wide gives a width of 55.
    extent_ = used.IsEmpty() ? Size{}
                             : Size{SaturatedDifference(used.right, box.left),
                                    SaturatedDifference(used.bottom, box.top)};
}

// Walks the siblings in document order and goes down into elements. Tag names match in either
// case; an unknown tag changes no style but its children are still laid out, and nodes such as
// comments are skipped.
void CBkRichText::LayoutNode(const TiXmlNode* node, Cursor& cursor) {
    for (; node; node = node->NextSibling()) {
        if (const TiXmlText* text = node->ToText()) {
            PlaceText(SubstituteStringRefs(cf::Utf8ToWide(text->Value())), cursor);
            continue;
        }
        const TiXmlElement* e = node->ToElement();
        if (!e)
            continue;
        const char* name = e->Value();
        const Cursor saved = cursor;
        // Only the style goes back. Restoring the whole cursor would set the text after an element
        // on top of the element's own text.
        const auto restore = [&cursor, &saved] {
            cursor.flags = saved.flags;
            cursor.sizeOffset = saved.sizeOffset;
            cursor.colour = saved.colour;
            cursor.raise = saved.raise;
        };
        if (strcasecmp(name, "br") == 0) {
            cursor.NewLine();
            continue;
        }
        if (strcasecmp(name, "b") == 0) {
            // Or-ed in, so nested tags combine, as with italic inside bold.
            cursor.flags |= font_style::kBold;
        } else if (strcasecmp(name, "i") == 0) {
            cursor.flags |= font_style::kItalic;
        } else if (strcasecmp(name, "u") == 0) {
            cursor.flags |= font_style::kUnderline;
        } else if (strcasecmp(name, "s") == 0) {
            const char* size = e->Attribute("size");
            // One signed byte in hex, added to the size in force: FE makes the text 2 smaller, and
            // nested elements add up.
            cursor.sizeOffset += static_cast<std::int8_t>(ParseHex(size ? size : ""));
        } else if (strcasecmp(name, "c") == 0) {
            const char* colour = e->Attribute("color");
            cursor.colour = ParseColour(colour ? colour : "");
        } else if (strcasecmp(name, "g") == 0) {
            const char* align = e->Attribute("align");
            const std::string a = align ? align : "";
            cursor.raise = a == "c" ? 1 : a == "b" ? 2 : 0;
        } else if (strcasecmp(name, "o") == 0) {
            // The offset is a distance to the right; hex beyond int reads as the largest one.
            const char* offset = e->Attribute("offset");
            const std::uint32_t raw = ParseHex(offset ? offset : "");
            // This moves the position, which restore leaves alone, so text following the element
            // is shifted too.
            cursor.Advance(Scale(static_cast<int>(std::min<std::uint32_t>(raw, INT_MAX))));
        } else if (strcasecmp(name, "a") == 0) {
            const char* colour = e->Attribute("color");
            const char* hover = e->Attribute("hover_color");
            const char* id = e->Attribute("id");
            // GetText gives text only when it is the first child; other markup inside a link is
            // not laid out.
            const char* text = e->GetText();
            PlaceLink(SubstituteStringRefs(cf::Utf8ToWide(text ? text : "")),
                      ParseDecimalInt(id ? id : ""), colour ? ParseColour(colour) : cursor.colour,
                      hover ? ParseColour(hover) : kColourUnset, cursor);
            // Skips the descent into children, which would place the link's text a second time as
            // plain text.
            continue;
        }
        LayoutNode(e->FirstChild(), cursor);
        restore();
    }
}

// Fills each line with as many characters as fit, breaking between any two characters rather than
// at words, and adds one run per line.
void CBkRichText::PlaceText(const std::wstring& text, Cursor& cursor) {
    const BkFont& font = BkFontPool::Instance().FontFor(cursor.Font(), cursor.scale);
    std::wstring_view rest = text;
    while (!rest.empty()) {
        const std::int64_t room = cursor.right - cursor.x;
        // The longest prefix that fits (widths grow with length, so a binary search finds the
        // same prefix as trying every length from the longest down).
        std::size_t lo = 0, hi = rest.size();
        while (lo < hi) {
            // Rounded up so the search ends: with lo 0 and hi 1, rounding down would try 0 for
            // ever.
            const std::size_t mid = (lo + hi + 1) / 2;
            if (MeasureText(rest.substr(0, mid), text_flags::kSingleLine, font, 0).width <= room)
                lo = mid;
            else
                hi = mid - 1;
        }
        std::size_t take = lo;
        if (take == 0) {
            // Nothing fits in what is left of this line, so the same text is tried on a fresh one.
            // At the line's start that would repeat without end, hence the forced single character
            // below.
            if (cursor.x > cursor.left) {
                cursor.NewLine();
                continue;
            }
            take = 1; // a line narrower than one character still shows one per line
        }
        const std::wstring piece(rest.substr(0, take));
        const Size size = MeasureText(piece, text_flags::kSingleLine, font, 0);
        const int difference =
            font.pixelHeight -
            BkFontPool::Instance().FontFor(cursor.baseFont, cursor.scale).pixelHeight;
        // With a base font 12 pixels high and this one 20, the difference is 8: "c" lifts the run
        // by 4 to line up the middles, "b" by 8 to line up the bottoms.
        const int raise = cursor.raise == 1 ? difference / 2 : cursor.raise == 2 ? difference : 0;
        runs_.push_back(
            {piece,
             Rect::FromOriginSize(cursor.At(raise),
                                  {size.width, std::max(size.height, font.pixelHeight)}),
             cursor.Font(), cursor.colour, -1});
        rest.remove_prefix(take);
        // A broken piece goes straight to the next line; the spacing is added only after the last
        // piece.
        if (!rest.empty()) {
            cursor.NewLine();
            continue;
        }
        cursor.MoveToX(cursor.x + size.width + cursor.spacing);
    }
}

// A link stays in one piece so that a single rectangle serves for hit-testing. It moves to a new
// line if it does not fit, but at a line's start it is placed even when wider than the line.
void CBkRichText::PlaceLink(const std::wstring& text, int id, Colour colour, Colour hover,
                            Cursor& cursor) {
    const BkFont& font = BkFontPool::Instance().FontFor(cursor.Font(), cursor.scale);
    const Size size = MeasureText(text, text_flags::kSingleLine, font, 0);
    if (cursor.x + size.width > cursor.right && cursor.x > cursor.left)
        cursor.NewLine();
    const Rect rect =
        Rect::FromOriginSize(cursor.At(), {size.width, std::max(size.height, font.pixelHeight)});
    // The link goes in before its run, which stores the index of the last entry.
    links_.push_back({rect, id, colour, hover, text});
    runs_.push_back({text, rect, cursor.Font(), colour, static_cast<int>(links_.size()) - 1});
    cursor.MoveToX(cursor.x + size.width + cursor.spacing);
}

void CBkRichText::Paint(cairo_t* cr) {
    // Catches a layout made for another box, such as the one Measure uses.
    if (laidOutIn_ != rect_)
        Layout(rect_);
    for (const RichTextRun& run : runs_) {
        TextPaint paint;
        paint.colour = run.colour;
        // A link without a hover colour of its own keeps its normal colour under the pointer.
        if (run.link >= 0 && run.link == hoverLink_ && IsColourSet(links_[run.link].hoverColour))
            paint.colour = links_[run.link].hoverColour;
        const BkFont& font = BkFontPool::Instance().FontFor(run.font, dpiAware_ != 0);
        DrawTextInRect(cr, run.text, run.rect.Translated(0, 0),
                       text_flags::kSingleLine | text_flags::kNoClip, font, paint);
    }
}

// Gives the index of the first link containing the point, or -1, which the mouse handlers use for
// no link.
int CBkRichText::LinkAt(Point p) const {
    for (std::size_t i = 0; i < links_.size(); ++i) {
        if (links_[i].rect.Contains(p))
            return static_cast<int>(i);
    }
    return -1;
}

void CBkRichText::OnMouseMove(Point p) {
    const int link = LinkAt(p);
    if (link == hoverLink_)
        return;
    // Repaints just the link being left and the one being entered; moves within one link cost
    // nothing.
    if (hoverLink_ >= 0)
        InvalidateRect(links_[hoverLink_].rect);
    hoverLink_ = link;
    if (link >= 0)
        InvalidateRect(links_[link].rect);
}

void CBkRichText::OnLButtonDown(Point p) {
    pressedLink_ = LinkAt(p);
}

void CBkRichText::OnLButtonUp(Point p) {
    const int link = LinkAt(p);
    // A click counts only when press and release fall on the same link, so dragging off it
    // cancels. The host receives the id from the markup, not the index.
    if (link >= 0 && link == pressedLink_) {
        ViewNotification n;
        n.code = notify_code::kClick;
        n.id = links_[link].id;
        n.className = "richtext";
        Notify(n);
    }
    // Cleared after each release, so another one without a new press reports nothing.
    pressedLink_ = -1;
}

void CBkRichText::OnMouseLeave() {
    if (hoverLink_ >= 0)
        InvalidateRect(links_[hoverLink_].rect);
    hoverLink_ = -1;
}

// Takes two more numbers and leaves the other names to the base class.
int CBkRichText2Wnd::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    if (name == "checkdcvieworg" || name == "broadcaststate") {
        (name == "checkdcvieworg" ? checkDcViewOrg : broadcastState) = ParseDecimalInt(value);
        return 1;
    }
    return CBkRichText::SetAttribute(name, value, loading);
}

} // namespace ui
