#pragma once
// Picture views: `img` draws one state picture of a skin, `imgbtn` picks the picture by its state
// (and by its group's checked member), `imagedlg` shows a picture fetched by the image loader.

#include "ui/paint/image.h"
#include "ui/views/bk_window.h"

#include <functional>

namespace ui {

class CBkSkinBase;

class CBkImageWnd : public CBkWindow {
public:
    const char* GetElementName() const override { return "img"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    // The skin's state size (scaled) unless "use_pos_size" asks for the pos rules.
    Size Measure(Size available) override;
    void Paint(cairo_t* cr) override;

    CBkSkinBase* Skin() const;

    std::string skin;
    std::string ico;
    int icoTop = 0;
    std::string caption; // UTF-8
    int captionTop = 0;
    std::string mask;
    int sub = 0;
    int clipType = 0;
    int clipParam = 0;
    int alpha = -1; // percent; negative: opaque
    int usePosSize = 0;

protected:
    // The picture of `state`, clipped and faded as the attributes ask.
    void DrawSkin(cairo_t* cr, int state);
};

class CBkImageBtnWnd : public CBkImageWnd {
public:
    const char* GetElementName() const override { return "imgbtn"; }
    void Paint(cairo_t* cr) override;
    bool RepaintsOnStateChange() const override { return true; }
    void OnLButtonUp(Point p) override;
    // The state picture drawn now (disabled 3, pressed 2, hover 1, else 0; group rules apply).
    int CurrentSkinState() const;
};

// An `img` whose picture is downloaded. The image loader attaches itself through `loader`; until a
// picture arrives the skin (if any) is drawn.
class KBkImageDlg : public CBkImageWnd {
public:
    const char* GetElementName() const override { return "imagedlg"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    void Paint(cairo_t* cr) override;

    // Called when "imagesrc" is set: the loader fetches the picture and calls SetImage later.
    static std::function<void(KBkImageDlg& view, const std::string& source, bool useCache)>&
    Loader();
    void SetImage(BkImage image);
    const BkImage& Image() const { return image_; }

    std::string imageSource;
    int size = 0;
    int useCache = 1;
    int alphaIcon = 0;
    std::string maskParam;

private:
    BkImage image_;
};

} // namespace ui
