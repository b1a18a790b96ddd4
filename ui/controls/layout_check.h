#pragma once
// Checks of a laid-out view tree that catch layout mistakes a person would only find by clicking.

#include "ui/geometry/geometry.h"

#include <string>
#include <vector>

namespace ui {

class CBkDialog;
class CBkWindow;

// A view that takes clicks (a button kind, a link, a view with an href) whose rectangle is not
// wholly inside its parent's: hit testing asks the parent first, so the part outside never takes
// a click. Rectangles are in the coordinates the parent places its children in (row-local inside
// a list row).
struct MisplacedClickable {
    const CBkWindow* view = nullptr;
    Rect rect;
    Rect parent;
};

// Every such view under `root`, hidden ones too (they are shown later), rows of lists included.
// Views without room (an empty rectangle) are left out: they take no click anywhere.
std::vector<MisplacedClickable> FindClickablesOutsideParent(const CBkDialog& root);

// "dlgbtn 1014 at 394,58,474,76 lies outside its parent 0,16,494,79"
std::string DescribeMisplaced(const MisplacedClickable& misplaced);

} // namespace ui
