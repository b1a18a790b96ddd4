/*
 * Draws a container that acts as a button with the skin picture of its present state, and lets a
 * scaling dialog keep three decimal attributes as plain integers. Whatever these overrides cannot
 * settle, such as a skin that is not found or an attribute not in the table, goes on to the base
 * class.
 */
#include "ui/controls/dialog_button.h"

#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/views/attribute_table.h"

namespace ui {

void CBkDlgBtnEx2::DrawBackground(cairo_t* cr) {
    const BkStyle& style = GetStyle();
    CBkSkinBase* skin = style.skin.empty() ? nullptr : BkSkinPool::Instance().FindSkin(style.skin);
    if (!skin) {
        CBkDialogButton::DrawBackground(cr);
        return;
    }
    std::uint32_t bits = GetState();
    // Added to a local copy only: the picture index sees the disabled bit while the view's stored
    // state stays as it was.
    if (IsDisabledDeep())
        bits |= view_state::kDisabled;
    skin->DrawScaled(cr, rect_, SkinStateIndex(bits), dpiAware_ != 0, 255);
}

namespace {

template <int CBKScaleWndDlg::*Field> int SetNumber(CBKScaleWndDlg& d, std::string_view v, bool) {
    d.*Field = ParseDecimalInt(v);
    return 1;
}

constexpr ViewAttribute<CBKScaleWndDlg> kScaleAttributes[] = {
    {"scale", SetNumber<&CBKScaleWndDlg::scale>},
    {"gdi", SetNumber<&CBKScaleWndDlg::gdi>},
    {"alpha", SetNumber<&CBKScaleWndDlg::alpha>},
};

} // namespace

int CBKScaleWndDlg::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kScaleAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkDialog::SetAttribute(name, value, loading);
}

} // namespace ui
