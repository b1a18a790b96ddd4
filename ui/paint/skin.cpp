/*
 * Implements the skins that views are painted with: pictures, frames, buttons and gradients.
 * CreateSkin picks the class for an element kind, LoadFromXml feeds it the attributes, and the
 * picture itself is loaded by EnsureLoaded at the first draw or size query. The drawing entry
 * points then work out a state picture and its target, and end in DrawImageRect, FillRect or a
 * cairo gradient. Decoded pictures come from BkPngPool, so picture skins must note which window
 * uses them and drop their references when the pool releases an image.
 */
#include "ui/paint/skin.h"

#include "platform/files.h"
#include "platform/folders.h"
#include "support/ini_wrapper.h"
#include "support/text.h"
#include "support/utf.h"
#include "ui/dpi/dpi_manager.h"
#include "ui/geometry/pos.h"
#include "ui/paint/png_pool.h"
#include "ui/resources/xml_document.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace ui {
namespace {

// What SetAttribute answers: taken, or not known to this skin. A class tries its own names first
// and passes the rest to its base.
constexpr int kTaken = 1;
constexpr int kUnknown = -1;

// Out-of-range values are clamped, so 300 gives 1.0 and -5 gives 0.0.
double Alpha01(int alpha) {
    return std::clamp(alpha, 0, 255) / 255.0;
}

// Truncates toward zero: 5 at a factor of 1.25 is 6.25 and becomes 6.
int Scaled(int value, double factor) {
    return static_cast<int>(value * factor);
}

void SetSourceColour(cairo_t* cr, Colour c, double alpha) {
    cairo_set_source_rgba(cr, ColourRed(c) / 255.0, ColourGreen(c) / 255.0, ColourBlue(c) / 255.0,
                          alpha);
}

// Converting a double that does not fit an int is undefined in C++, so the value is clamped first.
int ToCoordinate(double value) {
    return static_cast<int>(
        std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// The part of `rect` drawing can still change: what lies inside the clip. Tiling walks only this,
// so a view far larger than the window costs no more than the window.
Rect VisiblePart(cairo_t* cr, const Rect& rect) {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    // Rounded outward so that partly covered pixels still count: a clip from 0.4 to 10.2 becomes 0
    // to 11.
    const Rect clip{ToCoordinate(std::floor(x1)), ToCoordinate(std::floor(y1)),
                    ToCoordinate(std::ceil(x2)), ToCoordinate(std::ceil(y2))};
    return rect.Intersected(clip);
}

// The first of the tiles laid from `start` at steps of `tile` that reaches past `visibleStart`.
std::int64_t FirstTileReaching(std::int64_t start, int tile, std::int64_t visibleStart) {
    if (visibleStart <= start)
        return start;
    // The integer division drops the remainder: from 0 in steps of 30, with 100 visible first, 100
    // / 30 * 30 = 90, and the tile 90..120 covers it. The tile size is a divisor and must be
    // positive.
    return start + (visibleStart - start) / tile * tile;
}

} // namespace

// An unset colour, an empty rectangle or an alpha of 0 draws nothing, so callers can pass optional
// colours without testing them. Save and restore keep the caller's source colour.
void FillRect(cairo_t* cr, const Rect& rect, Colour colour, int alpha) {
    if (!IsColourSet(colour) || rect.IsEmpty() || alpha <= 0)
        return;
    cairo_save(cr);
    SetSourceColour(cr, colour, Alpha01(alpha));
    cairo_rectangle(cr, rect.left, rect.top, rect.Width(), rect.Height());
    cairo_fill(cr);
    cairo_restore(cr);
}

// ---- base --------------------------------------------------------------------------------------

void CBkSkinBase::LoadFromXml(const TiXmlElement& element) {
    name_ = AttributeText(element, "name");
    // Attributes are applied in document order and the answers are ignored, so unknown names are
    // skipped. Where two attributes write the same field, the later one wins.
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next())
        SetAttribute(a->Name(), a->Value());
}

int CBkSkinBase::SetAttribute(std::string_view name, std::string_view) {
    return name == "name" ? kTaken : kUnknown;
}

// The base version ignores the mode and paints at full alpha. EnsureLoaded comes before Paint
// because picture skins read their image there without testing it.
void CBkSkinBase::DrawStretched(cairo_t* cr, const Rect& rect, int state, int) {
    if (EnsureLoaded())
        Paint(cr, rect, state, 255);
}

void CBkSkinBase::DrawNatural(cairo_t* cr, const Rect& rect, int state) {
    if (EnsureLoaded())
        Paint(cr, rect, state, 255);
}

// The alpha test comes first, so a fully transparent draw does not load anything. The scale flag
// has no effect on skins that keep this version.
void CBkSkinBase::DrawScaled(cairo_t* cr, const Rect& rect, int state, bool, int alpha) {
    if (alpha >= 1 && EnsureLoaded())
        Paint(cr, rect, state, alpha);
}

// The match is exact, and an unknown kind gives null. The kinds skinpng and skinjpg share one
// class and differ only in the constructor argument.
std::unique_ptr<CBkSkinBase> CreateSkin(std::string_view kind) {
    if (kind == "imglst")
        return std::make_unique<CBkImageSkin>();
    if (kind == "imgframe")
        return std::make_unique<CBkSkinImgFrame>();
    if (kind == "button")
        return std::make_unique<CBkSkinButton>();
    if (kind == "imghorzex")
        return std::make_unique<CBkSkinImgHorzExtend>();
    if (kind == "gradation")
        return std::make_unique<CBkSkinGradation>();
    if (kind == "png")
        return std::make_unique<CBkPngSkin>();
    if (kind == "jpg")
        return std::make_unique<CBkJpgSkin>();
    if (kind == "skinpng")
        return std::make_unique<CBkNormalSkin>("skinpng");
    if (kind == "skinjpg")
        return std::make_unique<CBkNormalSkin>("skinjpg");
    return nullptr;
}

// ---- png ---------------------------------------------------------------------------------------

int CBkPngSkin::SetAttribute(std::string_view name, std::string_view value) {
    // Parsed once for all numeric attributes; negative sizes and margins become 0. Both flip and
    // fliptype write flipType_: a non-zero flip sets 4, the plain mirror, while flip 0 or a
    // fliptype outside 0..7 leaves the earlier value.
    const int number = ParseDecimalInt(value);
    if (name == "src")
        src_ = number;
    else if (name == "subwidth")
        subWidth_ = std::max(number, 0);
    else if (name == "left")
        left_ = std::max(number, 0);
    else if (name == "top")
        top_ = std::max(number, 0);
    else if (name == "margin_left")
        margins_.left = std::max(number, 0);
    else if (name == "margin_right")
        margins_.right = std::max(number, 0);
    else if (name == "margin_top")
        margins_.top = std::max(number, 0);
    else if (name == "margin_bottom")
        margins_.bottom = std::max(number, 0);
    else if (name == "middle_tile")
        middleTile_ = number;
    else if (name == "flip")
        flipType_ = number != 0 ? 4 : flipType_;
    else if (name == "fliptype")
        flipType_ = number >= 0 && number <= 7 ? number : flipType_;
    else if (name == "wantimgwidth")
        wantImageWidth_ = std::max(number, 0);
    else
        return CBkSkinBase::SetAttribute(name, value);
    return kTaken;
}

BkImage CBkPngSkin::LoadBaseImage() {
    return BkPngPool::Instance().GetImage(src_, imageType_);
}

bool CBkPngSkin::EnsureLoaded() {
    const void* user = CurrentImageUser();
    // Loading is tried once and the outcome kept, so a missing picture is not looked up on every
    // draw. ForgetImages clears the flag to allow another try.
    if (!triedLoading_) {
        triedLoading_ = true;
        // The turned picture is kept, so turning costs once rather than on every draw.
        base_ = RotateFlipImage(LoadBaseImage(), flipType_);
        loaded_ = base_ != nullptr;
        lastUser_ = user;
    } else if (user != nullptr && user != lastUser_) {
        // Another window draws this skin too: the image stays while that one lives.
        BkPngPool::Instance().NoteUse(src_, imageType_);
        // Remembering the last user spares a pool lookup while one window keeps drawing. When two
        // windows take turns, NoteUse runs at each change, which is harmless because the pool
        // keeps users in a set.
        lastUser_ = user;
    }
    return loaded_;
}

// Takes the user that has gone and the keys the pool has dropped for it. A skin whose key is not
// in the list keeps its picture.
void CBkPngSkin::ForgetImages(const void* user, const std::vector<ImageKey>& released) {
    // A later window could be created at the same address. Without this reset it would look like
    // the last user and never be counted for the image.
    if (lastUser_ == user)
        lastUser_ = nullptr;
    if (std::find(released.begin(), released.end(), ImageKey(imageType_, src_)) == released.end())
        return;
    // Both flags go back so that the next draw loads again. The references are dropped as well,
    // since any one of them would keep pixel memory alive after the pool let go.
    loaded_ = false;
    triedLoading_ = false;
    base_.reset();
    scaledSource_.reset();
    scaledTurned_.reset();
}

// The size of one state in base image pixels, after turning and without scaling. It loads the
// picture if needed and is empty when that fails.
Size CBkPngSkin::GetStateSize() {
    if (!EnsureLoaded())
        return {};
    const Size size = ImageSize(base_);
    return {subWidth_ > 0 ? subWidth_ : size.width, size.height};
}

// States lie side by side, each subWidth_ wide. In a picture 120 wide with a sub-width of 30 there
// are 4 states, so state 5 wraps to index 1 and covers x from 30 to 60. A negative state means the
// first. With no sub-width, the one picture runs from left_ to the right edge.
Rect CBkPngSkin::StatePicture(const BkImage& image, double scale, int state) const {
    const Size size = ImageSize(image);
    const int sub = Scaled(subWidth_, scale);
    const int left = Scaled(left_, scale);
    const int top = Scaled(top_, scale);
    int count = sub > 0 ? size.width / sub : 1;
    // A picture narrower than one state would give a count of 0, and the modulo below would divide
    // by zero.
    if (count <= 0)
        count = 1;
    const int index = state < 0 ? 0 : state % count;
    const int x = left + index * sub;
    const Rect picture{x, top, sub > 0 ? x + sub : size.width, size.height};
    // Clipping keeps the offsets and the last state from reaching past the image.
    return picture.Intersected(Rect::FromOriginSize({}, size));
}

void CBkPngSkin::DrawScaled(cairo_t* cr, const Rect& rect, int state, bool scaleFlag, int alpha) {
    // Multiplies the caller's alpha by the skin's own: 128 and 128 give 16384 / 255 = 64. A
    // product below 1 ends the draw before anything is loaded.
    alpha = alpha * OwnAlpha() / 255;
    if (alpha < 1 || !EnsureLoaded())
        return;
    const double f = scaleFlag ? BkDpiManager::Instance().GetScaleFactor() : 1.0;
    // Two factors are in play: f is what the window wants, s is what the chosen picture was drawn
    // for. Without a per-scale drawing the base picture is used and s stays 1.
    BkImage image = base_;
    double s = 1.0;
    if (f != 1.0) {
        if (auto scaled = BkPngPool::Instance().GetScaledImage(src_)) {
            // The turned copy is remade only when the pool hands out a different surface. Holding
            // scaledSource_ also keeps that surface alive, so a new one cannot appear at its
            // address and be mistaken for it.
            if (scaled->image != scaledSource_) {
                scaledSource_ = scaled->image;
                scaledTurned_ = RotateFlipImage(scaled->image, flipType_);
            }
            image = scaledTurned_;
            s = scaled->scale;
        }
    }
    const Rect picture = StatePicture(image, s, state);
    // Source margins follow s and target margins follow f. A margin of 10 with a drawing made for
    // 2.0 in a window at 1.5 cuts 20 pixels from the picture and draws them 15 wide.
    const Margins source{Scaled(margins_.left, s), Scaled(margins_.right, s),
                         Scaled(margins_.top, s), Scaled(margins_.bottom, s)};
    const Margins target{Scaled(margins_.left, f), Scaled(margins_.right, f),
                         Scaled(margins_.top, f), Scaled(margins_.bottom, f)};
    // Scaled margins can outgrow a small rectangle, in which case that axis is stretched whole;
    // unscaled drawing honours the margins regardless.
    const NineGridFit fit = f != 1.0 ? NineGridFit::OnlyWhenInside : NineGridFit::Always;
    for (const ImagePiece& piece : NineGrid(picture, source, rect, target, fit))
        DrawImageRect(cr, image.get(), piece.src, piece.dst, Alpha01(alpha));
}

void CBkPngSkin::Paint(cairo_t* cr, const Rect& rect, int state, int alpha) {
    DrawScaled(cr, rect, state, false, alpha);
}

void CBkPngSkin::DrawStretched(cairo_t* cr, const Rect& rect, int state, int mode) {
    if (!EnsureLoaded())
        return;
    const Rect picture = StatePicture(base_, 1.0, state);
    const double alpha = Alpha01(OwnAlpha());
    // Mode 1 fills the rectangle. Other modes draw from its top-left corner at the picture's own
    // size and may reach past its edges.
    if (mode == 1) {
        DrawImageRect(cr, base_.get(), picture, rect, alpha);
        return;
    }
    const int imageWidth = ImageSize(base_).width;
    // The ratio uses the width of the whole image, not of one state. With a wanted width of 50 and
    // an image 200 wide k is 0.25, so a 40 x 20 state is drawn 10 x 5.
    const double k = wantImageWidth_ > 0 && imageWidth > 0
                         ? static_cast<double>(wantImageWidth_) / imageWidth
                         : 1.0;
    const Size size{Scaled(picture.Width(), k), Scaled(picture.Height(), k)};
    DrawImageRect(cr, base_.get(), picture, Rect::FromOriginSize(rect.Origin(), size), alpha);
}

// With a sub-width, draws one state at its own size, cut to the rectangle. Otherwise it lays a
// band: the ends keep their size, and the middle is stretched or tiled between them.
void CBkPngSkin::DrawNatural(cairo_t* cr, const Rect& rect, int state) {
    if (!EnsureLoaded())
        return;
    const double alpha = Alpha01(OwnAlpha());
    // Clipped to the visible part only: cairo's fixed-point paths cannot hold a rectangle
    // millions of pixels wide.
    const Rect visible = VisiblePart(cr, rect);
    if (visible.IsEmpty())
        return;
    cairo_save(cr);
    cairo_rectangle(cr, visible.left, visible.top, visible.Width(), visible.Height());
    cairo_clip(cr);
    const Size size = ImageSize(base_);
    // Source and target have the same size here, so DrawImageRect copies pixels without smoothing.
    const auto draw1to1 = [&](Rect src, Point at) {
        DrawImageRect(cr, base_.get(), src, src.MovedTo(at), alpha);
    };

    if (subWidth_ > 0) {
        draw1to1(StatePicture(base_, 1.0, state), rect.Origin());
        cairo_restore(cr);
        return;
    }

    const Margins& m = margins_;
    // An unstretched band can be no taller than the rectangle or the picture: a picture 30 high in
    // a rectangle 20 high shows its top 20 rows.
    const int bandHeight = std::min(rect.Height(), size.height);
    const int bandWidth = std::min(rect.Width(), size.width);
    // The left margin takes precedence; a top band is drawn only when there is no left one. The
    // right and bottom margins are handled the same way at the end.
    if (m.left > 0)
        draw1to1({0, 0, m.left, bandHeight}, rect.Origin());
    else if (m.top > 0)
        draw1to1({0, 0, bandWidth, m.top}, rect.Origin());

    const Rect middleSrc{m.left, 0, size.width - m.right, size.height};
    // With a top or bottom margin the middle is stretched along both axes, and middle_tile has no
    // effect.
    if (m.top > 0 || m.bottom > 0) {
        DrawImageRect(
            cr, base_.get(), {m.left, m.top, size.width - m.right, size.height - m.bottom},
            {rect.left + m.left, rect.top + m.top, rect.right - m.right, rect.bottom - m.bottom},
            alpha);
    } else if (middleTile_ != 0 && middleSrc.Width() > 0) {
        const int tile = middleSrc.Width();
        // Positions are kept in 64 bits because a tile's start plus its width can pass the int
        // range in a very wide view.
        const std::int64_t end = std::int64_t{rect.right} - m.right;
        const Rect visible = VisiblePart(cr, rect);
        for (std::int64_t x =
                 FirstTileReaching(std::int64_t{rect.left} + m.left, tile, visible.left);
             x < end && x < visible.right; x += tile) {
            // The last tile is cut rather than squeezed. With a middle from 10 to 90 and tiles of
            // 30, they start at 10, 40 and 70, and the last is min(30, 20) = 20 wide. Source and
            // target are cut alike, so the pattern keeps its scale.
            const int width = static_cast<int>(std::min<std::int64_t>(tile, end - x));
            const int left = static_cast<int>(x);
            DrawImageRect(cr, base_.get(), {m.left, 0, m.left + width, bandHeight},
                          {left, rect.top, left + width, rect.top + bandHeight}, alpha);
        }
    } else {
        // Here the middle is stretched sideways only and keeps the height of the band.
        DrawImageRect(cr, base_.get(), {m.left, 0, size.width - m.right, bandHeight},
                      {rect.left + m.left, rect.top, rect.right - m.right, rect.top + bandHeight},
                      alpha);
    }

    if (m.right > 0)
        draw1to1({size.width - m.right, 0, size.width, bandHeight},
                 {rect.right - m.right, rect.top});
    else if (m.bottom > 0)
        draw1to1({0, size.height - m.bottom, bandWidth, size.height},
                 {rect.left, rect.bottom - m.bottom});
    cairo_restore(cr);
}

// Uses the caller's margins in place of the skin's own. The same values serve source and target,
// so corners are not resized while the rest stretches.
void CBkPngSkin::DrawWithMargins(cairo_t* cr, const Rect& rect, int state, const Margins& margins,
                                 int alpha) {
    alpha = alpha * OwnAlpha() / 255;
    if (alpha < 1 || !EnsureLoaded())
        return;
    for (const ImagePiece& piece :
         NineGrid(StatePicture(base_, 1.0, state), margins, rect, margins))
        DrawImageRect(cr, base_.get(), piece.src, piece.dst, Alpha01(alpha));
}

void CBkPngSkin::DrawTiled(cairo_t* cr, const Rect& rect) {
    if (!EnsureLoaded())
        return;
    const Size tile = ImageSize(base_);
    const Rect visible = VisiblePart(cr, rect);
    if (tile.width <= 0 || tile.height <= 0 || visible.IsEmpty())
        return;
    const Rect whole = Rect::FromOriginSize({}, tile);
    // Tiles are counted from the rectangle's corner, not from the clip, so a partial repaint lines
    // up with what is already on screen.
    const std::int64_t firstX = FirstTileReaching(rect.left, tile.width, visible.left);
    for (std::int64_t y = FirstTileReaching(rect.top, tile.height, visible.top);
         y < visible.bottom && y + tile.height <= rect.bottom; y += tile.height) {
        // Only whole tiles are drawn. A tile 32 wide in a rectangle 100 wide goes at 0, 32 and 64,
        // and the last 4 pixels stay untouched.
        for (std::int64_t x = firstX; x < visible.right && x + tile.width <= rect.right;
             x += tile.width) {
            DrawImageRect(cr, base_.get(), whole,
                          whole.MovedTo({static_cast<int>(x), static_cast<int>(y)}),
                          Alpha01(OwnAlpha()));
        }
    }
}

void CBkPngSkin::DrawMirrored(cairo_t* cr, const Rect& rect, int state) {
    if (!EnsureLoaded() || rect.IsEmpty())
        return;
    cairo_save(cr);
    // Maps x to left + right - x, which sends the rectangle onto itself: for 10..30, x = 10 lands
    // on 30 and 30 on 10. The picture is thus mirrored in place.
    cairo_translate(cr, rect.left + rect.right, 0);
    cairo_scale(cr, -1, 1);
    DrawImageRect(cr, base_.get(), StatePicture(base_, 1.0, state), rect, Alpha01(OwnAlpha()));
    cairo_restore(cr);
}

// ---- jpg ---------------------------------------------------------------------------------------

int CBkJpgSkin::SetAttribute(std::string_view name, std::string_view value) {
    // This kind takes fewer attributes than its parent. Names outside the list, such as flip or
    // margin_top, are turned away here so that the parent does not act on them.
    static constexpr std::string_view kKnown[] = {"src",         "subwidth",     "left", "top",
                                                  "margin_left", "margin_right", "name"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
        return kUnknown;
    return CBkPngSkin::SetAttribute(name, value);
}

// ---- skinpng / skinjpg -------------------------------------------------------------------------

CBkNormalSkin::CBkNormalSkin(const char* kind) : kind_(kind) {
    // The type is part of the pool key, so it must be set before the first load. Other kinds keep
    // the inherited type.
    if (std::string_view(kind) == "skinjpg")
        imageType_ = "jpg";
}

int CBkNormalSkin::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "file") {
        file_ = value;
        return kTaken;
    }
    if (name == "alpha") {
        alpha_ = std::clamp(ParseDecimalInt(value), 0, 255);
        return kTaken;
    }
    if (name == "extern_alpha_key") {
        alphaKey_ = value;
        // The file is read while the attribute is parsed, not at each draw, so later changes to it
        // do not reach this skin. If the file or the key is missing, alpha becomes 255 even when
        // an earlier alpha attribute had set it.
        cf::ini::KIniWrapper ini;
        const std::wstring key = cf::Utf8ToWide(alphaKey_);
        if (ini.Load(platform::ShippedFilesDir() + L"data/skin/skincfg.ini") &&
            ini.HasKey(L"alpha", key))
            alpha_ = std::clamp(cf::WToI(ini.GetString(L"alpha", key)), 0, 255);
        else
            alpha_ = 255;
        return kTaken;
    }
    // The names passed on to the parent. Both fliptype and wantimgwidth are absent, so they are
    // answered as unknown for this kind.
    static constexpr std::string_view kPngNames[] = {
        "src",          "subwidth",      "left",        "top",  "margin_left", "margin_top",
        "margin_right", "margin_bottom", "middle_tile", "flip", "name"};
    if (std::find(std::begin(kPngNames), std::end(kPngNames), name) == std::end(kPngNames))
        return kUnknown;
    return CBkPngSkin::SetAttribute(name, value);
}

// Prefers the named file and falls back to the resource when the name is refused, the file is
// missing or it does not decode. File pictures are cached by path and not counted per window.
BkImage CBkNormalSkin::LoadBaseImage() {
    if (!file_.empty()) {
        // Only names inside the program's shipped files: no absolute paths, no way up.
        const std::wstring relative = cf::Utf8ToWide(file_);
        // Two dots anywhere in the name are enough to refuse it, so a name like a..b.png also
        // falls back to the resource.
        const bool inside = relative.front() != L'/' && relative.find(L"..") == std::wstring::npos;
        if (inside) {
            const std::wstring path = platform::ShippedFilesDir() + relative;
            if (platform::IsFile(path))
                if (BkImage image = BkPngPool::Instance().GetFileImage(path))
                    return image;
        }
    }
    return CBkPngSkin::LoadBaseImage();
}

// ---- imglst ------------------------------------------------------------------------------------

int CBkImageSkin::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "src")
        src_ = ParseDecimalInt(value);
    else if (name == "mode") {
        // Mode none makes every pixel opaque, mask turns one colour transparent, and alpha keeps
        // the decoded transparency. An unknown word leaves the mode as it was.
        if (value == "none")
            mode_ = 0;
        else if (value == "mask")
            mode_ = 1;
        else if (value == "alpha")
            mode_ = 2;
        else
            return kUnknown;
    } else if (name == "maskcolor")
        maskColour_ = ParseColour(value);
    else if (name == "subwidth")
        subWidth_ = std::max(ParseDecimalInt(value), 0);
    else if (name == "stretch-x")
        stretchX_ = ParseDecimalInt(value);
    else if (name == "stretch-y")
        stretchY_ = ParseDecimalInt(value);
    else
        return CBkSkinBase::SetAttribute(name, value);
    return kTaken;
}

bool CBkImageSkin::EnsureLoaded() {
    if (triedLoading_)
        return image_ != nullptr;
    triedLoading_ = true;
    // The same id may exist under either type; the bitmap is preferred.
    BkImage decoded = BkPngPool::Instance().GetImage(src_, "bmp");
    if (!decoded)
        decoded = BkPngPool::Instance().GetImage(src_, "png");
    if (!decoded)
        return false;
    // Keep a private copy: the colour key and the opaque mode change pixels.
    image_ = CopyImageRect(decoded, Rect::FromOriginSize({}, ImageSize(decoded)));
    // Decoded pixels already carry the right alpha in mode 2, so the pass over them is skipped.
    if (!image_ || mode_ == 2)
        return image_ != nullptr;
    cairo_surface_flush(image_.get());
    const Size size = ImageSize(image_);
    unsigned char* data = cairo_image_surface_get_data(image_.get());
    const int stride = cairo_image_surface_get_stride(image_.get());
    // The colour is packed like an opaque pixel, so red 255, green 0, blue 255 gives 0xFFFF00FF.
    // Only fully opaque pixels of exactly this colour match.
    const std::uint32_t key = 0xFF000000u | (ColourRed(maskColour_) << 16) |
                              (ColourGreen(maskColour_) << 8) | ColourBlue(maskColour_);
    for (int y = 0; y < size.height; ++y) {
        auto* row =
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < size.width; ++x) {
            // All zero bits are a transparent premultiplied pixel. In mode 0 only the alpha bits
            // are set, so a pixel that was fully transparent turns opaque black.
            if (mode_ == 1 && IsColourSet(maskColour_) && row[x] == key)
                row[x] = 0;
            else if (mode_ == 0)
                row[x] |= 0xFF000000u; // opaque bitmaps carry no alpha
        }
    }
    cairo_surface_mark_dirty(image_.get());
    return true;
}

Size CBkImageSkin::GetStateSize() {
    if (!EnsureLoaded())
        return {};
    const Size size = ImageSize(image_);
    // A sub-width larger than the image is cut to the image, which agrees with the clipping in
    // StatePicture.
    return {subWidth_ > 0 ? std::min(subWidth_, size.width) : size.width, size.height};
}

Rect CBkImageSkin::StatePicture(int state) const {
    const Size size = ImageSize(image_);
    // Follows the same wrapping rule as the png skin, without offsets or scale: at 90 wide and 30
    // per state there are 3, and state 4 shows index 1. The lower bound of 1 keeps the modulo
    // defined.
    int count = subWidth_ > 0 ? size.width / subWidth_ : 1;
    if (count <= 0)
        count = 1;
    const int index = state < 0 ? 0 : state % count;
    const int x = index * subWidth_;
    return Rect{x, 0, subWidth_ > 0 ? x + subWidth_ : size.width, size.height}.Intersected(
        Rect::FromOriginSize({}, size));
}

void CBkImageSkin::Paint(cairo_t* cr, const Rect& rect, int state, int alpha) {
    const Rect picture = StatePicture(state);
    // Each axis stretches on its own. A 16 x 16 picture in a 100 x 10 rectangle with only
    // stretch-x is laid out as 100 x 16, and the clip cuts it to 10 high. A picture smaller than
    // the rectangle leaves the rest unpainted.
    const Size size{stretchX_ ? rect.Width() : picture.Width(),
                    stretchY_ ? rect.Height() : picture.Height()};
    cairo_save(cr);
    cairo_rectangle(cr, rect.left, rect.top, rect.Width(), rect.Height());
    cairo_clip(cr);
    DrawImageRect(cr, image_.get(), picture, Rect::FromOriginSize(rect.Origin(), size),
                  Alpha01(alpha));
    cairo_restore(cr);
}

// ---- imgframe ----------------------------------------------------------------------------------

int CBkSkinImgFrame::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "crbg")
        fill_ = ParseColour(value);
    else if (name == "left")
        cornerWidth_ = std::max(ParseDecimalInt(value), 0);
    else if (name == "top")
        cornerHeight_ = std::max(ParseDecimalInt(value), 0);
    else if (name == "part") {
        // Each name selects a set of bits that Paint tests to decide which sides and whether the
        // middle are drawn. An unknown name leaves the current choice alone.
        static const std::pair<std::string_view, int> kParts[] = {
            {"all", 0x2F},  {"top", 0x2B},    {"middle", 0x2A}, {"bottom", 0x2E},
            {"left", 0x0F}, {"center", 0x07}, {"right", 0x27}};
        const auto it = std::find_if(std::begin(kParts), std::end(kParts),
                                     [&](const auto& p) { return p.first == value; });
        if (it == std::end(kParts))
            return kUnknown;
        parts_ = it->second;
    } else
        return CBkImageSkin::SetAttribute(name, value);
    return kTaken;
}

void CBkSkinImgFrame::Paint(cairo_t* cr, const Rect& rect, int state, int alpha) {
    const Rect pic = StatePicture(state);
    const double a = Alpha01(alpha);
    // Corners are limited to half the picture so that opposite ones do not share source pixels:
    // with a width of 9 and a corner of 8, cw is 4.
    const int cw = std::min(cornerWidth_, pic.Width() / 2);
    const int ch = std::min(cornerHeight_, pic.Height() / 2);
    const bool top = parts_ & kTop, bottom = parts_ & kBottom;
    const bool left = parts_ & kLeft, right = parts_ & kRight;
    // A side that is not drawn gives its room to its neighbours. Without the left side, the top
    // edge and the middle start at rect.left, so adjoining parts join without a gap.
    const int innerLeft = rect.left + (left ? cw : 0);
    const int innerRight = rect.right - (right ? cw : 0);
    const int innerTop = rect.top + (top ? ch : 0);
    const int innerBottom = rect.bottom - (bottom ? ch : 0);
    cairo_surface_t* image = image_.get();

    const auto corner = [&](int sx, int sy, int dx, int dy) {
        DrawImageRect(cr, image, {sx, sy, sx + cw, sy + ch}, {dx, dy, dx + cw, dy + ch}, a);
    };
    if (top && left)
        corner(pic.left, pic.top, rect.left, rect.top);
    if (top && right)
        corner(pic.right - cw, pic.top, rect.right - cw, rect.top);
    if (bottom && left)
        corner(pic.left, pic.bottom - ch, rect.left, rect.bottom - ch);
    if (bottom && right)
        corner(pic.right - cw, pic.bottom - ch, rect.right - cw, rect.bottom - ch);

    // Edges stretch the one row or column beside the corner.
    if (top)
        DrawImageRect(cr, image, {pic.left + cw, pic.top, pic.left + cw + 1, pic.top + ch},
                      {innerLeft, rect.top, innerRight, rect.top + ch}, a);
    if (bottom)
        DrawImageRect(cr, image, {pic.left + cw, pic.bottom - ch, pic.left + cw + 1, pic.bottom},
                      {innerLeft, rect.bottom - ch, innerRight, rect.bottom}, a);
    if (left)
        DrawImageRect(cr, image, {pic.left, pic.top + ch, pic.left + cw, pic.top + ch + 1},
                      {rect.left, innerTop, rect.left + cw, innerBottom}, a);
    if (right)
        DrawImageRect(cr, image, {pic.right - cw, pic.top + ch, pic.right, pic.top + ch + 1},
                      {rect.right - cw, innerTop, rect.right, innerBottom}, a);
    // The middle is a flat colour, not a piece of the picture, and stays empty when no colour is
    // set.
    if (parts_ & kMiddle)
        FillRect(cr, {innerLeft, innerTop, innerRight, innerBottom}, fill_, alpha);
}

// ---- imghorzex ---------------------------------------------------------------------------------

int CBkSkinImgHorzExtend::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "left") {
        capWidth_ = std::max(ParseDecimalInt(value), 0);
        return kTaken;
    }
    return CBkImageSkin::SetAttribute(name, value);
}

void CBkSkinImgHorzExtend::Paint(cairo_t* cr, const Rect& rect, int state, int alpha) {
    const Rect pic = StatePicture(state);
    // The cap is held to half the picture, so the two ends cannot overlap in the source.
    const int cap = std::min(capWidth_, pic.Width() / 2);
    // With no top or bottom margin there are three pieces, each stretched to the full height. For
    // a cap of 10 in a rectangle 100 wide they cover 0..10, 90..100 and 10..90.
    for (const ImagePiece& piece : NineGrid(pic, {cap, cap, 0, 0}, rect, {cap, cap, 0, 0}))
        DrawImageRect(cr, image_.get(), piece.src, piece.dst, Alpha01(alpha));
}

// ---- button ------------------------------------------------------------------------------------

int CBkSkinButton::SetAttribute(std::string_view name, std::string_view value) {
    // Maps attribute names to the fields they set, so a new colour needs only another row here.
    const std::pair<std::string_view, Colour*> colours[] = {{"bg", &bg_},
                                                            {"border", &border_},
                                                            {"bgup", &up_},
                                                            {"bguphover", &upHover_},
                                                            {"bguppush", &upPush_},
                                                            {"bgdown", &down_},
                                                            {"bgdownhover", &downHover_},
                                                            {"bgdownpush", &downPush_}};
    for (const auto& [key, field] : colours)
        if (name == key) {
            *field = ParseColour(value);
            return kTaken;
        }
    if (name == "useborder") {
        useBorder_ = ParseDecimalInt(value);
        return kTaken;
    }
    return CBkSkinBase::SetAttribute(name, value);
}

// Paints from back to front: the background, then the gradient for the state, then the border.
// State 1 takes the hover colours, 2 the push colours, 3 has no gradient, and other states use the
// plain pair.
void CBkSkinButton::Paint(cairo_t* cr, const Rect& rect, int state, int alpha) {
    FillRect(cr, rect, bg_, alpha);
    // The gradient is drawn smaller when there is a border, which lets the background show between
    // the two.
    const Rect inner = useBorder_ ? rect.Shrunken(2, 2) : rect;
    if (state != 3 && !inner.IsEmpty()) {
        Colour top = up_, bottom = down_;
        if (state == 2) {
            top = upPush_;
            bottom = downPush_;
        } else if (state == 1) {
            top = upHover_;
            bottom = downHover_;
        }
        // A gradient needs both its ends; if either colour is unset, only the background remains.
        if (IsColourSet(top) && IsColourSet(bottom)) {
            // The end points are in the same coordinates as the rectangle, so the colours run
            // exactly from its top to its bottom and the pattern is made anew for each draw.
            cairo_pattern_t* gradient = cairo_pattern_create_linear(0, inner.top, 0, inner.bottom);
            const double a = Alpha01(alpha);
            cairo_pattern_add_color_stop_rgba(gradient, 0, ColourRed(top) / 255.0,
                                              ColourGreen(top) / 255.0, ColourBlue(top) / 255.0, a);
            cairo_pattern_add_color_stop_rgba(gradient, 1, ColourRed(bottom) / 255.0,
                                              ColourGreen(bottom) / 255.0,
                                              ColourBlue(bottom) / 255.0, a);
            cairo_save(cr);
            cairo_set_source(cr, gradient);
            cairo_rectangle(cr, inner.left, inner.top, inner.Width(), inner.Height());
            cairo_fill(cr);
            cairo_restore(cr);
            cairo_pattern_destroy(gradient);
        }
    }
    if (useBorder_ && IsColourSet(border_)) {
        cairo_save(cr);
        SetSourceColour(cr, border_, Alpha01(alpha));
        cairo_set_line_width(cr, 1);
        // A line one unit wide is centred on its path, so the half offset makes it cover whole
        // pixels. For a rectangle 0..10 the path runs from 0.5 to 9.5 and colours pixels 0 and 9.
        cairo_rectangle(cr, rect.left + 0.5, rect.top + 0.5, rect.Width() - 1, rect.Height() - 1);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
}

// ---- gradation ---------------------------------------------------------------------------------

int CBkSkinGradation::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "from")
        from_ = ParseColour(value);
    else if (name == "to")
        to_ = ParseColour(value);
    else if (name == "size")
        size_ = std::max(ParseDecimalInt(value), 0);
    else if (name == "direction") {
        if (value == "horz")
            vertical_ = false;
        else if (value == "vert")
            vertical_ = true;
        else
            return kUnknown;
    } else
        return CBkSkinBase::SetAttribute(name, value);
    return kTaken;
}

void CBkSkinGradation::Paint(cairo_t* cr, const Rect& rect, int, int alpha) {
    // The end colour goes under everything, so whatever the band does not reach is already filled.
    // With either colour unset, this fill is all that can appear.
    FillRect(cr, rect, to_, alpha);
    if (!IsColourSet(from_) || !IsColourSet(to_))
        return;
    // A size of 0 lets the gradient span the whole rectangle. With a size of 20 in a height of 100
    // it runs over the first 20, and since it ends in to_ it meets the flat part without a visible
    // step.
    Rect band = rect;
    if (vertical_ && size_ > 0)
        band.bottom = std::min(rect.bottom, rect.top + size_);
    if (!vertical_ && size_ > 0)
        band.right = std::min(rect.right, rect.left + size_);
    cairo_pattern_t* gradient = vertical_
                                    ? cairo_pattern_create_linear(0, band.top, 0, band.bottom)
                                    : cairo_pattern_create_linear(band.left, 0, band.right, 0);
    const double a = Alpha01(alpha);
    cairo_pattern_add_color_stop_rgba(gradient, 0, ColourRed(from_) / 255.0,
                                      ColourGreen(from_) / 255.0, ColourBlue(from_) / 255.0, a);
    cairo_pattern_add_color_stop_rgba(gradient, 1, ColourRed(to_) / 255.0, ColourGreen(to_) / 255.0,
                                      ColourBlue(to_) / 255.0, a);
    cairo_save(cr);
    cairo_rectangle(cr, band.left, band.top, band.Width(), band.Height());
    cairo_clip(cr);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    cairo_restore(cr);
    // cairo_set_source took its own reference and the restore gave it up, so this releases the
    // last one.
    cairo_pattern_destroy(gradient);
}

} // namespace ui
