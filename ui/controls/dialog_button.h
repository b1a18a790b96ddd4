#pragma once
// Containers that act as one view: `dlgbtn` takes every click inside itself (its texts and
// pictures are only drawn), `dlgbtnEx2` also paints its class skin by state index, and `scaledlg`
// keeps its shrinking attributes but behaves as a `dlg`.

#include "ui/views/bk_dialog.h"

namespace ui {

class CBkDialogButton : public CBkDialog {
public:
    const char* GetElementName() const override { return "dlgbtn"; }
    void OnAttributesFinished() override { SetOnlyDrawChild(1); }
    bool RepaintsOnStateChange() const override { return true; }
};

class CBkDlgBtnEx2 : public CBkDialogButton {
public:
    const char* GetElementName() const override { return "dlgbtnEx2"; }
    void DrawBackground(cairo_t* cr) override;
};

class CBkOwnerEventDlg : public CBkDialog {
public:
    const char* GetElementName() const override { return "ownereventdlg"; }
};

class CBkSyncStatusDlgBtn : public CBkDialogButton {
public:
    const char* GetElementName() const override { return "syncstatusbtn"; }
};

class CBKScaleWndDlg : public CBkDialog {
public:
    const char* GetElementName() const override { return "scaledlg"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;

    int scale = 0;
    int gdi = 0;
    int alpha = 255;
};

} // namespace ui
