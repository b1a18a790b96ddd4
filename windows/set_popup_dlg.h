#pragma once
// The settings popup: a small borderless window that drops from the deploy window's settings
// button and offers the model maker's website. It hides as soon as it loses the focus.

#include "ui/host/dialog_host.h"

#include <functional>
#include <string>

class SetPopupDlg : public ui::CBkDialogViewImplEx {
public:
    static constexpr int kLayoutId = 109;
    static constexpr int kWebsiteButton = 10;

    SetPopupDlg();

    // Opens the website; the desktop's browser unless a test puts its own in place.
    void SetUrlOpener(std::function<bool(const std::wstring&)> openUrl) {
        openUrl_ = std::move(openUrl);
    }

    // Creates the window on first use, places it beside the owner's right edge (scaled), and
    // shows it topmost with the focus.
    bool ShowBeside(platform::NativeWindow& owner);
    void HidePopup();

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                              platform::LParam lParam, platform::LResult& result) override;

private:
    std::function<bool(const std::wstring&)> openUrl_;
};
