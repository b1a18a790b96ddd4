#pragma once
// CBkDialogViewImplEx: the dialog host every window class of the program builds on. It owns one
// native top-level window, loads a layout into its three sections, paints the views into an ARGB
// back buffer (only the dirty part) and presents it, turns mouse input into view states and into
// WM_NOTIFY records for the window class, and runs a modal loop when asked.
//
// A window class derives from the host and handles what the host leaves to it (notably the
// WM_NOTIFY records, dispatched on code and item id) in ProcessWindowMessage.

#include "platform/native_window.h"
#include "ui/controls/layout_tree.h"

#include <cairo.h>

#include <memory>
#include <string>
#include <string_view>

namespace ui {

// The lParam of every WM_NOTIFY the host sends its window; wParam is -1 unless stated.
struct BkNotifyRecord {
    platform::WindowHandle hwndFrom = 0;
    std::intptr_t idFrom = -1;
    int code = 0;
    int itemId = 0;        // the view's "id" (1 / 2 for IDOK / IDCANCEL)
    std::string itemClass; // the view's element name, where the code gives it
    ViewNotification view; // the whole record as the view sent it (list codes, rectangles)
};

constexpr std::uint32_t kIdOk = 1;
constexpr std::uint32_t kIdCancel = 2;
constexpr int kDefaultLayoutId = 102;
constexpr std::uint32_t kWmInitDialog = 0x0110;

class CBkDialogViewImplEx : public platform::IMessageTarget, public IViewHost {
public:
    explicit CBkDialogViewImplEx(int layoutId = kDefaultLayoutId);
    virtual ~CBkDialogViewImplEx();
    CBkDialogViewImplEx(const CBkDialogViewImplEx&) = delete;
    CBkDialogViewImplEx& operator=(const CBkDialogViewImplEx&) = delete;

    // Loads the layout from a document instead of the layout id; false (with the position of the
    // fault) when it does not parse.
    bool LoadLayoutXml(std::string_view xml, XmlError* error = nullptr);
    // Tests and tools make headless windows; the program lets the platform choose.
    void SetBackend(platform::WindowBackend backend) { backend_ = backend; }
    void SetClassName(std::wstring name) { className_ = std::move(name); }

    // Modeless window; 0 when the layout is missing or broken or the window cannot be made.
    platform::WindowHandle Create(platform::NativeWindow* owner = nullptr);
    // Runs the window modally: the owner is disabled until EndDialog. 0 when Create failed.
    int DoModal(platform::NativeWindow* owner = nullptr);
    void EndDialog(int result);
    void DestroyWindow();

    platform::WindowHandle Handle() const { return window_ ? window_->Handle() : 0; }
    // True while one of the window's messages is being handled, nested loops run from the handler
    // included (a modal child, a menu): the object must not be freed then.
    bool IsHandlingMessage() const { return handling_ > 0; }
    platform::NativeWindow* Window() const { return window_.get(); }
    LayoutTree& Tree() { return tree_; }

    // Header first, then body, then footer.
    CBkWindow* GetViewById(int id) const { return tree_.FindViewById(id); }
    bool SetViewText(int id, std::wstring text);
    bool SetViewAttribute(int id, std::string_view name, std::string_view value);
    bool ShowView(int id, bool show);
    void RedrawView(const CBkWindow& view);
    void Relayout();

    // platform::IMessageTarget
    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam lParam,
                       platform::LResult& result) override;
    // IViewHost
    void OnViewNotify(const ViewNotification& notification) override;
    void OnTooltipText(const std::wstring& text) override;

protected:
    // Everything the host does not consume reaches the window class here.
    virtual bool ProcessWindowMessage(std::uint32_t /*message*/, platform::WParam /*wParam*/,
                                      platform::LParam /*lParam*/, platform::LResult& /*result*/) {
        return false;
    }
    // A close the user asked for: WM_CLOSE or the system menu's close, while the window takes
    // input. A window disabled by a modal child refuses both: the child's run is still inside a
    // handler of this window.
    bool IsUserCloseRequest(std::uint32_t message, platform::WParam wParam) const;
    // Around the first layout of a new window.
    virtual void OnInitDialogBegin() {}
    virtual void OnInitDialogEnd() {}
    // Draws after the sections, before presenting (client coordinates).
    virtual void OnCustomPaint(cairo_t* /*cr*/, const Rect& /*client*/) {}
    // Centres on the owner when it is shown and not minimised, else on the work area.
    virtual void CenterWindow(platform::NativeWindow* owner);

private:
    bool EnsureLayout();
    void SendNotify(BkNotifyRecord record);
    void InvalidateClient(const Rect& rect);
    void OnSize();
    void Paint();
    void MouseMove(Point p);
    void LButtonDown(Point p);

    int layoutId_;
    platform::WindowBackend backend_ = platform::WindowBackend::Automatic;
    std::wstring className_ = L"PelorinDialog";
    LayoutTree tree_{this};
    std::unique_ptr<platform::NativeWindow> window_;
    cairo_surface_t* buffer_ = nullptr;
    bool initialised_ = false;
    bool fullRedraw_ = true;
    bool endModal_ = false;
    int modalResult_ = 0;
    int handling_ = 0;
};

} // namespace ui
