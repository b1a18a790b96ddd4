/*
 * Paints a family of small view kinds (skinned pictures, file pictures, a slider, lines, rounded
 * shapes, a gradient, shadowed text, tabs) and handles the mouse for the slider and the tabs. The
 * painters take their settings by attribute name at paint time and look skins up by name on each
 * paint, so a missing skin leaves its part undrawn. The slider and the tab control keep their
 * current value in an attribute too: the mouse handlers write it with SetAttribute, and painting
 * reads it back. Cairo work shares a few helpers that set colours, build rounded paths and stroke
 * lines.
 */
#include "ui/controls/other_kinds.h"

#include "support/utf.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/png_pool.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/text.h"

#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace ui {

namespace {

// Null for an empty or unknown name, so callers test the result before drawing.
CBkSkinBase* FindSkin(const std::string& name) {
    return name.empty() ? nullptr : BkSkinPool::Instance().FindSkin(name);
}

int StateIndex(const CBkWindow& view) {
    std::uint32_t bits = view.GetState();
    // IsDisabledDeep is folded into the view's own bits before the index is chosen, so either
    // source of the disabled state selects the same picture.
    if (view.IsDisabledDeep())
        bits |= view_state::kDisabled;
    return SkinStateIndex(bits);
}

// Opacity comes from the alpha argument alone; channels of 0 to 255 become cairo's 0 to 1.
void SetColour(cairo_t* cr, Colour c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ColourRed(c) / 255.0, ColourGreen(c) / 255.0, ColourBlue(c) / 255.0,
                          alpha);
}

// Only builds the path; the caller fills or strokes it. The path outlives the restore at the end
// because cairo does not keep it in the saved state.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
    // Capped at half a side so that opposite corners meet instead of overlapping: a radius of 15
    // in a shape 20 wide becomes 10.
    rx = std::min(rx, w / 2);
    ry = std::min(ry, h / 2);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    cairo_save(cr);
    // Without a new sub-path the first arc would be joined by a line to whatever point was current
    // before.
    cairo_new_sub_path(cr);
    // A unit circle stretched by the two radii gives an elliptical corner. Points are transformed
    // as they are added, so undoing the scale afterwards does not move them.
    const auto corner = [cr](double cx, double cy, double rx, double ry, double from, double to) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, from, to);
        cairo_restore(cr);
    };
    // Clockwise from the top right corner. cairo_arc draws a line from the current point to its
    // start, which supplies the straight sides, so the order of the corners matters.
    corner(x + w - rx, y + ry, rx, ry, -M_PI / 2, 0);
    corner(x + w - rx, y + h - ry, rx, ry, 0, M_PI / 2);
    corner(x + rx, y + h - ry, rx, ry, M_PI / 2, M_PI);
    corner(x + rx, y + ry, rx, ry, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_restore(cr);
}

// An unset colour draws black, a width below 1 counts as 1, and a style not matched below gives a
// solid line.
void DrawLine(cairo_t* cr, const Rect& r, bool vertical, Colour colour, int width,
              const std::string& style) {
    cairo_save(cr);
    SetColour(cr, IsColourSet(colour) ? colour : MakeColour(0, 0, 0));
    cairo_set_line_width(cr, std::max(width, 1));
    const double w = std::max(width, 1);
    if (style == "dash") {
        // Dash and gap lengths grow with the line: at width 2 a dash is 6 long with a gap of 2.
        const double d[] = {3 * w, w};
        cairo_set_dash(cr, d, 2, 0);
    } else if (style == "dot") {
        const double d[] = {w, w};
        cairo_set_dash(cr, d, 2, 0);
    } else if (style == "dashdot") {
        const double d[] = {3 * w, w, w, w};
        cairo_set_dash(cr, d, 4, 0);
    } else if (style == "dashdotdot") {
        const double d[] = {3 * w, w, w, w, w, w};
        cairo_set_dash(cr, d, 6, 0);
    }
    if (vertical) {
        // Cairo centres a stroke on its path, so half a width is added to keep the line inside the
        // rectangle: width 1 at left 10 runs along 10.5 and covers 10 to 11.
        const double x = r.left + w / 2;
        cairo_move_to(cr, x, r.top);
        cairo_line_to(cr, x, r.bottom);
    } else {
        const double y = r.top + w / 2;
        cairo_move_to(cr, r.left, y);
        cairo_line_to(cr, r.right, y);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

} // namespace

// Rounded shapes fill their background colour themselves, inside their corners.
#define PELORIN_PLAIN_BACKGROUND(Class)                                                            \
    bool Class::DrawsOwnBackground() const {                                                       \
        return false;                                                                              \
    }
PELORIN_PLAIN_BACKGROUND(CBkImageBg)
PELORIN_PLAIN_BACKGROUND(CBkImageScroll)
PELORIN_PLAIN_BACKGROUND(CBkImageEx)
PELORIN_PLAIN_BACKGROUND(CBkImageEx2)
PELORIN_PLAIN_BACKGROUND(CBkImgGray)
PELORIN_PLAIN_BACKGROUND(CBkImageRotale)
PELORIN_PLAIN_BACKGROUND(CBkImgbtnsized)
PELORIN_PLAIN_BACKGROUND(CBkSkinBtnWnd)
PELORIN_PLAIN_BACKGROUND(CBkMemoryImage)
PELORIN_PLAIN_BACKGROUND(CBkStorageImage)
PELORIN_PLAIN_BACKGROUND(CBkStorageImageEx)
PELORIN_PLAIN_BACKGROUND(CBkIconWnd)
PELORIN_PLAIN_BACKGROUND(CBkHIcon)
PELORIN_PLAIN_BACKGROUND(CBkLine)
PELORIN_PLAIN_BACKGROUND(CBkLineEx)
PELORIN_PLAIN_BACKGROUND(CBkLineViewEx)
PELORIN_PLAIN_BACKGROUND(LinearGradientCtrl)
PELORIN_PLAIN_BACKGROUND(CBKShadowText)
PELORIN_PLAIN_BACKGROUND(CBkSliderViewEx)
#undef PELORIN_PLAIN_BACKGROUND
bool CBkRoundRect::DrawsOwnBackground() const {
    return true;
}
bool CBkRoundRectPath::DrawsOwnBackground() const {
    return true;
}

void CBkImageBg::Paint(cairo_t* cr) {
    CBkSkinBase* skin = FindSkin(Text("skin"));
    if (!skin)
        return;
    // Tiling is only for PNG skins whose fill is 0 or absent; other skin kinds are stretched.
    auto* png = dynamic_cast<CBkPngSkin*>(skin);
    if (png && Number("fill") == 0)
        png->DrawTiled(cr, rect_);
    else
        skin->DrawStretched(cr, rect_, 0, 1);
}

void CBkImageScroll::Paint(cairo_t* cr) {
    CBkSkinBase* skin = FindSkin(Text("skin"));
    if (!skin)
        return;
    const Size size = skin->GetStateSize();
    // A scroll position counts only while its axis is switched on. With hscroll set and hpos 30,
    // the picture starts 30 pixels left of the view.
    const int dx = Number("hscroll") ? -Number("hpos") : 0;
    const int dy = Number("vscroll") ? -Number("vpos") : 0;
    cairo_save(cr);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.Width(), rect_.Height());
    // The picture keeps its own size and may be larger than the view, so the clip holds it to the
    // view's rectangle.
    cairo_clip(cr);
    skin->DrawNatural(cr, Rect::FromOriginSize({rect_.left + dx, rect_.top + dy}, size), 0);
    cairo_restore(cr);
}

void CBkImageEx::Paint(cairo_t* cr) {
    if (CBkSkinBase* skin = FindSkin(Text("skin")))
        skin->DrawScaled(cr, rect_, Number("sub"), dpiAware_ != 0, Number("alpha", 255));
}

void CBkImageEx2::Paint(cairo_t* cr) {
    CBkSkinBase* skin = FindSkin(Text("skin"));
    if (!skin)
        return;
    // The alpha attribute takes part only in the scaled branch.
    if (Number("stretch"))
        skin->DrawStretched(cr, rect_, Number("sub"), 1);
    else
        skin->DrawScaled(cr, rect_, Number("sub"), dpiAware_ != 0, Number("alpha", 255));
}

void CBkImgGray::Paint(cairo_t* cr) {
    CBkSkinBase* skin = FindSkin(Text("skin"));
    if (!skin)
        return;
    if (!Number("gray")) {
        skin->DrawScaled(cr, rect_, 0, dpiAware_ != 0, 255);
        return;
    }
    // Draw into a group, then take the colour out of it while keeping its alpha.
    cairo_push_group(cr);
    skin->DrawScaled(cr, rect_, 0, dpiAware_ != 0, 255);
    cairo_set_operator(cr, CAIRO_OPERATOR_HSL_SATURATION);
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.Width(), rect_.Height());
    cairo_fill(cr);
    // Popping also restores the state saved by the push, so the operator set above no longer
    // applies when the group is painted. The pattern belongs to this function, hence the destroy
    // at the end.
    cairo_pattern_t* group = cairo_pop_group(cr);
    cairo_save(cr);
    cairo_set_source(cr, group);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(group);
}

void CBkImageRotale::Paint(cairo_t* cr) {
    CBkSkinBase* skin = FindSkin(Text("skin"));
    if (!skin)
        return;
    cairo_save(cr);
    // Moves the origin to the centre, turns, then steps back half the size, so the picture spins
    // about its middle. For a view of 100 by 40 the drawn corner lies at -50, -20 from the centre.
    // Nothing here clips, so turned corners may reach outside the view.
    cairo_translate(cr, rect_.left + rect_.Width() / 2.0, rect_.top + rect_.Height() / 2.0);
    cairo_rotate(cr, Number("angle") * M_PI / 180.0);
    cairo_translate(cr, -rect_.Width() / 2.0, -rect_.Height() / 2.0);
    skin->DrawScaled(cr, {0, 0, rect_.Width(), rect_.Height()}, Number("sub"), dpiAware_ != 0, 255);
    cairo_restore(cr);
}

// The same cap skin is drawn at both ends and the middle skin between them: 100 wide with left at
// 8 gives caps at 0 to 8 and 92 to 100, middle 8 to 92. The base paint comes last so that its
// output lies on top of the skins.
void CBkImgbtnsized::Paint(cairo_t* cr) {
    const int state = StateIndex(*this);
    CBkSkinBase* caps = FindSkin(Text("skin"));
    CBkSkinBase* middle = FindSkin(Text("skinmid"));
    const int left = Scale(Number("left"));
    if (caps) {
        caps->DrawStretched(cr, {rect_.left, rect_.top, rect_.left + left, rect_.bottom}, state, 1);
        caps->DrawStretched(cr, {rect_.right - left, rect_.top, rect_.right, rect_.bottom}, state,
                            1);
    }
    if (middle)
        middle->DrawStretched(cr, {rect_.left + left, rect_.top, rect_.right - left, rect_.bottom},
                              state, 1);
    CBkWindow::Paint(cr);
}

void CBkSkinBtnWnd::Paint(cairo_t* cr) {
    if (CBkSkinBase* skin = FindSkin(Text("skin")))
        skin->DrawScaled(cr, rect_, StateIndex(*this), dpiAware_ != 0, 255);
    CBkWindow::Paint(cr);
}

// A raw memory address from a layout is never dereferenced: such pictures are not shown.
void CBkMemoryImage::Paint(cairo_t*) {}

namespace {

void DrawStoragePicture(cairo_t* cr, const Rect& rect, const std::string& path, int subWidth,
                        int sub, double alpha) {
    if (path.empty())
        return;
    const BkImage image = BkPngPool::Instance().GetFileImage(cf::Utf8ToWide(path));
    if (!image)
        return;
    const Size size = ImageSize(image);
    Rect src{0, 0, size.width, size.height};
    // A positive subwidth treats the picture as a row of cells, and sub is limited to the last
    // whole one: in a picture 64 wide with cells of 16, sub 9 asks for 144 and gets 48. Otherwise
    // the whole picture is drawn.
    if (subWidth > 0) {
        src.left = std::min(sub * subWidth, std::max(size.width - subWidth, 0));
        src.right = src.left + subWidth;
    }
    DrawImageRect(cr, image.get(), src, rect, alpha);
}

} // namespace

void CBkStorageImage::Paint(cairo_t* cr) {
    DrawStoragePicture(cr, rect_, Text("filepath"), Number("subwidth"), Number("sub"), 1.0);
}

void CBkStorageImageEx::Paint(cairo_t* cr) {
    DrawStoragePicture(cr, rect_, Text("filepath"), Number("subwidth"), Number("sub"),
                       std::clamp(Number("alpha", 255), 0, 255) / 255.0);
}

void CBkIconWnd::Paint(cairo_t* cr) {
    const BkImage image = BkPngPool::Instance().GetImage(Number("src"));
    if (!image)
        return;
    const Size natural = ImageSize(image);
    const int size = Scale(Number("size", 16));
    // Centred in the view whatever the picture's own size, which only sets the source area: an
    // icon of 16 in a view 40 wide starts 12 in.
    const Rect dst = Rect::FromOriginSize(
        {rect_.left + (rect_.Width() - size) / 2, rect_.top + (rect_.Height() - size) / 2},
        {size, size});
    DrawImageRect(cr, image.get(), {0, 0, natural.width, natural.height}, dst);
}

// Native icon handles do not exist here.
void CBkHIcon::Paint(cairo_t*) {}

constexpr int kSliderMax = 100;

int BkSlider::Position() const {
    // Clamped on reading, so an attribute outside 0 to 100 cannot place the thumb beyond the
    // track.
    return std::clamp(Number("sliderpos"), 0, kSliderMax);
}

Rect BkSlider::Track() const {
    return {rect_.left + Scale(Number("bgleftmargin")), rect_.top + Scale(Number("bgtopmargin")),
            rect_.right - Scale(Number("bgrightmargin")),
            rect_.bottom - Scale(Number("bgbottommargin"))};
}

void BkSlider::Paint(cairo_t* cr) {
    const Rect track = Track();
    if (CBkSkinBase* bg = FindSkin(Text("skinbg")))
        bg->DrawStretched(cr, track, 0, 1);
    // With a track 200 wide, position 25 puts the thumb's centre 50 pixels in. The front skin ends
    // at that same x and is drawn before the thumb, which covers the seam.
    const int x = track.left + track.Width() * Position() / kSliderMax;
    if (CBkSkinBase* front = FindSkin(Text("skinfront")))
        front->DrawStretched(cr, {track.left, track.top, x, track.bottom}, 0, 1);
    if (CBkSkinBase* thumb = FindSkin(Text("skin"))) {
        const Size size = thumb->GetStateSize();
        thumb->DrawScaled(
            cr,
            Rect::FromOriginSize(
                {x - size.width / 2, rect_.top + (rect_.Height() - size.height) / 2}, size),
            StateIndex(*this), dpiAware_ != 0, 255);
    }
}

void BkSlider::MoveTo(int x) {
    const Rect track = Track();
    if (track.Width() <= 0)
        return;
    // The nearest position to the pointer; beyond either end of the track, that end.
    const std::int64_t along =
        std::clamp<std::int64_t>(std::int64_t{x} - track.left, 0, track.Width());
    // Adding half a step before the division rounds to the nearest: 200 along a track of 300 gives
    // 40300 / 600 = 67. The sum is done in 64 bits so that the multiplication cannot overflow.
    const int pos = static_cast<int>((along * kSliderMax * 2 + track.Width()) /
                                     (2 * std::int64_t{track.Width()}));
    // Pointer movement within one step stays silent; the host hears of real changes only.
    if (pos == Position())
        return;
    // Stored before the notification goes out, because Position reads the attribute and a handler
    // may ask for it.
    SetAttribute("sliderpos", std::to_string(pos), false);
    ViewNotification n;
    n.code = notify_code::kValueChanged;
    n.id = GetId();
    n.className = GetElementName();
    n.value = pos;
    Notify(n);
}

// A press anywhere on the view moves the thumb there at once, then the drag follows.
void BkSlider::OnLButtonDown(Point p) {
    dragging_ = true;
    MoveTo(p.x);
}

void BkSlider::OnMouseMove(Point p) {
    // A window that loses the pointer mid-drag drops the pressed look and never sends the release.
    if (!(GetState() & view_state::kPressed))
        dragging_ = false;
    if (dragging_)
        MoveTo(p.x);
}

void BkSlider::OnLButtonUp(Point p) {
    // The release point counts as a last move, in case no move event came for it; a drag already
    // dropped changes nothing.
    if (dragging_)
        MoveTo(p.x);
    dragging_ = false;
}

void CBkLine::Paint(cairo_t* cr) {
    // Drawn in the resolved text colour; the thickness is not put through Scale.
    DrawLine(cr, rect_, false, ResolveLook().text, Number("size", 1), Text("style"));
}

void CBkLineEx::Paint(cairo_t* cr) {
    DrawLine(cr, rect_, false, ResolveLook().text, Number("size", 1), Text("style"));
}

void CBkLineViewEx::Paint(cairo_t* cr) {
    const std::uint32_t state = GetState();
    std::string colour = Text("linecolor");
    // Pressed wins over hover, but only if its colour is given: a pressed, hovered line without
    // push_linecolor falls through to hover_linecolor, and then to linecolor.
    if ((state & view_state::kPressed) && !Text("push_linecolor").empty())
        colour = Text("push_linecolor");
    else if ((state & view_state::kHover) && !Text("hover_linecolor").empty())
        colour = Text("hover_linecolor");
    const int dash = Number("dashstyle");
    // The order is the meaning of dashstyle, so entries must keep their places. The index is
    // clamped: 7 draws dashdotdot and -1 draws solid.
    static const char* kStyles[] = {"solid", "dash", "dot", "dashdot", "dashdotdot"};
    DrawLine(cr, rect_, Number("vertical") != 0, ParseColour(colour), 1,
             kStyles[std::clamp(dash, 0, 4)]);
}

void CBkRoundRect::Paint(cairo_t* cr) {
    const Colour fill = ResolveBackgroundColour(GetStyle(), LookAttributes(), GetState());
    if (!IsColourSet(fill))
        return;
    cairo_save(cr);
    SetColour(cr, fill);
    // The attributes give the full width and height of the corner ellipse, so they are halved into
    // radii: 16 becomes 8 at scale 1.
    RoundedRect(cr, rect_.left, rect_.top, rect_.Width(), rect_.Height(),
                Scale(Number("rndwidht")) / 2.0, Scale(Number("rndheight")) / 2.0);
    cairo_fill(cr);
    cairo_restore(cr);
}

void CBkRoundRectPath::Paint(cairo_t* cr) {
    cairo_save(cr);
    const double lw = std::max(Number("linesize", 1), 1);
    // Inset by half the line width so the whole stroke stays inside the view: a line of 4 runs 2
    // pixels in and covers 0 to 4.
    RoundedRect(cr, rect_.left + lw / 2, rect_.top + lw / 2, rect_.Width() - lw,
                rect_.Height() - lw, Scale(Number("rndwidht")) / 2.0,
                Scale(Number("rndheight")) / 2.0);
    const Colour fill = ResolveBackgroundColour(GetStyle(), LookAttributes(), GetState());
    if (Number("bdrawbg") && IsColourSet(fill)) {
        SetColour(cr, fill);
        // Keeps the path, which the outline below still needs.
        cairo_fill_preserve(cr);
    }
    const std::string line = Text("crline");
    if (!line.empty()) {
        SetColour(cr, ParseColour(line), std::clamp(Number("crlinealpha", 255), 0, 255) / 255.0);
        cairo_set_line_width(cr, lw);
        cairo_stroke(cr);
    }
    // With no outline the path is still there, and cairo_restore does not drop it; left alone it
    // would join the next shape drawn.
    cairo_new_path(cr);
    cairo_restore(cr);
}

void LinearGradientCtrl::Paint(cairo_t* cr) {
    const double angle = Number("angle") * M_PI / 180.0;
    const double cx = rect_.left + rect_.Width() / 2.0, cy = rect_.top + rect_.Height() / 2.0;
    // Half the rectangle's extent along the gradient's direction, so the end colours fall on its
    // outermost edges or corners. For 100 by 40, angle 0 gives 50 (left to right) and angle 90
    // gives 20 (top to bottom).
    const double half =
        (std::abs(std::cos(angle)) * rect_.Width() + std::abs(std::sin(angle)) * rect_.Height()) /
        2.0;
    cairo_pattern_t* pattern =
        cairo_pattern_create_linear(cx - std::cos(angle) * half, cy - std::sin(angle) * half,
                                    cx + std::cos(angle) * half, cy + std::sin(angle) * half);
    const double a = std::clamp(Number("alpha", 255), 0, 255) / 255.0;
    const Colour from = ParseColour(Text("startcolor"));
    const Colour to = ParseColour(Text("stopcolor"));
    cairo_pattern_add_color_stop_rgba(pattern, 0, ColourRed(from) / 255.0,
                                      ColourGreen(from) / 255.0, ColourBlue(from) / 255.0, a);
    cairo_pattern_add_color_stop_rgba(pattern, 1, ColourRed(to) / 255.0, ColourGreen(to) / 255.0,
                                      ColourBlue(to) / 255.0, a);
    cairo_save(cr);
    cairo_set_source(cr, pattern);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.Width(), rect_.Height());
    cairo_fill(cr);
    cairo_restore(cr);
    // The context held its own reference while the pattern was its source; this releases the one
    // from the create call.
    cairo_pattern_destroy(pattern);
}

void CBKShadowText::Paint(cairo_t* cr) {
    if (innerText_.empty())
        return;
    const bool hovered = (GetState() & view_state::kHover) != 0;
    // Hover and normal each have their own switch for the shadow. The shadow colour is assigned
    // only when the switch is on; otherwise the TextPaint default stands.
    const bool shadow = Number(hovered ? "hovershadow" : "normalshadow") != 0;
    const TextLook look = ResolveLook();
    TextPaint paint;
    paint.colour = look.text;
    paint.alpha = ResolveTextAlpha(GetStyle(), LookAttributes());
    if (shadow)
        paint.shadow = ParseColour(Text("crshaow"));
    DrawTextInRect(cr, innerText_, TextRect(rect_, GetStyle()), TextFlags(),
                   BkFontPool::Instance().FontFor(look.font, dpiAware_ != 0), paint);
}

void CBkSliderViewEx::Paint(cairo_t* cr) {
    CBkDialog::Paint(cr);
}

// ---------------------------------------------------------------------------------- tabs

void CBkTabCtrl::LoadChildren(const TiXmlElement* first) {
    for (const TiXmlElement* e = first; e; e = e->NextSiblingElement()) {
        if (std::string_view(e->Value()) != "tab")
            continue;
        auto tab = std::make_unique<CBkTab>();
        // Set before loading, so that the tab already has the flag when its XML is read.
        tab->SetDpiAware(GetDpiAware());
        CBkWindow* added = AppendChild(std::move(tab));
        added->LoadFromXml(*e);
    }
    // Run once the tabs exist, so that just the current page starts out visible.
    SelectTab(CurrentTab());
}

// Shared by painting and clicking, so the drawn header and its hit area agree. At scale 1, with
// tabpos 10, width 80 and spacing 4, tab 2 spans 178 to 258.
Rect CBkTabCtrl::TabHeader(int index) const {
    const int width = Scale(Number("tabwidth", 80));
    const int height = Scale(Number("tabheight", 24));
    const int left =
        rect_.left + Scale(Number("tabpos")) + index * (width + Scale(Number("tabspacing")));
    return {left, rect_.top, left + width, rect_.top + height};
}

void CBkTabCtrl::PlaceChildren() {
    const int height = Scale(Number("tabheight", 24));
    const Rect page{rect_.left, rect_.top + height, rect_.right, rect_.bottom};
    // Hidden pages are placed too, so switching tabs needs no new layout. The cast relies on the
    // children being dialogs; LoadChildren appends only CBkTab, and Paint depends on that as well.
    for (const auto& child : Children()) {
        child->OnWindowPosChanged(page.Origin(), page.GetSize(), true);
        static_cast<CBkDialog*>(child.get())->PlaceChildren();
    }
}

// An index that matches no tab hides every page and is still stored as cursel.
void CBkTabCtrl::SelectTab(int index) {
    const auto& tabs = Children();
    for (int i = 0; i < static_cast<int>(tabs.size()); ++i)
        tabs[i]->SetVisible(i == index);
    SetAttribute("cursel", std::to_string(index), true);
    Invalidate();
}

void CBkTabCtrl::Paint(cairo_t* cr) {
    const auto& tabs = Children();
    CBkSkinBase* skin = FindSkin(Text("tabskin"));
    const TextLook look = ResolveLook();
    const BkFont& font = BkFontPool::Instance().FontFor(look.font, dpiAware_ != 0);
    for (int i = 0; i < static_cast<int>(tabs.size()); ++i) {
        const Rect header = TabHeader(i);
        // The current header uses skin state 2 and the others state 0; without a skin just the
        // titles are drawn.
        if (skin)
            skin->DrawStretched(cr, header, i == CurrentTab() ? 2 : 0, 1);
        const auto* tab = static_cast<const CBkTab*>(tabs[i].get());
        TextPaint paint;
        paint.colour = look.text;
        DrawTextInRect(cr, cf::Utf8ToWide(tab->Text("title")), header,
                       text_flags::kSingleLine | text_flags::kCenter | text_flags::kVCenter, font,
                       paint);
    }
}

// Tabs switch on release. The first header containing the point wins, and a release in a gap or on
// the page selects nothing.
void CBkTabCtrl::OnLButtonUp(Point p) {
    for (int i = 0; i < static_cast<int>(Children().size()); ++i) {
        if (TabHeader(i).Contains(p)) {
            SelectTab(i);
            return;
        }
    }
}

} // namespace ui
