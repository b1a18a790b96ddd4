#pragma once
// The tray icon's menu: "打开主界面" brings the deploy window forward, "退出" ends the process.

#include "platform/message_queue.h"
#include "platform/tray_icon.h"

#include <vector>

// What the menu's first item asks of the application.
class ITrayMenuOwner {
public:
    virtual void BringForward() = 0;

protected:
    ~ITrayMenuOwner() = default;
};

class KTrayMenu {
public:
    static constexpr int kOpenMainWindow = 30000;
    static constexpr int kExit = 30001;

    explicit KTrayMenu(ITrayMenuOwner* owner) : owner_(owner) {}

    // Makes the items (again); true when the menu is there.
    bool Load();
    void Destroy();
    bool IsLoaded() const { return !items_.empty(); }
    const std::vector<platform::TrayMenuItem>& Items() const { return items_; }

    // Pops the menu up at the pointer and acts on the chosen item. The command when it was
    // handled, -1 when the menu was dismissed or the command was not one of ours.
    int Track(platform::WindowHandle owner);
    // 1 for the two items above, 0 for any other command. The exit item posts WM_QUIT to the
    // calling thread (the UI thread), which ends the message loop and tears the program down.
    int OnCommand(int command);

private:
    ITrayMenuOwner* owner_;
    std::vector<platform::TrayMenuItem> items_;
};
