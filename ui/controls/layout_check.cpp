/*
 * Walks a laid-out view tree and collects the clickable views that reach outside their parent's
 * rectangle. CheckView and CheckChildren call each other, passing down the rectangle that the next
 * level must fit, and append to one shared result. Results hold plain pointers to views, so they
 * are valid only while the tree lives.
 */
#include "ui/controls/layout_check.h"

#include "ui/controls/list_wnd.h"
#include "ui/views/bk_dialog.h"
#include "ui/views/view_input.h"

namespace ui {
namespace {

bool TakesClicks(const CBkWindow& view) {
    if (!view.GetHref().empty() || IsClickableKind(view.GetElementName()))
        return true;
    // A container drawn as one view (a dialog button) takes the clicks of its whole rectangle.
    const auto* container = dynamic_cast<const CBkDialog*>(&view);
    // A container without an id is not counted, even if it is drawn as one view.
    return container && container->OnlyDrawChild() && view.GetId() != 0;
}

bool Inside(const Rect& inner, const Rect& outer) {
    // Shared edges count as inside: 0,0,50,20 fits in 0,0,50,40.
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

void CheckChildren(const CBkDialog& container, const Rect& area,
                   std::vector<MisplacedClickable>& found);

void CheckView(const CBkWindow& view, const Rect& area, std::vector<MisplacedClickable>& found) {
    const Rect& rect = view.GetRect();
    if (TakesClicks(view) && !rect.IsEmpty() && !Inside(rect, area))
        found.push_back({&view, rect, area});
    // A list's rows scroll and are hit as a whole; what they hold is placed row-local.
    if (const auto* list = dynamic_cast<const CBkListWnd*>(&view)) {
        for (int i = 0; i < list->GetItemCount(); ++i) {
            const CBkListItem* row = list->GetItem(i);
            // A row of 300 by 24 gives its children the area 0,0,300,24, wherever the list has
            // placed it. The rows themselves are not tested.
            CheckChildren(*row, {0, 0, row->GetRect().Width(), row->GetRect().Height()}, found);
        }
        return;
    }
    // Children are held against this view's own rectangle, so those that fit inside a misplaced
    // container are not reported again.
    if (const auto* container = dynamic_cast<const CBkDialog*>(&view))
        CheckChildren(*container, rect, found);
}

void CheckChildren(const CBkDialog& container, const Rect& area,
                   std::vector<MisplacedClickable>& found) {
    for (const auto& child : container.Children())
        CheckView(*child, area, found);
}

std::string RectText(const Rect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

} // namespace

std::vector<MisplacedClickable> FindClickablesOutsideParent(const CBkDialog& root) {
    std::vector<MisplacedClickable> found;
    // Starts with the children, as the root has no parent to fit into.
    CheckChildren(root, root.GetRect(), found);
    return found;
}

std::string DescribeMisplaced(const MisplacedClickable& misplaced) {
    const CBkWindow& view = *misplaced.view;
    std::string text = view.GetElementName();
    if (view.GetId() != 0)
        text += " " + std::to_string(view.GetId());
    return text + " at " + RectText(misplaced.rect) + " lies outside its parent " +
           RectText(misplaced.parent);
}

} // namespace ui
