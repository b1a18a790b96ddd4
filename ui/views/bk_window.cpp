/*
 * Implements the base view: it registers under a numeric handle, takes attributes, measures and
 * places itself, and paints through cairo. LoadFromXml feeds the attributes to SetAttribute and
 * then settles the size rules in sizeFlags_; OnWindowPosChanged later combines these with the
 * result of Measure into rect_, which hit testing and painting read. Repaint requests travel
 * through InvalidateRect to the host, layout requests through RequestLayout to the parent
 * container. The handle table is shared by all views under one lock.
 */
#include "ui/views/bk_window.h"

#include "ui/dpi/dpi_manager.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/text.h"
#include "ui/resources/string_table.h"
#include "ui/resources/xml_document.h"
#include "ui/views/attribute_table.h"
#include "ui/views/bk_dialog.h"

#include "support/utf.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace ui {

namespace {

struct HandleTable {
    std::mutex lock;
    // Handles start at 1 because 0 stands for no view, and they only count up, so the handle of a
    // destroyed view is not given to the next one.
    ViewHandle next = 1;
    std::map<ViewHandle, CBkWindow*> views;
    std::map<std::string, std::vector<ViewHandle>, std::less<>> groups;
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

std::wstring WideFromUtf8(std::string_view text) {
    return cf::Utf8ToWide(text);
}

} // namespace

CBkWindow* FindView(ViewHandle handle) {
    if (handle == 0)
        return nullptr;
    HandleTable& table = Table();
    // The lock covers the lookup alone; the view is borrowed, and the pointer is good only while
    // that view lives.
    std::lock_guard guard(table.lock);
    const auto it = table.views.find(handle);
    return it == table.views.end() ? nullptr : it->second;
}

std::vector<ViewHandle> ViewsInGroup(std::string_view group) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    const auto it = table.groups.find(group);
    // Callers get a copy in joining order, so views may change groups or be destroyed while the
    // list is walked; each handle has to be looked up with FindView when its turn comes.
    return it == table.groups.end() ? std::vector<ViewHandle>{} : it->second;
}

CBkWindow::CBkWindow() {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    handle_ = table.next++;
    table.views[handle_] = this;
}

CBkWindow::~CBkWindow() {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    table.views.erase(handle_);
    if (!group_.empty()) {
        auto& members = table.groups[group_];
        std::erase(members, handle_);
    }
}

void CBkWindow::SetGroup(std::string group) {
    if (group == group_)
        return;
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    if (!group_.empty())
        std::erase(table.groups[group_], handle_);
    group_ = std::move(group);
    if (!group_.empty())
        table.groups[group_].push_back(handle_);
}

// The common attributes, in one table.
struct CBkWindowAttributes {
    static int Int(int& field, std::string_view v) {
        field = ParseDecimalInt(v);
        return 1;
    }

    // Setters get loading set while markup is read. They then skip repaint and layout, because the
    // view is not placed yet and its size rules are settled once all attributes are known.
    static constexpr ViewAttribute<CBkWindow> kTable[] = {
        {"id", [](CBkWindow& w, std::string_view v, bool) { return Int(w.id_, v); }},
        {"valign",
         [](CBkWindow& w, std::string_view v, bool) {
             if (v == "top")
                 w.valign_ = 0;
             else if (v == "middle")
                 w.valign_ = 0x1000;
             else if (v == "bottom")
                 w.valign_ = 0x2000;
             else
                 return -1;
             return 1;
         }},
        {"align",
         [](CBkWindow& w, std::string_view v, bool) {
             if (v == "left")
                 w.align_ = 0;
             else if (v == "center")
                 w.align_ = 0x4000;
             else if (v == "right")
                 w.align_ = 0x8000;
             else
                 return -1;
             return 1;
         }},
        {"href",
         [](CBkWindow& w, std::string_view v, bool) {
             w.href_ = WideFromUtf8(v);
             return 1;
         }},
        {"transparent",
         [](CBkWindow& w, std::string_view v, bool) { return Int(w.transparent_, v); }},
        {"tip",
         [](CBkWindow& w, std::string_view v, bool) {
             w.tip_ = SubstituteStringRefs(WideFromUtf8(v));
             return 1;
         }},
        {"class",
         [](CBkWindow& w, std::string_view v, bool loading) {
             if (w.className_ == v)
                 return 1;
             w.className_ = std::string(v);
             if (!loading)
                 w.Invalidate();
             return 1;
         }},
        {"crbg",
         [](CBkWindow& w, std::string_view v, bool loading) {
             w.crbg_ = ParseColour(v);
             if (!loading)
                 w.Invalidate();
             return 1;
         }},
        {"crtext",
         [](CBkWindow& w, std::string_view v, bool loading) {
             w.crtext_ = ParseColour(v);
             if (!loading)
                 w.Invalidate();
             return 1;
         }},
        {"font",
         [](CBkWindow& w, std::string_view v, bool) {
             // The cast keeps the low 16 bits: a value of 0x1F4A0 is stored as 0xF4A0.
             w.fontCode_ = static_cast<std::uint16_t>(ParseHex(v));
             return 1;
         }},
        {"alphatxt", [](CBkWindow& w, std::string_view v, bool) { return Int(w.alphaText_, v); }},
        {"headacceptlbtndownmsg",
         [](CBkWindow& w, std::string_view v, bool) { return Int(w.headAcceptLButton_, v); }},
        {"pos",
         [](CBkWindow& w, std::string_view v, bool loading) {
             // Lengths are scaled while the pos is parsed, with the DPI setting of that moment. A
             // dpiaware attribute on the same element therefore affects it only when it stands
             // before pos.
             w.pos_ = ParsePos(v, [&w](int x) { return w.Scale(x); });
             // A pos places and sizes the view by itself: width and height rules set before it
             // (in the markup or later) no longer apply.
             if (w.pos_.HasOrigin())
                 w.sizeFlags_ =
                     (w.sizeFlags_ & ~0xFFu) | size_flag::kWidthContent | size_flag::kHeightContent;
             if (!loading)
                 w.RequestLayout();
             return 1;
         }},
        {"forceupdatestyle",
         [](CBkWindow& w, std::string_view v, bool) { return Int(w.forceUpdateStyle_, v); }},
        {"autofixtextrect",
         [](CBkWindow& w, std::string_view v, bool) { return Int(w.autoFixTextRect_, v); }},
        {"border", [](CBkWindow& w, std::string_view v, bool) { return Int(w.border_, v); }},
        {"dpiaware", [](CBkWindow& w, std::string_view v, bool) { return Int(w.dpiAware_, v); }},
        {"userdata", [](CBkWindow& w, std::string_view v, bool) { return Int(w.userData_, v); }},
        {"correctdrawbg",
         [](CBkWindow& w, std::string_view v, bool) { return Int(w.correctDrawBg_, v); }},
        {"notify", [](CBkWindow& w, std::string_view v, bool) { return Int(w.notifyMask_, v); }},
        // Read by the loader after all attributes; accepted here so they do not count as unknown.
        {"show",
         [](CBkWindow& w, std::string_view v, bool loading) {
             if (!loading && !v.empty())
                 w.SetVisible(ParseDecimalInt(v) != 0);
             return 1;
         }},
        {"width",
         [](CBkWindow& w, std::string_view v, bool loading) {
             // While loading, ApplySizeRules reads the width from the element instead. Afterwards
             // only the low four bits of sizeFlags_ are replaced, which leaves the height rule
             // alone: an unscaled 120 gives kWidthFixed, 0 gives kWidthContent.
             if (loading)
                 return 1;
             w.fixedWidth_ = w.Scale(ParseDecimalInt(v));
             w.sizeFlags_ = (w.sizeFlags_ & ~0xFu) |
                            (w.fixedWidth_ > 0 ? size_flag::kWidthFixed : size_flag::kWidthContent);
             w.RequestLayout();
             return 1;
         }},
        {"height",
         [](CBkWindow& w, std::string_view v, bool loading) {
             if (loading)
                 return 1;
             w.fixedHeight_ = w.Scale(ParseDecimalInt(v));
             w.sizeFlags_ =
                 (w.sizeFlags_ & ~0xF0u) |
                 (w.fixedHeight_ > 0 ? size_flag::kHeightFixed : size_flag::kHeightContent);
             w.RequestLayout();
             return 1;
         }},
        {"float", [](CBkWindow&, std::string_view, bool) { return 1; }},
    };
};

int CBkWindow::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(CBkWindowAttributes::kTable, *this, name, value, loading);
    // A name found in the table ends the search even when its value was refused: valign with an
    // unknown word returns -1 and layoutParam_ is not asked.
    if (taken != kNotInTable)
        return taken;
    bool changed = false;
    const int layout = layoutParam_.SetAttribute(
        name, value, [this](int v) { return Scale(v); }, &changed);
    if (layout > 0 && changed && !loading)
        RequestLayout();
    return layout;
}

void CBkWindow::LoadFromXml(const TiXmlElement& element) {
    innerText_ = SubstituteStringRefs(ElementText(element));
    // Cleared before the attributes are read, because the pos setter writes content flags that a
    // later reset would lose.
    sizeFlags_ = 0;
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next())
        SetAttribute(a->Name(), a->Value(), true);
    const std::string show = AttributeText(element, "show");
    if (!show.empty())
        SetVisible(ParseDecimalInt(show) != 0);
    ApplySizeRules(element);
    OnAttributesFinished();
}

void CBkWindow::ApplySizeRules(const TiXmlElement& element) {
    // The pos setter has already set both content flags; width, height and float are not read for
    // such a view.
    if (pos_.HasOrigin())
        return; // the size comes from measuring
    // One rule for either axis: "full" gives the fill flag, "80" stores 80 scaled and gives the
    // fixed flag, and a text without a positive number gives the content flag.
    const auto axis = [this](const std::string& text, int& fixed, std::uint32_t fixedFlag,
                             std::uint32_t fillFlag, std::uint32_t contentFlag) {
        if (text == "full")
            return fillFlag;
        const int v = ParseDecimalInt(text);
        if (v > 0) {
            fixed = Scale(v);
            return fixedFlag;
        }
        return contentFlag;
    };
    sizeFlags_ |= axis(AttributeText(element, "width"), fixedWidth_, size_flag::kWidthFixed,
                       size_flag::kWidthFill, size_flag::kWidthContent);
    sizeFlags_ |= axis(AttributeText(element, "height"), fixedHeight_, size_flag::kHeightFixed,
                       size_flag::kHeightFill, size_flag::kHeightContent);
    sizeFlags_ |= ParseDecimalInt(AttributeText(element, "float")) != 0 ? size_flag::kFloating
                                                                        : size_flag::kInFlow;
}

int CBkWindow::Scale(int value) const {
    return dpiAware_ ? BkDpiManager::Instance().ScaleValue(value) : value;
}

void CBkWindow::RequestLayout() {
    if (auto* parent = dynamic_cast<CBkDialog*>(GetParent()))
        parent->OnChildLayoutRequest(*this);
}

Size CBkWindow::Measure(Size available) {
    // The sources are tried in order of strength: a size in pos, then layout parameters set on
    // both axes, then the content.
    if (pos_.HasSize())
        return pos_.ResolveSize(available);
    if (layoutParam_.width != layout_size::kNotSet && layoutParam_.height != layout_size::kNotSet) {
        // A negative parameter takes the whole available extent. With width 200 and a negative
        // height in 300 x 100 the result is 200 x 100, and no text is measured.
        return {layoutParam_.width >= 0 ? layoutParam_.width : available.width,
                layoutParam_.height >= 0 ? layoutParam_.height : available.height};
    }
    return MeasureContent(available);
}

Size CBkWindow::MeasureContent(Size available) const {
    const BkStyle& style = GetStyle();
    const BkFont& font = BkFontPool::Instance().FontFor(ResolveLook().font, dpiAware_ != 0);
    int boxWidth = available.width;
    if (layoutParam_.width >= 0)
        boxWidth = layoutParam_.width;
    // The text gets the box less both side margins: without limits, 200 available and an xMargin
    // of 5 leave 190, and a text 60 wide then makes the view 70 wide. The max below keeps a box
    // narrower than its margins at 0.
    boxWidth = layoutParam_.ClampWidth(boxWidth) - 2 * style.xMargin;
    Size size = MeasureText(innerText_, TextFlags(), font, std::max(boxWidth, 0));
    if (size.width > 0 || size.height > 0) {
        size.width += 2 * style.xMargin;
        size.height += 2 * style.yMargin;
    }
    if (layoutParam_.width >= 0)
        size.width = layoutParam_.width;
    else if (layoutParam_.width == layout_size::kMatchAvailable)
        size.width = available.width;
    if (layoutParam_.height >= 0)
        size.height = layoutParam_.height;
    else if (layoutParam_.height == layout_size::kMatchAvailable)
        size.height = available.height;
    // Clamping comes last so that the limits also hold for an explicit or matched size.
    return {layoutParam_.ClampWidth(size.width), layoutParam_.ClampHeight(size.height)};
}

void CBkWindow::OnWindowPosChanged(Point origin, Size available, bool direct) {
    // With direct set, available is the final size, and neither Measure nor the size rules are
    // consulted.
    if (direct) {
        rect_ = Rect::FromOriginSize(origin, available);
        return;
    }
    // rect_ already has the new origin while Measure runs. Nothing is repainted here;
    // CBkDialog::OnChildLayoutRequest invalidates before and after the move.
    rect_ = rect_.MovedTo(origin);
    MoveAndSize(origin, available, Measure(available));
}

void CBkWindow::MoveAndSize(Point origin, Size available, Size measured) {
    rect_ = Rect::FromOriginSize(origin, measured);
    // Fill beats fixed, and either beats the measured size. With origin.x 10 and an available
    // width of 100 a filling view ends at 110. A negative available width gives an empty rectangle
    // instead of a reversed one, and the saturated sums keep the edge from overflowing.
    if (sizeFlags_ & size_flag::kWidthFill)
        rect_.right = std::max(rect_.left, SaturatedSum(origin.x, available.width));
    else if (sizeFlags_ & size_flag::kWidthFixed)
        rect_.right = SaturatedSum(rect_.left, fixedWidth_);
    if (sizeFlags_ & size_flag::kHeightFill)
        rect_.bottom = std::max(rect_.top, SaturatedSum(origin.y, available.height));
    else if (sizeFlags_ & size_flag::kHeightFixed)
        rect_.bottom = SaturatedSum(rect_.top, fixedHeight_);
}

std::uint32_t CBkWindow::ChangeState(std::uint32_t add, std::uint32_t remove) {
    const std::uint32_t old = state_;
    // Bits are removed before others are added, so a bit named in both ends up set. Hiding belongs
    // to SetVisible, which also repaints the freed area and tells the parent.
    state_ = (state_ & ~remove) | add;
    if (state_ != old && RepaintsOnStateChange())
        Invalidate();
    return old;
}

bool CBkWindow::RepaintsOnStateChange() const {
    // Only classes whose look depends on the state need a repaint on hover or press.
    const BkStyle& style = GetStyle();
    return !style.skin.empty() || IsColourSet(style.crhover) || IsColourSet(style.crpush) ||
           IsColourSet(style.crbghover) || style.hoverFont != 0 || style.pushFont != 0;
}

bool CBkWindow::IsVisibleDeep() const {
    // A hidden ancestor hides the view too, though the view's own bit stays clear; IsDisabledDeep
    // walks the parents in the same way.
    for (const CBkWindow* w = this; w; w = w->GetParent()) {
        if (w->state_ & view_state::kHidden)
            return false;
    }
    return true;
}

bool CBkWindow::IsDisabledDeep() const {
    for (const CBkWindow* w = this; w; w = w->GetParent()) {
        if (w->state_ & view_state::kDisabled)
            return true;
    }
    return false;
}

void CBkWindow::SetVisible(bool show) {
    const bool hidden = (state_ & view_state::kHidden) != 0;
    if (hidden == !show)
        return;
    if (!show)
        Invalidate(); // the area it covered must be painted without it
    // When showing, the bit is cleared before Invalidate, since InvalidateRect ignores hidden
    // views; for the same reason hiding invalidates before the bit is set.
    state_ = show ? (state_ & ~view_state::kHidden) : (state_ | view_state::kHidden);
    if (show)
        Invalidate();
    if (auto* parent = dynamic_cast<CBkDialog*>(GetParent()))
        parent->OnChildAttributeChanged(*this, "show");
}

void CBkWindow::SetInnerText(std::wstring text) {
    if (text == innerText_)
        return;
    // The old area is invalidated first because rect_ may shrink below; the call at the end covers
    // the new one.
    Invalidate();
    innerText_ = std::move(text);
    const bool contentSized =
        (sizeFlags_ & (size_flag::kWidthContent | size_flag::kHeightContent)) != 0;
    // rect_ follows the text only on axes sized by content. With a size from pos, or no such axis,
    // the rectangle stays and the parent is not told.
    if (contentSized && !pos_.HasSize()) {
        const Size measured = Measure({rect_.Width(), rect_.Height()});
        if (sizeFlags_ & size_flag::kWidthContent)
            rect_.right = rect_.left + measured.width;
        if (sizeFlags_ & size_flag::kHeightContent)
            rect_.bottom = rect_.top + measured.height;
        if (auto* parent = dynamic_cast<CBkDialog*>(GetParent()))
            parent->OnChildAttributeChanged(*this, "text");
    }
    Invalidate();
}

const BkStyle& CBkWindow::GetStyle() const {
    return BkStylePool::Instance().FindStyle(className_);
}

std::uint32_t CBkWindow::TextFlags() const {
    const BkStyle& style = GetStyle();
    // MeasureContent and Paint both take their flags from here, so text is laid out the same way
    // when measured and when drawn.
    return MergeExtraTextFlags(style.textMode, style.textModeEx);
}

ViewLookAttributes CBkWindow::LookAttributes() const {
    return {crtext_, crbg_, fontCode_, alphaText_};
}

const TextLook CBkWindow::ResolveLook() const {
    std::uint32_t bits = state_;
    // The view's own bits do not show a disabled ancestor, so the bit is added for the look alone;
    // state_ stays as it is.
    if (IsDisabledDeep())
        bits |= view_state::kDisabled;
    return ResolveTextLook(GetStyle(), LookAttributes(), bits);
}

ViewHandle CBkWindow::HitTest(Point point, bool) {
    return rect_.Contains(point) ? handle_ : 0;
}

void CBkWindow::PaintInRegion(cairo_t* cr, const Rect& region) {
    if (!rect_.Intersects(region))
        return;
    DrawBackground(cr);
    Paint(cr);
    if (border_) {
        cairo_save(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        // A cairo line is centred on its path, so the half-pixel inset puts a line of width 1 on
        // whole pixels: a view from 10 to 20 has its path at 10.5 and 19.5 and fills pixels 10 and
        // 19.
        cairo_rectangle(cr, rect_.left + 0.5, rect_.top + 0.5, rect_.Width() - 1,
                        rect_.Height() - 1);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
}

void CBkWindow::DrawBackground(cairo_t* cr) {
    const BkStyle& style = GetStyle();
    std::uint32_t bits = state_;
    if (IsDisabledDeep())
        bits |= view_state::kDisabled;
    if (!style.skin.empty()) {
        // A class whose skin is found paints no background colour; when the name finds nothing,
        // drawing falls through to the colour.
        if (CBkSkinBase* skin = BkSkinPool::Instance().FindSkin(style.skin)) {
            skin->DrawScaled(cr, rect_, BackgroundSkinState(bits, correctDrawBg_ != 0),
                             dpiAware_ != 0, 255);
            return;
        }
    }
    const Colour fill = ResolveBackgroundColour(style, LookAttributes(), bits);
    // alphaBg counts only with bgGdiplus set; otherwise the fill is opaque.
    if (IsColourSet(fill))
        FillRect(cr, rect_, fill, style.bgGdiplus ? style.alphaBg : 255);
}

void CBkWindow::Paint(cairo_t* cr) {
    if (innerText_.empty())
        return;
    const TextLook look = ResolveLook();
    const BkFont& font = BkFontPool::Instance().FontFor(look.font, dpiAware_ != 0);
    TextPaint paint;
    paint.colour = look.text;
    paint.alpha = ResolveTextAlpha(GetStyle(), LookAttributes());
    if (GetStyle().shadow)
        paint.shadow = GetStyle().crshadow;
    DrawTextInRect(cr, innerText_, TextRect(rect_, GetStyle()), TextFlags(), font, paint);
}

void CBkWindow::PaintSelfAt(cairo_t* cr, const Rect& place) {
    const Rect saved = rect_;
    // Both drawing calls work from rect_, so it is swapped for their duration and then put back.
    // The border drawn by PaintInRegion is left out, and no layout or repaint follows.
    rect_ = place;
    DrawBackground(cr);
    Paint(cr);
    rect_ = saved;
}

void CBkWindow::Invalidate() {
    InvalidateRect(rect_);
}

void CBkWindow::InvalidateRect(const Rect& rect) {
    // A request is dropped when there is no host, no area, or the view or an ancestor is hidden,
    // so callers can invalidate at any stage without checking first.
    if (!host_ || rect.IsEmpty() || !IsVisibleDeep())
        return;
    ViewNotification n;
    n.code = notify_code::kRepaint;
    n.id = id_;
    n.handle = handle_;
    n.rect = rect;
    host_->OnViewNotify(n);
}

void CBkWindow::Notify(ViewNotification notification) const {
    // Unlike InvalidateRect this does not look at visibility, so a hidden view can still notify
    // its host.
    if (host_)
        host_->OnViewNotify(notification);
}

} // namespace ui
