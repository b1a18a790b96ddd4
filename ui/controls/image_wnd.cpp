/*
 * Implements three picture views that share attributes, skin lookup and clipping. The plain one
 * draws a fixed skin state, the button one derives the state from its input bits and its group and
 * adds icon, mask and caption, and the loader-backed one shows a fetched picture. In the last,
 * setters only mark the view dirty; the next Paint sends the request, OnResult stores the picture
 * or starts a retry timer, and the timer marks the view dirty again. Until a picture arrives,
 * Paint falls back to the local file and then to the skin.
 */
#include "ui/controls/image_wnd.h"

#include "support/utf.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/text.h"
#include "ui/views/attribute_table.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace ui {

namespace {

constexpr ViewAttribute<CBkImageWnd> kImageAttributes[] = {
    {"skin",
     [](CBkImageWnd& v, std::string_view value, bool loading) {
         // An unchanged name returns before the layout request, so setting the same skin again
         // costs no relayout.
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
    // Keeps opposite arcs from overlapping: a rectangle of 40 by 20 with radius 15 gets min(15,
    // 20, 10) = 10.
    radius = std::min({radius, r.Width() / 2.0, r.Height() / 2.0});
    // Without a new sub-path cairo would draw a line from an earlier current point to the first
    // arc. The arcs then run clockwise from the top right corner, and cairo joins them with the
    // straight sides.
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
    // Without a skin there is no picture size to report, so the base class measures the view in
    // that case too.
    if (!s || usePosSize)
        return CBkWindow::Measure(available);
    const Size size = s->GetStateSize();
    return {Scale(size.width), Scale(size.height)};
}

void CBkImageWnd::DrawSkin(cairo_t* cr, int state) {
    CBkSkinBase* s = Skin();
    if (!s)
        return;
    // Any other clip type draws the whole rectangle opaque; "alpha" is read only for the clipped
    // kinds.
    if (clipType != 1 && clipType != 2) {
        s->DrawScaled(cr, rect_, state, dpiAware_ != 0, 255);
        return;
    }
    // Clipped pictures: 1 an ellipse inside the view, 2 a rounded rectangle of radius
    // "clipparam"; both smoothed, faded by "alpha" percent when given.
    cairo_save(cr);
    if (clipType == 1) {
        // The inner save and restore undo the transform but keep the path, which is not part of
        // cairo's saved state. The unit circle thus becomes an ellipse filling the view, while the
        // skin is still drawn in view coordinates.
        cairo_save(cr);
        cairo_translate(cr, rect_.left + rect_.Width() / 2.0, rect_.top + rect_.Height() / 2.0);
        cairo_scale(cr, rect_.Width() / 2.0, rect_.Height() / 2.0);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
    } else {
        RoundedRectPath(cr, rect_, Scale(clipParam));
    }
    cairo_clip(cr);
    // Percent to 0..255 with integer division: 50 gives 127, and 150 is first cut to 100 and gives
    // 255.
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
    // One checked member switches the whole group to the checkable index, for checked and
    // unchecked members alike. While none is checked, the members use the plain state index.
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
            // An "ico_top" below 1 centres the icon vertically: an icon 40 high in a view 100 high
            // starts 30 below the top. Otherwise it is a scaled distance from the top edge.
            const int y = icoTop < 1 ? rect_.top + (rect_.Height() - size.height) / 2
                                     : rect_.top + Scale(icoTop);
            icon->DrawScaled(cr, Rect::FromOriginSize({x, y}, size), 0, dpiAware_ != 0, 255);
        }
    }
    const std::uint32_t state = GetState();
    // The mask lies over the picture and the icon but under the caption, and goes away while the
    // view is hovered or checked.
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
        // Widens the box evenly on both sides so the caption stays centred and may reach past the
        // view. The half is rounded up: text of 105 in a box of 100 grows it by 3 each side, to
        // 106.
        const int grow = (extent.width - box.Width() + 1) / 2;
        box.left -= grow;
        box.right += grow;
    }
    if (BkFontPool::Instance().IsYaHei()) {
        // Moves and enlarges the line box with the font height. With d = 2 the top rises by 9 and
        // the bottom is at least 22 below the new top; a lower old bottom is kept.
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
    // Clicking the checked member clears it, so a group may end up with no member checked.
    if (GetState() & view_state::kChecked) {
        ChangeState(0, view_state::kChecked);
        return;
    }
    ChangeState(view_state::kChecked, 0);
    // Checking one member clears the others, which keeps at most one checked after a click. Views
    // are looked up by handle, and a handle without a view is passed over.
    for (const ViewHandle h : ViewsInGroup(GetGroup())) {
        if (h == GetHandle())
            continue;
        if (CBkWindow* other = FindView(h))
            other->ChangeState(0, view_state::kChecked);
    }
}

// ---------------------------------------------------------------------------------- imagedlg

namespace {

// Retry timers by id, with the view that waits for each. A timer finds its view through the
// handle table, so a view that went away in between is never touched. UI thread only.
std::map<platform::TimerId, ViewHandle>& RetryTimers() {
    static std::map<platform::TimerId, ViewHandle> timers;
    return timers;
}

} // namespace

// Setters for the attribute table, gathered in a named struct because the view declares it a
// friend and they write its private fields. A value that is unchanged or ignored still returns 1,
// so it is not passed on to the base class.
struct ImageDlgAttributes {
    static int ImageSource(KBkImageDlg& v, std::string_view value, bool) {
        const std::wstring url = cf::Utf8ToWide(value);
        if (url == v.imageUrl_)
            return 1;
        v.imageUrl_ = url;
        v.dirty_ = true;
        return 1;
    }
    // "w,h", both scaled by the window's rate.
    static int WantedSize(KBkImageDlg& v, std::string_view value, bool loading) {
        const std::size_t comma = value.find(',');
        // A value without a comma, or with nothing after it, leaves the old size in place.
        if (comma == std::string_view::npos || comma + 1 >= value.size())
            return 1;
        const int width = v.Scale(ParseDecimalInt(value.substr(0, comma)));
        const int height = v.Scale(ParseDecimalInt(value.substr(comma + 1)));
        // Compared after scaling, as the fields hold scaled sizes: "40,60" at a scale of 1.5 is
        // kept as 60 by 90.
        if (width == v.width_ && height == v.height_)
            return 1;
        v.width_ = width;
        v.height_ = height;
        v.dirty_ = true;
        // The stand-by picture was decoded at the old size.
        v.localBitmap_ = nullptr;
        v.localTried_ = false;
        if (!loading)
            v.RequestLayout();
        return 1;
    }
    static int UseCache(KBkImageDlg& v, std::string_view value, bool) {
        v.useCache_ = ParseDecimalInt(value);
        return 1;
    }
    static int AlphaIcon(KBkImageDlg& v, std::string_view value, bool loading) {
        const int alpha = ParseDecimalInt(value);
        if (alpha == v.alphaIcon_)
            return 1;
        v.alphaIcon_ = alpha;
        if (!loading)
            v.Invalidate();
        return 1;
    }
    static int MaskParam(KBkImageDlg& v, std::string_view value, bool) {
        v.maskParam_ = ParseDecimalInt(value);
        return 1;
    }
};

namespace {

constexpr ViewAttribute<KBkImageDlg> kImageDlgAttributes[] = {
    {"imagesrc", &ImageDlgAttributes::ImageSource}, {"size", &ImageDlgAttributes::WantedSize},
    {"use_cache", &ImageDlgAttributes::UseCache},   {"alphaicon", &ImageDlgAttributes::AlphaIcon},
    {"maskparam", &ImageDlgAttributes::MaskParam},
};

} // namespace

KBkImageDlg::~KBkImageDlg() {
    // The loader was given a pointer to this view and the timer table holds its handle, so both
    // are withdrawn before the fields go away.
    CancelRetry();
    ReleaseCurrent();
    CancelAtLoader();
}

int KBkImageDlg::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kImageDlgAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkImageWnd::SetAttribute(name, value, loading);
}

Size KBkImageDlg::Measure(Size available) {
    if (usePosSize)
        return CBkWindow::Measure(available);
    return {width_, height_};
}

void KBkImageDlg::SetImageUrl(const std::wstring& url) {
    if (url.empty())
        return;
    // Unlike the attribute, this does not compare with the old source, so the same URL is fetched
    // again. Clearing repeating_ gives the new request its own retry.
    imageUrl_ = url;
    repeating_ = false;
    dirty_ = true;
    Invalidate();
}

void KBkImageDlg::SetLocalImage(const std::wstring& path) {
    if (path.empty())
        return;
    if (path != localPath_) {
        localPath_ = path;
        localBitmap_ = nullptr;
        localTried_ = false;
    }
    Invalidate();
}

void KBkImageDlg::ReleaseCurrent() {
    if (current_)
        std::exchange(current_, nullptr)->Release();
}

void KBkImageDlg::CancelAtLoader() {
    if (!registered_)
        return;
    registered_ = false;
    if (IImageLoader* loader = context_ ? context_->GetImageLoader() : nullptr)
        loader->Cancel(this);
}

void KBkImageDlg::CancelRetry() {
    if (retryTimer_ == 0)
        return;
    platform::KillTimer(0, retryTimer_);
    // The table entry goes together with the timer, and the zeroed id makes a second call do
    // nothing.
    RetryTimers().erase(std::exchange(retryTimer_, 0));
}

void KBkImageDlg::OnRetryTimer(platform::WindowHandle, std::uint32_t, platform::TimerId id,
                               std::uint32_t) {
    platform::KillTimer(0, id); // one shot
    auto& timers = RetryTimers();
    const auto found = timers.find(id);
    if (found == timers.end())
        return;
    const ViewHandle handle = found->second;
    timers.erase(found);
    auto* view = dynamic_cast<KBkImageDlg*>(FindView(handle));
    // Goes on only if the handle still leads to a view of this class that waits for this very
    // timer; a null view also fails the cast.
    if (!view || view->retryTimer_ != id)
        return;
    view->retryTimer_ = 0;
    view->repeating_ = true;
    view->dirty_ = true;
    // The timer does not call the loader itself: the repaint leads to Paint, and RequestIfDirty
    // sends the repeat.
    view->Invalidate();
}

void KBkImageDlg::RequestIfDirty() {
    if (!dirty_ || imageUrl_.empty())
        return;
    dirty_ = false;
    // A pending retry, the old picture and the old registration all belong to the previous source
    // or size, so they are dropped before the new request goes out.
    CancelRetry();
    ReleaseCurrent();
    CancelAtLoader();
    // A failure is asked about once more; the repeat itself does not earn another.
    const bool repeat = std::exchange(repeating_, false);
    retries_ = 0;
    IImageLoader* loader = context_ ? context_->GetImageLoader() : nullptr;
    if (!loader)
        return;
    registered_ = true;
    retries_ = repeat ? 0 : 1;
    // The view always lets the loader use its cache file; "use_cache" is only kept.
    loader->Request({this, imageUrl_, width_, height_, true});
}

void KBkImageDlg::OnResult(LoadedImage* image) {
    // A failure report after a picture arrived changes nothing; a failure before one asks again
    // once, a little later.
    if ((image && image == current_) || (current_ && !image))
        return;
    // The same picture reported twice has returned above; otherwise this would give up its
    // reference before AddRef takes a new one.
    ReleaseCurrent();
    current_ = image;
    if (image) {
        image->AddRef();
        Invalidate();
        return;
    }
    // A fresh request starts with one retry. Its failure brings the count to 0 and sets the timer;
    // the repeat starts at 0, so a second failure stops here.
    if (retries_ <= 0)
        return;
    --retries_;
    CancelRetry();
    retryTimer_ = platform::SetTimer(0, 0, kRetryDelayMs, &KBkImageDlg::OnRetryTimer);
    // If no timer could be set, nothing is recorded and the view keeps its fallback picture.
    if (retryTimer_ != 0)
        RetryTimers()[retryTimer_] = GetHandle();
}

void KBkImageDlg::Paint(cairo_t* cr) {
    // Comes first because it may release the current picture, so this same paint already chooses
    // among what is left.
    RequestIfDirty();
    if (!localPath_.empty() && !localBitmap_ && !localTried_) {
        localTried_ = true;
        localBitmap_ = DecodeImageFileToSize(localPath_, {width_, height_});
    }
    const BkImage& bitmap = current_ ? current_->Bitmap() : localBitmap_;
    if (!bitmap) {
        CBkImageWnd::Paint(cr);
        return;
    }
    const Size natural = ImageSize(bitmap);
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
    // This alpha runs from 0 to 255, not in percent. The whole picture is stretched to the view,
    // whatever its proportions.
    const double a = std::clamp(alphaIcon_, 0, 255) / 255.0;
    DrawImageRect(cr, bitmap.get(), {0, 0, natural.width, natural.height}, rect_, a);
    cairo_restore(cr);
}

} // namespace ui
