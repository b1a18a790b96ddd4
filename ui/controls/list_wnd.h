#pragma once
// The list window: a scrolling container of uniform rows appended at run time from XML, with a thin
// scroll bar. Rows live in list-local coordinates and their children in row-local coordinates, so
// scrolling moves rows without touching their children, and painting costs the visible rows only.

#include "ui/controls/scroll_math.h"
#include "ui/views/bk_dialog.h"
#include "ui/views/link_opener.h"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace ui {

class CBkListWnd;

namespace list_code {
// Sub-codes of list notifications (code 14): rows, the scroll bar, children inside a row.
constexpr int kRowHover = 21, kRowDown = 22, kRowClick = 23, kRowRDown = 24, kRowRUp = 25,
              kRowLeave = 26, kRowDblClk = 27;
constexpr int kBarClick = 1, kBarDown = 2, kBarRUp = 3, kBarRDown = 4, kBarHover = 5, kBarLeave = 6,
              kBarDblClk = 7;
constexpr int kChildMove = 101, kChildDown = 102, kChildClick = 103, kChildRDown = 104,
              kChildRUp = 105, kChildLeave = 106, kChildDblClk = 107;
} // namespace list_code

class CBkWindowScollBar : public CBkWindow {
public:
    const char* GetElementName() const override { return "listscrollbar"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;

    Size Measure(Size available) override;
    ViewHandle HitTest(Point point, bool onlyEnabled) override;
    void Paint(cairo_t* cr) override;
    void DrawBackground(cairo_t*) override {}
    bool RepaintsOnStateChange() const override { return true; }

    void OnLButtonDown(Point p) override;
    void OnMouseMove(Point p) override;
    void OnLButtonUp(Point) override { dragMode_ = 0; }
    void OnMouseLeave() override { dragMode_ = 0; }

    void SetHorizontal(bool horizontal) { horizontal_ = horizontal; }
    bool IsHorizontal() const { return horizontal_; }
    void SetPermanentHide(bool hide) { permanentHide_ = hide ? 1 : 0; }
    bool IsPermanentlyHidden() const { return permanentHide_ != 0; }
    bool IsShown() const { return !permanentHide_ && !(GetState() & view_state::kHidden); }
    // Places the bar (list-local); the track is 2 pixels wider on both sides across the axis.
    void SetBarRect(const Rect& rect);
    void SetRange(int visible, int total);
    int SetPosition(int position);
    const ScrollModel& Model() const { return model_; }
    Rect TrackRect() const;
    Rect ThumbRect() const;

    // Told of every position change the bar makes itself (thumb drag, track press).
    std::function<void(int delta)> onScrolled;

    int barWidth = 11;
    int barHeight = 11;
    std::uint32_t colourBar = 0x32000000;
    std::uint32_t colourBarHover = 0x64000000;
    std::uint32_t colourBarBorder = 0;
    int rectangleBar = 0;

private:
    void MoveThumbBy(int d);
    int Along(Point p) const { return horizontal_ ? p.x : p.y; }

    bool horizontal_ = false;
    int permanentHide_ = 0;
    ScrollModel model_;
    int dragMode_ = 0; // 0 none, 1 dragging the thumb, 2 pressed on the track
    Point last_;
};

class CBkListItem : public CBkDialog {
public:
    const char* GetElementName() const override { return "listitem"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    Size Measure(Size available) override;
    void OnWindowPosChanged(Point origin, Size available, bool direct) override;
    Rect ChildSpan() const override;
    void OnChildLayoutRequest(CBkWindow& child) override;

    bool IsViewVisible() const { return viewVisible_ != 0; }
    void SetViewVisible(bool visible) { viewVisible_ = visible ? 1 : 0; }
    // Paints the row at its place; `region` is list-local.
    void PaintRow(cairo_t* cr, const Rect& region);

    // Mouse, in list-local positions.
    void OnMouseMove(Point p) override;
    void OnLButtonDown(Point p) override;
    void OnLButtonUp(Point p) override;
    void OnLButtonDblClk(Point p) override;
    void OnRButtonDown(Point p) override;
    void OnRButtonUp(Point p) override;
    void OnMouseLeave() override;
    // Drops hover and pressed states of the children (drag-to-scroll took over).
    void ReleaseChildStates();

    // Opens a clicked child's href; by default in the browser, web addresses only.
    std::function<void(const std::wstring&)> openLink = [](const std::wstring& href) {
        OpenViewLink(href);
    };

private:
    friend class CBkListWnd;
    CBkWindow* ChildAt(Point rowLocal) const;
    void SendChild(int subCode, const CBkWindow* child) const;
    Point Local(Point p) const { return {p.x - rect_.left, p.y - rect_.top}; }
    void LeaveChild(CBkWindow* child);

    int width_ = 0;
    int height_ = 0;
    int viewVisible_ = 0;
    bool needsLayout_ = true;
    ViewHandle hover_ = 0;
    ViewHandle captured_ = 0;
    ViewHandle rightPressed_ = 0;
    CBkListWnd* list_ = nullptr;
};

class CBkListWnd : public CBkDialog {
public:
    CBkListWnd();
    ~CBkListWnd() override;
    const char* GetElementName() const override { return "listwnd"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    void LoadChildren(const TiXmlElement* firstElement) override;
    void OnAttributesFinished() override;
    void SetHostWindow(IViewHost* host) override;

    // Appends a row from XML text; its index, or -1 when the text gives no row.
    int AppendItem(std::string_view xmlText);
    CBkListItem* GetItem(int index) const;
    int GetItemCount() const { return static_cast<int>(rows_.size()); }
    int GetItemIndex(const CBkWindow* row) const;
    void SetScrollPosition(int position, bool relayout);
    void EnsureVisible(int index);
    void ScrollBy(int delta);
    bool ReorderItems(const std::vector<int>& indexes);
    int ScrollPosition() const { return bar_ ? bar_->Model().position : 0; }
    CBkWindowScollBar* ScrollBar() const { return bar_.get(); }
    int FirstVisible() const { return firstVisible_; }
    int LastVisible() const { return lastVisible_; }

    void OnWindowPosChanged(Point origin, Size available, bool direct) override;
    void PlaceChildren() override { Relayout(); }
    void OnChildLayoutRequest(CBkWindow&) override { Relayout(); }
    void Relayout();

    ViewHandle HitTest(Point point, bool onlyEnabled) override;
    void PaintInRegion(cairo_t* cr, const Rect& region) override;
    CBkWindow* FindChildByIdInRows(int id) const;

    // Mouse, in host positions.
    void OnMouseMove(Point p) override;
    void OnLButtonDown(Point p) override;
    void OnLButtonUp(Point p) override;
    void OnLButtonDblClk(Point p) override;
    void OnRButtonDown(Point p) override;
    void OnRButtonUp(Point p) override;
    void OnMouseLeave() override;
    void OnMouseWheel(Point p, int delta) override;

    // A row's record goes out through the list to the host.
    void SendRowLevel(ViewNotification n) const;

private:
    class MessageSink;
    void LayoutRows();
    void OnBarScrolled(int delta);
    CBkWindow* ViewAt(Point local) const;
    void SendListLevel(int rowSub, int barSub, const CBkWindow* view) const;
    Point Local(Point p) const { return {p.x - rect_.left, p.y - rect_.top}; }
    void Leave(CBkWindow* view);

    std::string scrollClass_ = "listscrollbar";
    int externLine_ = 1;
    int showScrollBar_ = 1;
    int scrollByWheel_ = 1;
    int scrollByDrag_ = 0;
    int wheelMove_ = 0;
    int layout_ = 0;
    int posChildWhileHide_ = 1;

    std::unique_ptr<MessageSink> sink_;
    std::unique_ptr<CBkWindowScollBar> bar_;
    std::vector<std::unique_ptr<CBkListItem>> rows_;
    Rect content_;
    int totalExtent_ = 0;
    int firstVisible_ = -1;
    int lastVisible_ = -1;
    ViewHandle hover_ = 0;
    ViewHandle captured_ = 0;
    ViewHandle rightPressed_ = 0;
    bool dragArmed_ = false;
    bool dragMoved_ = false;
    Point dragLast_;

    friend class CBkListItem;
    friend struct ListAttributes;
};

} // namespace ui
