#pragma once
// Skins: named, reusable ways of painting a rectangle in a state (0 normal, 1 hover, 2 pressed,
// 3 disabled). Declared in the skins document, owned by BkSkinPool, drawn by views and windows.

#include "ui/geometry/geometry.h"
#include "ui/paint/image.h"
#include "ui/paint/nine_grid.h"
#include "ui/paint/png_pool.h"
#include "ui/paint/value_formats.h"

#include <cairo.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TiXmlElement;

namespace ui {

class CBkSkinBase {
public:
    virtual ~CBkSkinBase() = default;

    // The element name of the kind ("png", "gradation", ...).
    virtual const char* GetClassName() const = 0;

    // Applies every attribute of the element in document order; unknown ones are ignored.
    void LoadFromXml(const TiXmlElement& element);

    // Negative for a name the kind does not know or a value it rejects; 1 when taken.
    virtual int SetAttribute(std::string_view name, std::string_view value);

    // The picture of `state` stretched to `rect` (mode 1) or at natural size scaled by the kind's
    // wanted width (other modes).
    virtual void DrawStretched(cairo_t* cr, const Rect& rect, int state, int mode);
    // Natural size, no scaling (window frames).
    virtual void DrawNatural(cairo_t* cr, const Rect& rect, int state);
    // The path views use: scaled by the current factor when `scaleFlag` is set, with `alpha`
    // (0..255; below 1 nothing is drawn).
    virtual void DrawScaled(cairo_t* cr, const Rect& rect, int state, bool scaleFlag, int alpha);

    // Size of one state picture (0 x 0 when there is no picture).
    virtual Size GetStateSize() { return {}; }
    virtual bool HasSingleState() const { return true; }
    // Loads what the kind draws from on first use; false when it cannot draw.
    virtual bool EnsureLoaded() { return true; }
    // The pool let these images go, as `user` (a window's views) is gone: a skin drawing from one
    // of them drops its copy and loads again when next drawn.
    virtual void ForgetImages(const void* /*user*/, const std::vector<ImageKey>& /*released*/) {}

    const std::string& GetName() const { return name_; }

protected:
    // The kind's own drawing of a state into a rectangle.
    virtual void Paint(cairo_t* cr, const Rect& rect, int state, int alpha) = 0;

private:
    std::string name_;
};

// Creates the skin kind named by an element name; null for names that are no kind.
std::unique_ptr<CBkSkinBase> CreateSkin(std::string_view elementName);

// A picture with state sub-images side by side and stretch margins. Its image is resource "src"
// of type "png".
class CBkPngSkin : public CBkSkinBase {
public:
    const char* GetClassName() const override { return "png"; }
    int SetAttribute(std::string_view name, std::string_view value) override;

    void DrawStretched(cairo_t* cr, const Rect& rect, int state, int mode) override;
    void DrawNatural(cairo_t* cr, const Rect& rect, int state) override;
    void DrawScaled(cairo_t* cr, const Rect& rect, int state, bool scaleFlag, int alpha) override;
    Size GetStateSize() override;
    bool HasSingleState() const override { return subWidth_ == 0; }
    bool EnsureLoaded() override;
    void ForgetImages(const void* user, const std::vector<ImageKey>& released) override;

    // One state picture into `rect` with margins of the caller's choosing (nine-grid) and alpha.
    void DrawWithMargins(cairo_t* cr, const Rect& rect, int state, const Margins& margins,
                         int alpha);
    // The whole image repeated across `rect` from its top-left corner; whole tiles only.
    void DrawTiled(cairo_t* cr, const Rect& rect);
    // A state picture mirrored left to right and stretched to `rect`.
    void DrawMirrored(cairo_t* cr, const Rect& rect, int state);

    // The source rectangle of a state's picture in an image drawn at `scale` (for tests and for
    // views that draw pieces themselves).
    Rect StatePicture(const BkImage& image, double scale, int state) const;

protected:
    void Paint(cairo_t* cr, const Rect& rect, int state, int alpha) override;
    // Where the base image comes from; kinds that read files override it.
    virtual BkImage LoadBaseImage();
    // Multiplier applied to every draw's alpha (skins with an external alpha setting).
    virtual int OwnAlpha() const { return 255; }

    std::string imageType_ = "png";
    int src_ = 0;
    int subWidth_ = 0;
    int left_ = 0;
    int top_ = 0;
    Margins margins_;
    int middleTile_ = 0;
    int flipType_ = 0;
    int wantImageWidth_ = 0;

private:
    bool loaded_ = false;
    bool triedLoading_ = false;
    const void* lastUser_ = nullptr; // the window whose use the pool last heard of
    BkImage base_;
    BkImage scaledSource_; // the pool's per-scale image ...
    BkImage scaledTurned_; // ... and the same turned by the flip type, made once
};

// A JPEG picture: the png kind's basic attributes, image type "jpg".
class CBkJpgSkin : public CBkPngSkin {
public:
    CBkJpgSkin() { imageType_ = "jpg"; }
    const char* GetClassName() const override { return "jpg"; }
    int SetAttribute(std::string_view name, std::string_view value) override;
};

// A picture from a file beside the program (else from "src"), with an alpha that the file
// "data/skin/skincfg.ini" may set per key.
class CBkNormalSkin : public CBkPngSkin {
public:
    explicit CBkNormalSkin(const char* kind);
    const char* GetClassName() const override { return kind_; }
    int SetAttribute(std::string_view name, std::string_view value) override;

protected:
    BkImage LoadBaseImage() override;
    int OwnAlpha() const override { return alpha_; }

private:
    const char* kind_;
    std::string file_;
    std::string alphaKey_;
    int alpha_ = 255;
};

// A bitmap list ("imglst") and the kinds built on its attributes.
class CBkImageSkin : public CBkSkinBase {
public:
    const char* GetClassName() const override { return "imglst"; }
    int SetAttribute(std::string_view name, std::string_view value) override;
    Size GetStateSize() override;
    bool HasSingleState() const override { return subWidth_ == 0; }
    bool EnsureLoaded() override;

protected:
    void Paint(cairo_t* cr, const Rect& rect, int state, int alpha) override;
    Rect StatePicture(int state) const;

    BkImage image_;
    int src_ = 0;
    int mode_ = 0; // 0 opaque, 1 colour key, 2 the image's own alpha
    Colour maskColour_ = kColourUnset;
    int subWidth_ = 0;
    int stretchX_ = 0;
    int stretchY_ = 0;

private:
    bool triedLoading_ = false;
};

// A frame cut from a bitmap: corners copied, edges stretched from the row or column next to the
// corner, the inside filled with a colour.
class CBkSkinImgFrame : public CBkImageSkin {
public:
    const char* GetClassName() const override { return "imgframe"; }
    int SetAttribute(std::string_view name, std::string_view value) override;

    enum Part { kTop = 0x1, kMiddle = 0x2, kBottom = 0x4, kLeft = 0x8, kRight = 0x20 };

protected:
    void Paint(cairo_t* cr, const Rect& rect, int state, int alpha) override;

private:
    Colour fill_ = kColourUnset;
    int cornerWidth_ = 0;
    int cornerHeight_ = 0;
    int parts_ = 0x2F;
};

// A horizontally extended bitmap: left cap, stretched middle, right cap.
class CBkSkinImgHorzExtend : public CBkImageSkin {
public:
    const char* GetClassName() const override { return "imghorzex"; }
    int SetAttribute(std::string_view name, std::string_view value) override;

protected:
    void Paint(cairo_t* cr, const Rect& rect, int state, int alpha) override;

private:
    int capWidth_ = 0;
};

// A drawn button: background, vertical gradient per state, optional border.
class CBkSkinButton : public CBkSkinBase {
public:
    const char* GetClassName() const override { return "button"; }
    int SetAttribute(std::string_view name, std::string_view value) override;

protected:
    void Paint(cairo_t* cr, const Rect& rect, int state, int alpha) override;

private:
    Colour bg_ = kColourUnset;
    Colour border_ = kColourUnset;
    Colour up_ = kColourUnset, upHover_ = kColourUnset, upPush_ = kColourUnset;
    Colour down_ = kColourUnset, downHover_ = kColourUnset, downPush_ = kColourUnset;
    int useBorder_ = 0;
};

// A two-colour gradient, horizontal or vertical, optionally limited to a band.
class CBkSkinGradation : public CBkSkinBase {
public:
    const char* GetClassName() const override { return "gradation"; }
    int SetAttribute(std::string_view name, std::string_view value) override;

protected:
    void Paint(cairo_t* cr, const Rect& rect, int state, int alpha) override;

private:
    Colour from_ = kColourUnset;
    Colour to_ = kColourUnset;
    int size_ = 0;
    bool vertical_ = false;
};

// Paints a colour (with alpha 0..255) over a rectangle; unset colours paint nothing.
void FillRect(cairo_t* cr, const Rect& rect, Colour colour, int alpha = 255);

} // namespace ui
