#pragma once
// The text kinds: `text`, `link` and `button` share one drawing (the class background and the
// inner text); they differ in cursor and colours, which come from their classes, and `button`
// always repaints on hover and press.

#include "ui/views/bk_window.h"

namespace ui {

class CBkStatic : public CBkWindow {
public:
    const char* GetElementName() const override { return "text"; }
};

class CBkLink : public CBkWindow {
public:
    const char* GetElementName() const override { return "link"; }
};

class CBkButton : public CBkWindow {
public:
    const char* GetElementName() const override { return "button"; }
    bool RepaintsOnStateChange() const override { return true; }
};

} // namespace ui
