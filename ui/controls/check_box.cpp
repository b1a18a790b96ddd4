/*
 * Draws a two-state box with text beside it and keeps its checked state as a bit in the view's own
 * state, with no separate flag. Markup attributes pass through a table per class and then on to
 * the base class, so a radio box inherits what its own table lacks. Measuring and painting both
 * ask the virtual BoxRect for the box, which lets the radio box change the geometry without its
 * own paint code. A click on a check box toggles it, while a click on a radio box sets it and
 * clears the rest of its group.
 */
#include "ui/controls/check_box.h"

#include "ui/paint/font_pool.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/text.h"
#include "ui/views/attribute_table.h"

#include <algorithm>

namespace ui {

namespace {

// ChangeState takes the bits to set first and the bits to clear second, so exactly one of the two
// carries kChecked. Any nonzero number checks the box: "2" works like "1". Only this view changes;
// checking a radio box through this attribute doesn't clear the others in its group.
int SetCheck(CBkCheckBox& c, std::string_view v, bool loading) {
    const bool on = ParseDecimalInt(v) != 0;
    c.ChangeState(on ? view_state::kChecked : 0, on ? 0 : view_state::kChecked);
    (void)loading;
    return 1;
}

constexpr ViewAttribute<CBkCheckBox> kCheckAttributes[] = {
    {"check", SetCheck},
    {"skin",
     [](CBkCheckBox& c, std::string_view v, bool) {
         c.skin = std::string(v);
         return 1;
     }},
    {"skin_check",
     [](CBkCheckBox& c, std::string_view v, bool) {
         c.skinCheck = std::string(v);
         return 1;
     }},
    {"checkbox_size",
     [](CBkCheckBox& c, std::string_view v, bool) {
         c.boxWidth = ParseDecimalInt(v);
         return 1;
     }},
    {"checkbox_sizeH",
     [](CBkCheckBox& c, std::string_view v, bool) {
         c.boxHeight = ParseDecimalInt(v);
         return 1;
     }},
    {"text_spacing",
     [](CBkCheckBox& c, std::string_view v, bool) {
         c.textSpacing = ParseDecimalInt(v);
         return 1;
     }},
    {"unique_id",
     [](CBkCheckBox& c, std::string_view v, bool) {
         c.uniqueId = ParseDecimalInt(v);
         return 1;
     }},
};

// Tried before the check box table. A result other than kNotInTable ends the lookup, so a name
// listed here hides the check box entry of the same name.
constexpr ViewAttribute<CBkRadioBox> kRadioAttributes[] = {
    {"radiobox_size",
     [](CBkRadioBox& r, std::string_view v, bool) {
         r.boxWidth = r.boxHeight = ParseDecimalInt(v);
         return 1;
     }},
    {"group",
     [](CBkRadioBox& r, std::string_view v, bool) {
         r.SetGroup(std::string(v));
         return 1;
     }},
    // Radio boxes have no unique id and no separate height.
    {"unique_id", [](CBkRadioBox&, std::string_view, bool) { return -1; }},
    {"checkbox_size", [](CBkRadioBox&, std::string_view, bool) { return -1; }},
    {"checkbox_sizeH", [](CBkRadioBox&, std::string_view, bool) { return -1; }},
};

} // namespace

int CBkCheckBox::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kCheckAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkWindow::SetAttribute(name, value, loading);
}

Rect CBkCheckBox::BoxRect() const {
    const int w = Scale(boxWidth);
    // A height of 0 or less means a square box.
    const int h = Scale(boxHeight > 0 ? boxHeight : boxWidth);
    int top = rect_.top;
    // Centred only when there is room to spare: an unscaled 13 high box in a 20 high view starts 3
    // below the top. A taller box stays at the top edge and runs out below.
    if (h < rect_.Height())
        top = rect_.top + (rect_.Height() - h) / 2;
    return {rect_.left, top, rect_.left + w, top + h};
}

Size CBkCheckBox::Measure(Size available) {
    Size size = CBkWindow::Measure(available);
    // An explicit size in the markup already covers the box, so its width is added only to a size
    // taken from the content.
    if (!pos_.HasSize())
        size.width += Scale(textSpacing + boxWidth);
    // Only the height is used, and it doesn't depend on rect_, so this works before the view has
    // been laid out.
    const Rect box = BoxRect();
    size.height = std::max(size.height, box.Height());
    return size;
}

void CBkCheckBox::PaintBoxAndText(cairo_t* cr, const Rect& box) {
    // A local copy: the disabled bit picks the picture but is never written back to the view's
    // state.
    std::uint32_t bits = GetState();
    if (IsDisabledDeep())
        bits |= view_state::kDisabled;
    const bool checked = (bits & view_state::kChecked) != 0;
    // A skin name that isn't found leaves out the box alone; the text is still drawn.
    if (CBkSkinBase* s = BkSkinPool::Instance().FindSkin(checked ? skinCheck : skin))
        s->DrawScaled(cr, box, SkinStateIndex(bits), dpiAware_ != 0, 255);
    if (innerText_.empty())
        return;
    Rect textRect = TextRect(rect_, GetStyle());
    // The same sum as in Measure, scaled as one number; the two must stay equal or the text no
    // longer fits the measured width.
    textRect.left += Scale(textSpacing + boxWidth);
    const TextLook look = ResolveLook();
    TextPaint paint;
    paint.colour = look.text;
    paint.alpha = ResolveTextAlpha(GetStyle(), LookAttributes());
    const std::uint32_t flags = (TextFlags() & ~text_flags::kBottom) | text_flags::kVCenter;
    DrawTextInRect(cr, innerText_, textRect, flags,
                   BkFontPool::Instance().FontFor(look.font, dpiAware_ != 0), paint);
}

void CBkCheckBox::Paint(cairo_t* cr) {
    PaintBoxAndText(cr, BoxRect());
}

void CBkCheckBox::OnLButtonUp(Point p) {
    if (!rect_.Contains(p))
        return;
    const bool checked = (GetState() & view_state::kChecked) != 0;
    ChangeState(checked ? 0 : view_state::kChecked, checked ? view_state::kChecked : 0);
}

CBkRadioBox::CBkRadioBox() {
    // Replaces the check box defaults before any attribute is applied. The text then starts 2 + 12
    // = 14 units from the left instead of 4 + 13 = 17.
    skin = "cmn_radio";
    skinCheck = "cmn_radio_check";
    boxWidth = boxHeight = 12;
    textSpacing = 2;
}

int CBkRadioBox::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kRadioAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkCheckBox::SetAttribute(name, value, loading);
}

Rect CBkRadioBox::BoxRect() const {
    // The width serves for both sides; boxHeight is not read here.
    const int size = Scale(boxWidth);
    int top = rect_.top + (rect_.Height() - size) / 2;
    if (BkFontPool::Instance().IsYaHei())
        top += 1; // the YaHei text sits lower; the box follows it
    return {rect_.left, top, rect_.left + size, top + size};
}

void CBkRadioBox::OnLButtonUp(Point p) {
    if (!rect_.Contains(p))
        return;
    // Sets the bit without a toggle, so clicking a checked radio box leaves it checked.
    ChangeState(view_state::kChecked, 0);
    if (GetGroup().empty())
        return;
    for (const ViewHandle other : ViewsInGroup(GetGroup())) {
        // Without this skip the loop would clear the check that was just set.
        if (other == GetHandle())
            continue;
        if (CBkWindow* view = FindView(other))
            view->ChangeState(0, view_state::kChecked);
    }
}

} // namespace ui
