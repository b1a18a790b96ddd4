/*
 * Shows a small popup beside its owner and hides it again, keeping the window for the next time.
 * Losing the focus and WM_CLOSE both end in HidePopup, so neither destroys it. The one click
 * handled here opens the website, through the replaceable opener if one is set.
 */
#include "windows/set_popup_dlg.h"

#include "engine/settings.h"
#include "platform/url_opener.h"
#include "ui/dpi/scale_ctrl.h"
#include "windows/window_texts.h"

SetPopupDlg::SetPopupDlg() : CBkDialogViewImplEx(kLayoutId) {
    SetClassName(L"PelorinSetPopup");
}

bool SetPopupDlg::ShowBeside(platform::NativeWindow& owner) {
    if (!Window() && !Create(&owner))
        return false;
    const ui::BKWndScaleCtrl& scale = ui::BKWndScaleCtrl::Instance();
    // Worked out on every call, so the popup follows a moved owner. Unscaled, an owner with right
    // 1000 and top 100 gives left 738, top 142, right 912, bottom 214.
    Window()->SetRect(SettingsPopupRect(owner.GetRect(), [&](int v) { return scale.Scale(v); }));
    Window()->SetTopmost(true);
    Window()->Show(true);
    Window()->BringToFront();
    const platform::Rect r = Window()->GetRect();
    platform::Invalidate(Handle(), {0, 0, r.Width(), r.Height()});
    return true;
}

void SetPopupDlg::HidePopup() {
    if (Window())
        Window()->Hide();
}

bool SetPopupDlg::ProcessWindowMessage(std::uint32_t message, platform::WParam,
                                       platform::LParam lParam, platform::LResult& result) {
    if (message == platform::WM_KILLFOCUS) {
        HidePopup();
        result = 0;
        return true;
    }
    if (message == platform::WM_CLOSE) {
        // Closing the popup only hides it; it lives as long as the deploy window.
        HidePopup();
        result = 0;
        return true;
    }
    if (message != platform::WM_NOTIFY)
        return false;
    const auto* record = reinterpret_cast<const ui::BkNotifyRecord*>(lParam);
    // Other notifications fall through to false, as does a null record.
    if (record && record->code == ui::notify_code::kClick && record->itemId == kWebsiteButton) {
        const std::wstring site = settings::Website();
        if (openUrl_)
            openUrl_(site);
        else
            platform::OpenUrl(site);
        result = 1;
        return true;
    }
    return false;
}
