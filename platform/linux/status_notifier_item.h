#pragma once
// Back-end-internal: the tray icon as a StatusNotifierItem on the session bus, with a small
// com.canonical.dbusmenu menu for hosts that draw the item's menu themselves.

#include "platform/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::sni {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

struct ItemEvents {
    std::function<void()> activate;       // a left click on the item
    std::function<void()> contextMenu;    // the host asks the item to show its menu
    std::function<void(int)> command;     // a menu item drawn by the host was chosen
    std::function<void()> registerFailed; // the watcher refused the item (or did not answer)
};

// The icon as the item's IconPixmap wants it: one entry per size, ARGB32 in network byte order,
// straight (not premultiplied) alpha. The picture's own size comes first, then the usual panel
// sizes below it.
GVariant* PixmapsOf(GdkPixbuf* pixbuf); // floating

class Item {
public:
    // Takes a bus name of its own, exports the item and its menu and asks the watcher to show it
    // (without waiting for the watcher's answer). Null when the name or the export failed.
    static std::unique_ptr<Item> Create(GDBusConnection* connection, const std::wstring& title,
                                        GdkPixbuf* icon, const std::vector<TrayMenuItem>& menu,
                                        ItemEvents events);
    // Withdraws the export and gives up the name; the watcher drops the item when the name goes.
    ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    const std::string& BusName() const { return busName_; }

private:
    Item() = default;
    static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnGetProperty(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar* interface, const gchar* property, GError** error,
                                   gpointer self);
    static void OnRegistered(GObject* source, GAsyncResult* result, gpointer self);
    void HandleMenuCall(const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation);
    GVariant* MenuItemProperties(int index, GVariant* wanted) const; // index -1 = root
    GVariant* MenuLayout(int index, GVariant* wanted) const;
    int MenuIndexOf(int id) const; // -1 = root, -2 = unknown

    GDBusConnection* connection_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::string busName_;
    std::string title_;
    GVariant* pixmaps_ = nullptr;
    std::vector<TrayMenuItem> menu_;
    ItemEvents events_;
    guint itemRegistration_ = 0;
    guint menuRegistration_ = 0;
};

} // namespace platform::sni
