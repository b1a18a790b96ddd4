/*
 * Holds the menu's items and turns a chosen command into a call on the owner or a quit message,
 * whether the popup or an outside caller supplies it.
 */
#include "app/tray_menu.h"

bool KTrayMenu::Load() {
    // Assigning replaces the list, so loading again adds no duplicates.
    items_ = {{kOpenMainWindow, L"打开主界面"}, {kExit, L"退出"}};
    return true;
}

void KTrayMenu::Destroy() {
    items_.clear();
}

int KTrayMenu::Track(platform::WindowHandle owner) {
    if (!IsLoaded())
        return -1;
    const int command = platform::TrackPopupMenu(items_, owner);
    if (command == 0)
        return -1;
    return OnCommand(command) != 0 ? command : -1;
}

int KTrayMenu::OnCommand(int command) {
    switch (command) {
    case kOpenMainWindow:
        if (owner_)
            owner_->BringForward();
        return 1;
    case kExit:
        platform::PostQuitMessage(0);
        return 1;
    default:
        return 0;
    }
}
