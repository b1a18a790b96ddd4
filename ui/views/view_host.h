#pragma once
// What a view needs from whatever shows it: a place to send notifications (clicks, hover, list
// events) and repaint requests. The dialog host implements it; a list implements it for its rows so
// their coordinates can be translated on the way up.

#include "ui/geometry/geometry.h"

#include <cstdint>
#include <string>

namespace ui {

using ViewHandle = std::uint32_t;

namespace notify_code {
constexpr int kClick = 1;
constexpr int kMouseMove = 3;
constexpr int kMouseLeave = 4;
constexpr int kViewNotify = 6; // a view's own "notify" bits: sub-code 3 move, 4 leave
constexpr int kLButtonDown = 7;
constexpr int kDoubleClick = 8;
constexpr int kRButtonDown = 9;
constexpr int kRButtonUp = 13;
constexpr int kList = 14;
constexpr int kValueChanged = 15; // a slider moved; `value` carries where to
constexpr int kRepaint = 1000;    // `rect` carries the area to repaint
} // namespace notify_code

// One notification record. Fields beyond code / id / class are filled where the code uses them.
struct ViewNotification {
    int code = 0;
    int id = 0;             // the view's "id" (list records: the row's or the bar's id)
    std::string className;  // element name of that view
    ViewHandle handle = 0;  // repaint requests: the view asking
    Rect rect;              // repaint requests: the rectangle, in the receiver's coordinates
    int subCode = 0;        // codes 6 and 14
    int listId = 0;         // code 14
    int rowIndex = -1;      // code 14: the row (-1 for the scroll bar)
    std::string listClass;  // code 14
    int childId = 0;        // code 14, row-level records
    std::string childClass; // code 14, row-level records
    int checked = 0;        // code 14, row-level: the child is a checked `check`
    int uniqueId = 0;       // code 14, row-level: the `check` child's "unique_id"
    bool rowLevel = false;  // code 14: sent by a row about one of its children
    int value = 0;          // code 15: the new value
};

class IViewHost {
public:
    virtual void OnViewNotify(const ViewNotification& notification) = 0;
    // A private tooltip update (a list or row tells the host the text under the mouse).
    virtual void OnTooltipText(const std::wstring& /*text*/) {}

protected:
    ~IViewHost() = default;
};

} // namespace ui
