#include "ui/controls/image_wnd.h"

#include "support/utf.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/text.h"
#include "ui/views/attribute_table.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

constexpr ViewAttribute<CBkImageWnd> kImageAttributes[] = {
    {"skin",
     [](CBkImageWnd& v, std::string_view value, bool loading) {
         if (v.skin == value)
             return 1;
         v.skin = std::string(value);
         if (!loading)
             v.RequestLayout(); // the size follows the skin
         return 1;
     }},
    {"ico", SetTextAndRepaint<&CBkImageWnd::ico>},
    {"ico_top", SetNumberAndRepaint<&CBkImageWnd::icoTop>},
    {"caption", SetTextAndRepaint<&CBkImageWnd::caption>},
    {"caption_top", SetNumberAndRepaint<&CBkImageWnd::captionTop>},
    {"group",
     [](CBkImageWnd& v, std::string_view value, bool) {
         v.SetGroup(std::string(value));
         return 1;
     }},
    {"mask", SetTextAndRepaint<&CBkImageWnd::mask>},
    {"sub", SetNumberAndRepaint<&CBkImageWnd::sub>},
    {"cliptype", SetNumberAndRepaint<&CBkImageWnd::clipType>},
    {"clipparam", SetNumberAndRepaint<&CBkImageWnd::clipParam>},
    {"alpha", SetNumberAndRepaint<&CBkImageWnd::alpha>},
    {"use_pos_size", SetNumberAndRepaint<&CBkImageWnd::usePosSize>},
};

void RoundedRectPath(cairo_t* cr, const Rect& r, double radius) {
    radius = std::min({radius, r.Width() / 2.0, r.Height() / 2.0});
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.right - radius, r.top + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.right - radius, r.bottom - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.left + radius, r.bottom - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.left + radius, r.top + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

} // namespace

int CBkImageWnd::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kImageAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkWindow::SetAttribute(name, value, loading);
}

CBkSkinBase* CBkImageWnd::Skin() const {
    return skin.empty() ? nullptr : BkSkinPool::Instance().FindSkin(skin);
}

Size CBkImageWnd::Measure(Size available) {
    CBkSkinBase* s = Skin();
    if (!s || usePosSize)
        return CBkWindow::Measure(available);
    const Size size = s->GetStateSize();
    return {Scale(size.width), Scale(size.height)};
}

void CBkImageWnd::DrawSkin(cairo_t* cr, int state) {
    CBkSkinBase* s = Skin();
    if (!s)
        return;
    if (clipType != 1 && clipType != 2) {
        s->DrawScaled(cr, rect_, state, dpiAware_ != 0, 255);
        return;
    }
    // Clipped pictures: 1 an ellipse inside the view, 2 a rounded rectangle of radius
    // "clipparam"; both smoothed, faded by "alpha" percent when given.
    cairo_save(cr);
    if (clipType == 1) {
        cairo_save(cr);
        cairo_translate(cr, rect_.left + rect_.Width() / 2.0, rect_.top + rect_.Height() / 2.0);
        cairo_scale(cr, rect_.Width() / 2.0, rect_.Height() / 2.0);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
    } else {
        RoundedRectPath(cr, rect_, Scale(clipParam));
    }
    cairo_clip(cr);
    const int a = alpha < 0 ? 255 : std::clamp(alpha, 0, 100) * 255 / 100;
    s->DrawScaled(cr, rect_, state, dpiAware_ != 0, a);
    cairo_restore(cr);
}

void CBkImageWnd::Paint(cairo_t* cr) {
    DrawSkin(cr, sub);
}

int CBkImageBtnWnd::CurrentSkinState() const {
    std::uint32_t bits = GetState();
    if (IsDisabledDeep())
        bits |= view_state::kDisabled;
    if (!GetGroup().empty()) {
        bool anyChecked = false;
        for (const ViewHandle h : ViewsInGroup(GetGroup())) {
            if (const CBkWindow* v = FindView(h); v && (v->GetState() & view_state::kChecked))
                anyChecked = true;
        }
        if (anyChecked)
            return CheckableSkinStateIndex(bits);
    }
    return SkinStateIndex(bits);
}

void CBkImageBtnWnd::Paint(cairo_t* cr) {
    DrawSkin(cr, CurrentSkinState());
    if (!ico.empty()) {
        if (CBkSkinBase* icon = BkSkinPool::Instance().FindSkin(ico)) {
            const Size natural = icon->GetStateSize();
            const Size size{Scale(natural.width), Scale(natural.height)};
            const int x = rect_.left + (rect_.Width() - size.width) / 2;
            const int y = icoTop < 1 ? rect_.top + (rect_.Height() - size.height) / 2
                                     : rect_.top + Scale(icoTop);
            icon->DrawScaled(cr, Rect::FromOriginSize({x, y}, size), 0, dpiAware_ != 0, 255);
        }
    }
    const std::uint32_t state = GetState();
    if (!mask.empty() && !(state & (view_state::kChecked | view_state::kHover))) {
        if (CBkSkinBase* m = BkSkinPool::Instance().FindSkin(mask))
            m->DrawScaled(cr, rect_, 0, dpiAware_ != 0, 255);
    }
    if (caption.empty())
        return;
    const std::wstring text = cf::Utf8ToWide(caption);
    const TextLook look = ResolveLook();
    const BkFont& font = BkFontPool::Instance().FontFor(look.font, dpiAware_ != 0);
    const int lineHeight = std::max(font.pixelHeight + 4, 1);
    Rect box{rect_.left, rect_.top + Scale(captionTop), rect_.right,
             rect_.top + Scale(captionTop) + lineHeight};
    const Size extent = MeasureText(text, text_flags::kSingleLine, font, 0);
    if (extent.width > box.Width()) {
        const int grow = (extent.width - box.Width() + 1) / 2;
        box.left -= grow;
        box.right += grow;
    }
    if (BkFontPool::Instance().IsYaHei()) {
        const int d = font.pixelHeight - BkFontPool::kBaseHeight;
        box.top -= 3 * d + 3;
        box.bottom = std::max(box.bottom, box.top + 12 + 3 * d + 4);
    }
    TextPaint paint;
    paint.colour = look.text;
    paint.alpha = ResolveTextAlpha(GetStyle(), LookAttributes());
    DrawTextInRect(cr, text, box,
                   text_flags::kSingleLine | text_flags::kCenter | text_flags::kVCenter, font,
                   paint);
}

void CBkImageBtnWnd::OnLButtonUp(Point) {
    if (GetGroup().empty())
        return;
    if (GetState() & view_state::kChecked) {
        ChangeState(0, view_state::kChecked);
        return;
    }
    ChangeState(view_state::kChecked, 0);
    for (const ViewHandle h : ViewsInGroup(GetGroup())) {
        if (h == GetHandle())
            continue;
        if (CBkWindow* other = FindView(h))
            other->ChangeState(0, view_state::kChecked);
    }
}

// ---------------------------------------------------------------------------------- imagedlg

std::function<void(KBkImageDlg&, const std::string&, bool)>& KBkImageDlg::Loader() {
    static std::function<void(KBkImageDlg&, const std::string&, bool)> loader;
    return loader;
}

int KBkImageDlg::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    if (name == "imagesrc") {
        if (imageSource == value)
            return 1;
        imageSource = std::string(value);
        if (Loader() && !imageSource.empty())
            Loader()(*this, imageSource, useCache != 0);
        return 1;
    }
    if (name == "size" || name == "use_cache" || name == "alphaicon") {
        int& field = name == "size" ? size : name == "use_cache" ? useCache : alphaIcon;
        field = ParseDecimalInt(value);
        return 1;
    }
    if (name == "maskparam") {
        maskParam = std::string(value);
        return 1;
    }
    return CBkImageWnd::SetAttribute(name, value, loading);
}

void KBkImageDlg::SetImage(BkImage image) {
    if (image == image_)
        return;
    image_ = std::move(image);
    Invalidate();
}

void KBkImageDlg::Paint(cairo_t* cr) {
    if (!image_) {
        CBkImageWnd::Paint(cr);
        return;
    }
    const Size natural = ImageSize(image_);
    cairo_save(cr);
    if (clipType == 1 || clipType == 2) {
        if (clipType == 1) {
            cairo_save(cr);
            cairo_translate(cr, rect_.left + rect_.Width() / 2.0, rect_.top + rect_.Height() / 2.0);
            cairo_scale(cr, rect_.Width() / 2.0, rect_.Height() / 2.0);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            cairo_restore(cr);
        } else {
            RoundedRectPath(cr, rect_, Scale(clipParam));
        }
        cairo_clip(cr);
    }
    const double a = alpha < 0 ? 1.0 : std::clamp(alpha, 0, 100) / 100.0;
    DrawImageRect(cr, image_.get(), {0, 0, natural.width, natural.height}, rect_, a);
    cairo_restore(cr);
}

} // namespace ui
