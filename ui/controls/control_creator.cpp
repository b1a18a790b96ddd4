/*
 * Turns an element name from the markup into a new view object by looking it up in three constant
 * tables. CreateChildView tries the built-in table first and then hands the name to the creator it
 * was given; KControlCreator searches the program's table and then its own framework creator. The
 * first match wins, and a name that no stage knows comes back as null. The caller owns the view it
 * gets.
 */
#include "ui/controls/control_creator.h"

#include "ui/controls/check_box.h"
#include "ui/controls/dialog_button.h"
#include "ui/controls/expend_img.h"
#include "ui/controls/image_wnd.h"
#include "ui/controls/list_wnd.h"
#include "ui/controls/loading_ctrl.h"
#include "ui/controls/other_kinds.h"
#include "ui/controls/progress.h"
#include "ui/controls/rich_text.h"
#include "ui/controls/text_views.h"
#include "ui/views/linear_layout.h"

namespace ui {

namespace {

using Make = std::unique_ptr<CBkWindow> (*)();

// One plain function per view class, so that its address fits the Make pointer and the tables can
// be built at compile time. The class needs a default constructor.
template <class View> std::unique_ptr<CBkWindow> MakeView() {
    return std::make_unique<View>();
}

// The name is only a view of the text, so it must point at storage that lasts, as the string
// literals in the tables do.
struct Kind {
    std::string_view name;
    Make make;
};

// Compares whole names, case included: "dlgbtnEx2" is found but "dlgbtnex2" is not. If a name
// stood twice in a table, the later entry would never be reached.
std::unique_ptr<CBkWindow> FromTable(std::span<const Kind> kinds, std::string_view name) {
    for (const Kind& kind : kinds) {
        if (kind.name == name)
            return kind.make();
    }
    return nullptr;
}

// In the order they are tried.
constexpr Kind kBuiltin[] = {
    {"dlg", MakeView<CBkDialog>},
    {"text", MakeView<CBkStatic>},
    {"button", MakeView<CBkButton>},
    {"img", MakeView<CBkImageWnd>},
    {"imgbg", MakeView<CBkImageBg>},
    {"scrollimg", MakeView<CBkImageScroll>},
    {"progress", MakeView<CBkProgress>},
    {"progressex", MakeView<CBkProgressEx>},
    {"imgbtn", MakeView<CBkImageBtnWnd>},
    {"skinbtn", MakeView<CBkSkinBtnWnd>},
    {"realwnd", MakeView<CBkRealWnd>},
    {"realwnd2", MakeView<CBkRealWnd2>},
    {"hr", MakeView<CBkLine>},
    {"check", MakeView<CBkCheckBox>},
    {"icon", MakeView<CBkIconWnd>},
    {"tabctrl", MakeView<CBkTabCtrl>},
    {"radio", MakeView<CBkRadioBox>},
    {"customradio", MakeView<CBkSelfDefineRadioBox>},
    {"richtext", MakeView<CBkRichText>},
    {"link", MakeView<CBkLink>},
    {"memimage", MakeView<CBkMemoryImage>},
    {"storageimage", MakeView<CBkStorageImage>},
    {"storageimageex", MakeView<CBkStorageImageEx>},
    {"imgbtnsized", MakeView<CBkImgbtnsized>},
    {"imggray", MakeView<CBkImgGray>},
    {"imgex", MakeView<CBkImageEx>},
    {"imgrotale", MakeView<CBkImageRotale>},
    {"slider", MakeView<BkSlider>},
    {"dlgbtn", MakeView<CBkDialogButton>},
    {"hicon", MakeView<CBkHIcon>},
};

// Reached only after the built-in table has missed when creation goes through CreateChildView, so
// an entry here can't replace a built-in kind of the same name.
constexpr Kind kFramework[] = {
    {"listwnd", MakeView<CBkListWnd>},
    {"listitem", MakeView<CBkListItem>},
    {"rundrect", MakeView<CBkRoundRect>},
    {"rundrectpath", MakeView<CBkRoundRectPath>},
    {"expendimg", MakeView<CBkExpendImg>},
    {"realwndex", MakeView<CBkRealWndEx>},
    {"shadowtext", MakeView<CBKShadowText>},
    {"richtextex", MakeView<CBkRichTextEx>},
    {"imgex2", MakeView<CBkImageEx2>},
    {"hrex", MakeView<CBkLineEx>},
    {"listscrollbar", MakeView<CBkWindowScollBar>},
    {"dlgbtnEx2", MakeView<CBkDlgBtnEx2>},
    {"richtext2", MakeView<CBkRichText2Wnd>},
    {"lineviewex", MakeView<CBkLineViewEx>},
    {"drawableview", MakeView<BkDrawableView>},
    {"ownereventdlg", MakeView<CBkOwnerEventDlg>},
    {"syncstatusbtn", MakeView<CBkSyncStatusDlgBtn>},
    {"sliderviewex", MakeView<CBkSliderViewEx>},
    {"linearlayout", MakeView<BkWin::BkLinearLayout>},
    {"lineargradient", MakeView<LinearGradientCtrl>},
};

// KControlCreator searches these before the framework's kinds, so a name added here takes
// precedence over the same name in kFramework.
constexpr Kind kProgram[] = {
    {"loadingctrl", MakeView<LoadingCtrl>},
    {"imagedlg", MakeView<KBkImageDlg>},
    {"scaledlg", MakeView<CBKScaleWndDlg>},
};

} // namespace

std::unique_ptr<CBkWindow> CreateBuiltinView(std::string_view name) {
    return FromTable(kBuiltin, name);
}

// For "linearlayout" with a KControlCreator, the built-in table and kProgram both miss and
// kFramework makes the view. Without a creator only the built-in kinds are available.
std::unique_ptr<CBkWindow> CreateChildView(std::string_view name, IBkControlCreator* creator) {
    if (auto view = CreateBuiltinView(name))
        return view;
    return creator ? creator->CreateView(name) : nullptr;
}

std::unique_ptr<CBkWindow> CBkControlCreator::CreateView(std::string_view name) {
    if (auto view = FromTable(kFramework, name))
        return view;
    // The next creator is not owned and must live as long as this one may be asked. It must not
    // lead back here, or an unknown name would recurse without end.
    return next_ ? next_->CreateView(name) : nullptr;
}

std::unique_ptr<CBkWindow> KControlCreator::CreateView(std::string_view name) {
    if (auto view = FromTable(kProgram, name))
        return view;
    // Nothing in this class sets a next creator on framework_, so a name missing from both tables
    // ends here as null.
    return framework_.CreateView(name);
}

} // namespace ui
