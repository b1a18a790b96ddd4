#pragma once
// Picture views: `img` draws one state picture of a skin, `imgbtn` picks the picture by its state
// (and by its group's checked member), `imagedlg` shows a picture fetched by the image loader.

#include "platform/message_queue.h"
#include "ui/controls/remote_image.h"
#include "ui/paint/image.h"
#include "ui/views/bk_window.h"

#include <string>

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

// An `img` whose picture comes from the image loader: a remote (or local) source asked for at the
// view's wanted size at the first paint, and a local stand-by picture shown until it arrives.
// The loader is found through the view context the owning window sets before the first paint.
class KBkImageDlg : public CBkImageWnd, public IImageLoader::IResultListener {
public:
    static constexpr int kDefaultSide = 85;
    static constexpr unsigned kRetryDelayMs = 2000;

    KBkImageDlg() = default;
    ~KBkImageDlg() override;
    KBkImageDlg(const KBkImageDlg&) = delete;
    KBkImageDlg& operator=(const KBkImageDlg&) = delete;

    const char* GetElementName() const override { return "imagedlg"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    // The wanted size, unless "use_pos_size" asks for the pos rules.
    Size Measure(Size available) override;
    void Paint(cairo_t* cr) override;

    // Ignored when empty; a new source is asked for at the next paint.
    void SetImageUrl(const std::wstring& url);
    // The stand-by picture file; ignored when empty.
    void SetLocalImage(const std::wstring& path);
    void SetViewContext(IUiViewContext* context) { context_ = context; }

    // IImageLoader::IResultListener
    void OnResult(LoadedImage* image) override;

    const std::wstring& ImageUrl() const { return imageUrl_; }
    Size WantedSize() const { return {width_, height_}; }
    int AlphaIcon() const { return alphaIcon_; }
    int UseCache() const { return useCache_; }
    // The remote picture shown, null until one arrived.
    const LoadedImage* CurrentImage() const { return current_; }
    // The stand-by picture as decoded at the wanted size (after a paint), null when none.
    const BkImage& LocalBitmap() const { return localBitmap_; }
    bool RetryPending() const { return retryTimer_ != 0; }

private:
    friend struct ImageDlgAttributes;

    void RequestIfDirty();
    void ReleaseCurrent();
    void CancelRetry();
    void CancelAtLoader();
    static void OnRetryTimer(platform::WindowHandle, std::uint32_t, platform::TimerId id,
                             std::uint32_t);

    std::wstring imageUrl_;
    int width_ = kDefaultSide;
    int height_ = kDefaultSide;
    bool dirty_ = true;
    int alphaIcon_ = 255;
    bool registered_ = false;
    int retries_ = 0;
    bool repeating_ = false; // the next request is the repeat after a failure
    int maskParam_ = 0;      // taken from layouts, no effect
    int useCache_ = 1;
    LoadedImage* current_ = nullptr; // one reference held
    IUiViewContext* context_ = nullptr;
    platform::TimerId retryTimer_ = 0;
    BkImage localBitmap_;
    bool localTried_ = false; // a broken stand-by file is not decoded again at every paint
    std::wstring localPath_;
};

} // namespace ui
