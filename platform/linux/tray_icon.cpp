// The tray icon picks its kind when it is added: a StatusNotifierItem when a watcher owns its
// name on the session bus, else an XEmbed icon (GtkStatusIcon) when there is a display. The
// watcher's name is watched for the icon's whole life, so a panel that starts (again) later gets
// the icon through the program's answer to TrayCreatedMessage.

#include "platform/tray_icon.h"

#include "platform/linux/gtk_window.h"
#include "platform/linux/main_context.h"
#include "platform/linux/session_bus.h"
#include "platform/linux/status_notifier_item.h"
#include "platform/linux/x11_error_trap.h"
#include "support/utf.h"

#include <gtk/gtk.h>

#include <utility>

namespace platform {
namespace {

constexpr int kBusLimitMs = 2000;

// One popup menu at a time: a menu asked for while one runs its loop would open under it, take
// its grab and nest without end when a panel keeps asking.
bool g_popupMenuOpen = false;

GdkPixbuf* LoadIcon(const TrayIconParams& params) {
    if (!params.iconPng.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) {
            return nullptr;
        }
        GdkPixbuf* pixbuf = nullptr;
        const bool written = gdk_pixbuf_loader_write(loader, params.iconPng.data(),
                                                     params.iconPng.size(), nullptr) != FALSE;
        if (gdk_pixbuf_loader_close(loader, nullptr) != FALSE && written) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf != nullptr) {
                g_object_ref(pixbuf);
            }
        }
        g_object_unref(loader);
        return pixbuf;
    }
    if (params.iconPath.empty()) {
        return nullptr;
    }
    return gdk_pixbuf_new_from_file(cf::WideToUtf8(params.iconPath).c_str(), nullptr);
}

class LinuxTrayIcon final : public TrayIcon {
public:
    ~LinuxTrayIcon() override {
        Remove();
        if (watch_ != 0) {
            g_bus_unwatch_name(watch_);
        }
        if (connection_ != nullptr) {
            g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    bool Add(const TrayIconParams& params) override {
        if (kind_ != TrayKind::None) {
            return true;
        }
        if (params.window == 0) {
            return false;
        }
        // Kept even when adding fails: a tray that turns up later is announced to this window.
        announceTo_ = params.window;
        GdkPixbuf* icon = LoadIcon(params);
        if (icon == nullptr) {
            return false;
        }
        params_ = params;
        WatchTheWatcher();
        if (connection_ != nullptr &&
            dbus::NameHasOwner(connection_, sni::kWatcherName, kBusLimitMs)) {
            AddItem(icon);
        }
        if (kind_ == TrayKind::None) {
            AddStatusIcon(icon);
        }
        g_object_unref(icon);
        return kind_ != TrayKind::None;
    }

    void Remove() override {
        item_.reset();
        if (renewal_ != nullptr) {
            g_source_destroy(renewal_);
            g_source_unref(renewal_);
            renewal_ = nullptr;
        }
        DropStatusIcon();
        standingTrap_.reset();
        if (pixbuf_ != nullptr) {
            g_object_unref(pixbuf_);
            pixbuf_ = nullptr;
        }
        kind_ = TrayKind::None;
    }

    bool IsAdded() const override { return kind_ != TrayKind::None; }
    TrayKind Kind() const override { return kind_; }

    std::optional<Rect> ScreenArea() const override {
        if (statusIcon_ == nullptr) {
            return std::nullopt;
        }
        GdkRectangle area{};
        // A tray that just ended took the icon's window with it before the toolkit heard of it;
        // the answer is then no answer.
        gtk::X11ErrorTrap trap;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        bool known = gtk_status_icon_is_embedded(statusIcon_) != FALSE &&
                     gtk_status_icon_get_geometry(statusIcon_, nullptr, &area, nullptr) != FALSE;
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (trap.Failed()) {
            known = false;
        }
        if (!known || area.width <= 0 || area.height <= 0) {
            return std::nullopt;
        }
        return Rect{area.x, area.y, area.x + area.width, area.y + area.height};
    }

private:
    void Post(std::uint32_t message, WParam wParam, LParam lParam) const {
        PostMessage(params_.window, message, wParam, lParam);
    }

    void WatchTheWatcher() {
        if (connection_ == nullptr) {
            connection_ = dbus::ConnectSessionBus(kBusLimitMs);
            if (connection_ == nullptr) {
                return;
            }
        }
        if (watch_ == 0) {
            watch_ = g_bus_watch_name_on_connection(
                connection_, sni::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                &LinuxTrayIcon::OnWatcherAppeared, &LinuxTrayIcon::OnWatcherVanished, this,
                nullptr);
        }
    }

    // The first answer only tells the state at the start of the watch.
    static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<LinuxTrayIcon*>(data);
        if (std::exchange(self->watchStarted_, true)) {
            PostMessage(self->announceTo_, TrayCreatedMessage(), 0, 0);
        }
    }

    // A panel that went away takes its item with it; the program re-adds the icon, as an XEmbed
    // one when there is a tray for that, and as an item again when a watcher comes back.
    static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<LinuxTrayIcon*>(data);
        if (std::exchange(self->watchStarted_, true) &&
            self->kind_ == TrayKind::StatusNotifierItem) {
            PostMessage(self->announceTo_, TrayCreatedMessage(), 0, 0);
        }
    }

    void AddItem(GdkPixbuf* icon) {
        sni::ItemEvents events;
        events.activate = [this] { Post(params_.callbackMessage, kTrayIconId, WM_LBUTTONDOWN); };
        events.contextMenu = [this] {
            if (!g_popupMenuOpen) {
                Post(params_.callbackMessage, kTrayIconId, WM_RBUTTONDOWN);
            }
        };
        events.command = [this](int command) { Post(WM_COMMAND, static_cast<WParam>(command), 0); };
        // Called from the UI loop after Add returned: the icon moves to the XEmbed tray, if any.
        events.registerFailed = [this] {
            item_.reset();
            kind_ = TrayKind::None;
            if (GdkPixbuf* again = LoadIcon(params_)) {
                AddStatusIcon(again);
                g_object_unref(again);
            }
        };
        item_ = sni::Item::Create(connection_, params_.tip, icon, params_.menu, std::move(events));
        if (item_) {
            kind_ = TrayKind::StatusNotifierItem;
        }
    }

    void AddStatusIcon(GdkPixbuf* icon) {
        if (!gtk::EnsureDisplay()) {
            return;
        }
        // The icon's window lives inside the tray's. When the tray ends, the toolkit still asks
        // about that window now and then before it notices, and an X error nobody expects ends
        // the program. The icon's whole life is one expected-error span instead.
        standingTrap_ = std::make_unique<gtk::X11ErrorTrap>();
        pixbuf_ = static_cast<GdkPixbuf*>(g_object_ref(icon));
        CreateStatusIcon(false);
        kind_ = TrayKind::XEmbed;
    }

    void CreateStatusIcon(bool announceEmbedding) {
        const std::string tip = cf::WideToUtf8(params_.tip);
        GList* before = gtk_window_list_toplevels();
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        statusIcon_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
        gtk_status_icon_set_name(statusIcon_, "pelorin");
        gtk_status_icon_set_title(statusIcon_, tip.c_str());
        gtk_status_icon_set_tooltip_text(statusIcon_, tip.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        // The status icon's window is a toplevel plug that a tray which ends destroys with its
        // own windows; the toolkit then frees the plug under the status icon's feet. Holding a
        // reference keeps it valid until the status icon is dropped.
        // (The plug type is looked up by name: the X headers behind its declaration clash with
        // ordinary names.)
        const GType plugType = g_type_from_name("GtkPlug");
        GList* after = gtk_window_list_toplevels();
        for (GList* it = after; it != nullptr; it = it->next) {
            if (plugType != 0 && g_type_is_a(G_OBJECT_TYPE(it->data), plugType) &&
                g_list_find(before, it->data) == nullptr) {
                plug_ = GTK_WIDGET(g_object_ref(it->data));
                g_signal_connect(plug_, "destroy", G_CALLBACK(&LinuxTrayIcon::OnPlugDestroyed),
                                 this);
                break;
            }
        }
        g_list_free(after);
        g_list_free(before);
        embedded_ = false;
        announceEmbedding_ = announceEmbedding;
        g_signal_connect(statusIcon_, "activate", G_CALLBACK(&LinuxTrayIcon::OnActivate), this);
        g_signal_connect(statusIcon_, "popup-menu", G_CALLBACK(&LinuxTrayIcon::OnPopupMenu), this);
        g_signal_connect(statusIcon_, "notify::embedded",
                         G_CALLBACK(&LinuxTrayIcon::OnEmbeddedChanged), this);
    }

    void DropStatusIcon() {
        if (plug_ != nullptr) {
            g_signal_handlers_disconnect_by_data(plug_, this);
        }
        if (statusIcon_ != nullptr) {
            g_signal_handlers_disconnect_by_data(statusIcon_, this);
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_visible(statusIcon_, FALSE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(statusIcon_);
            statusIcon_ = nullptr;
        }
        if (plug_ != nullptr) {
            g_object_unref(plug_);
            plug_ = nullptr;
        }
        embedded_ = false;
    }

    // A lost icon is made anew (soon, not inside the toolkit's handler that reported the loss):
    // the new one docks in the next tray that starts, and that docking is announced.
    void RenewSoon() {
        if (renewal_ != nullptr) {
            return;
        }
        renewal_ = g_idle_source_new();
        g_source_set_callback(
            renewal_,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<LinuxTrayIcon*>(data);
                g_source_unref(self->renewal_);
                self->renewal_ = nullptr;
                self->DropStatusIcon();
                self->CreateStatusIcon(true);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(renewal_, glib::ThreadMainContext());
    }

    static void OnPlugDestroyed(GtkWidget*, gpointer data) {
        static_cast<LinuxTrayIcon*>(data)->RenewSoon();
    }

    static void OnActivate(GtkStatusIcon*, gpointer data) {
        auto* self = static_cast<LinuxTrayIcon*>(data);
        self->Post(self->params_.callbackMessage, kTrayIconId, WM_LBUTTONDOWN);
    }

    static void OnPopupMenu(GtkStatusIcon*, guint, guint, gpointer data) {
        auto* self = static_cast<LinuxTrayIcon*>(data);
        if (!g_popupMenuOpen) {
            self->Post(self->params_.callbackMessage, kTrayIconId, WM_RBUTTONDOWN);
        }
    }

    // The first embedding of an icon the program added is the icon showing up; the embedding of
    // an icon made anew after a tray ended is a tray that started again, which the program
    // answers by adding the icon anew.
    static void OnEmbeddedChanged(GObject* object, GParamSpec*, gpointer data) {
        auto* self = static_cast<LinuxTrayIcon*>(data);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(object)) != FALSE;
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (embedded == self->embedded_) {
            return;
        }
        self->embedded_ = embedded;
        if (!embedded) {
            self->RenewSoon();
        } else if (std::exchange(self->announceEmbedding_, false)) {
            PostMessage(self->announceTo_, TrayCreatedMessage(), 0, 0);
        }
    }

    TrayIconParams params_;
    WindowHandle announceTo_ = 0;
    TrayKind kind_ = TrayKind::None;
    GDBusConnection* connection_ = nullptr;
    guint watch_ = 0;
    bool watchStarted_ = false;
    std::unique_ptr<sni::Item> item_;
    std::unique_ptr<gtk::X11ErrorTrap> standingTrap_;
    GdkPixbuf* pixbuf_ = nullptr;
    GtkStatusIcon* statusIcon_ = nullptr;
    GtkWidget* plug_ = nullptr;
    GSource* renewal_ = nullptr;
    bool embedded_ = false;
    bool announceEmbedding_ = false;
};

// ---- the popup menu -----------------------------------------------------------------------------

struct MenuRun {
    int chosen = 0;
    bool closed = false;
};

void OnMenuItemActivated(GtkMenuItem* item, gpointer data) {
    static_cast<MenuRun*>(data)->chosen =
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "pelorin-command"));
}

// Comes before the chosen item's "activate", in the same dispatch: the loop looks at the result
// only once that dispatch is over.
void OnMenuClosed(GtkMenuShell*, gpointer data) {
    static_cast<MenuRun*>(data)->closed = true;
}

void PopUp(GtkMenu* menu) {
    GdkEvent* event = gtk_get_current_event();
    if (event != nullptr && event->any.window != nullptr) {
        gtk_menu_popup_at_pointer(menu, event);
        gdk_event_free(event);
        return;
    }
    if (event != nullptr) {
        gdk_event_free(event);
    }
    // Usually the menu answers a message posted by a click long handled: no event is current.
    // The menu opens where the pointer is now, as if a button had been pressed there.
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkScreen* screen = nullptr;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    if (screen == nullptr) {
        screen = gdk_display_get_default_screen(display);
    }
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(gdk_screen_get_root_window(screen)));
    press->button.send_event = TRUE;
    press->button.time = GDK_CURRENT_TIME;
    press->button.x = x;
    press->button.y = y;
    press->button.x_root = x;
    press->button.y_root = y;
    press->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(press, pointer);
    gtk_menu_popup_at_pointer(menu, press);
    gdk_event_free(press); // also drops the window reference
}

} // namespace

TrayIcon::~TrayIcon() = default;

std::unique_ptr<TrayIcon> TrayIcon::Create() {
    return std::make_unique<LinuxTrayIcon>();
}

std::uint32_t TrayCreatedMessage() {
    static const std::uint32_t message = RegisterWindowMessage(L"TaskbarCreated");
    return message;
}

int TrackPopupMenu(const std::vector<TrayMenuItem>& items, WindowHandle owner) {
    if (items.empty() || g_popupMenuOpen || !gtk::EnsureDisplay()) {
        return 0;
    }
    g_popupMenuOpen = true;
    MenuRun run;
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const TrayMenuItem& entry : items) {
        GtkWidget* item = nullptr;
        if (entry.command == 0) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(cf::WideToUtf8(entry.text).c_str());
            g_object_set_data(G_OBJECT(item), "pelorin-command", GINT_TO_POINTER(entry.command));
            g_signal_connect(item, "activate", G_CALLBACK(OnMenuItemActivated), &run);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    g_signal_connect(menu, "deactivate", G_CALLBACK(OnMenuClosed), &run);
    if (GtkWindow* window = gtk::WindowForHandle(owner)) {
        gtk_menu_set_screen(GTK_MENU(menu), gtk_window_get_screen(window));
    }
    gtk_widget_show_all(menu);
    PopUp(GTK_MENU(menu));
    // Without the pointer and keyboard (another program holds them) the menu does not open.
    if (gtk_widget_get_visible(menu)) {
        if (!RunModalLoop([&run] { return run.closed; })) {
            // WM_QUIT: it stays queued for the loops outside; the menu just closes.
            run.chosen = 0;
        }
    }
    g_signal_handlers_disconnect_by_data(menu, &run);
    gtk_menu_popdown(GTK_MENU(menu));
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    g_popupMenuOpen = false;
    return run.closed ? run.chosen : 0;
}

} // namespace platform
