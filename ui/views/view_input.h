#pragma once
// Turns mouse input over a window's view trees into view states and notifications, the way every
// dialog host routes it: hover and pressed bits, capture while the left button is down, codes 1,
// 3, 4, 7, 8, 9 and 13. The host feeds it positions in client coordinates and acts on what it
// answers (starting a window drag, opening a link).

#include "ui/views/bk_dialog.h"
#include "ui/views/link_opener.h"

#include <functional>
#include <string>
#include <vector>

namespace ui {

// Element names the host never starts a window drag on.
bool IsClickableKind(std::string_view elementName);

// The pointer left: the hovered view loses its hover look and the captured one its pressed look.
// Answers the view the leave is reported for (the captured one when there is one), or null.
CBkWindow* LeaveViews(CBkWindow* hover, CBkWindow* captured);

class ViewInputRouter {
public:
    // `sections` are hit-tested in order (header, body, footer); the first is the header.
    ViewInputRouter(IViewHost& host, std::vector<CBkDialog*> sections);

    // What a left button press asks of the host.
    enum class Press { Nothing, View, StartDrag };

    void MouseMove(Point p);
    Press LButtonDown(Point p);
    void LButtonUp(Point p);
    void LButtonDblClk(Point p);
    void RButtonDown(Point p);
    void RButtonUp(Point p);
    void MouseWheel(Point p, int delta);
    void MouseLeave();
    // Forget the views (a new layout was loaded).
    void Reset();

    ViewHandle HoverView() const { return hover_; }
    ViewHandle CapturedView() const { return captured_; }
    // Opens a clicked view's href; by default in the browser, web addresses only.
    std::function<void(const std::wstring&)> openLink = [](const std::wstring& href) {
        OpenViewLink(href);
    };

private:
    ViewHandle HitAll(Point p) const;
    void Leave(CBkWindow* view);
    void Send(int code, const CBkWindow* view, bool withClass = false) const;
    // A view's own "notify" bits: 0x1 every move (sub-code 3), 0x2 leaving (sub-code 4).
    void SendOwn(const CBkWindow& view, int bit, int subCode) const;

    IViewHost& host_;
    std::vector<CBkDialog*> sections_;
    ViewHandle hover_ = 0;
    ViewHandle captured_ = 0;
    ViewHandle rightPressed_ = 0;
    bool buttonDown_ = false;
};

} // namespace ui
