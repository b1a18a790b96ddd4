/*
 * Serves two D-Bus objects, an icon and its menu, to a desktop's tray host and turns the host's
 * calls into the callbacks in ItemEvents. Create exports both objects, claims a bus name and then
 * registers that name with the watcher; the destructor undoes this. Both objects share one pair of
 * static handlers, which get the item as a raw pointer and tell icon from menu by object path.
 * Title, pictures and menu are set in Create and only read afterwards, so replies are built from
 * them on demand.
 */
#include "platform/linux/status_notifier_item.h"

#include "support/utf.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform::sni {
namespace {

// How long Create may block its thread while the bus answers RequestName; past this the reply is
// null and Create fails.
constexpr int kNameRequestLimitMs = 2000;
// Create does not block for this one: when the watcher stays silent this long, OnRegistered gets
// an error and calls registerFailed.
constexpr int kRegisterLimitMs = 5000;
// Separators have no command; they get ids of their own above any command number.
constexpr int kSeparatorIdBase = 0x40000000;

// GDBus checks incoming calls against this description first, so a method or property missing here
// does not reach OnMethodCall or OnGetProperty. Every property is read-only, which is why the
// vtable in Create has no setter.
const char kItemXml[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types must agree with the format strings in HandleMenuCall: GetLayout's i, i and as
// arrive as one tuple, unpacked with "(ii@as)". GDBus refuses a call whose arguments have other
// types, so the branches unpack without checking.
const char kMenuXml[] = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// The XML is a constant of the program, so a parse failure is a programming error and stops at
// g_assert instead of being reported to the caller.
GDBusNodeInfo* ParsedXml(const char* xml) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_assert(info != nullptr);
    return info;
}

// The node is parsed on the first call and shared by later items. Taking interfaces[0] relies on
// the XML declaring an interface, and the result belongs to the node, so callers must not free it.
GDBusInterfaceInfo* ItemInterface() {
    static GDBusNodeInfo* node = ParsedXml(kItemXml); // kept for the process's life
    return node->interfaces[0];
}

GDBusInterfaceInfo* MenuInterface() {
    static GDBusNodeInfo* node = ParsedXml(kMenuXml);
    return node->interfaces[0];
}

// dbusmenu labels read '_' as a mnemonic mark; a plain underscore is written twice.
std::string MenuLabel(const std::wstring& text) {
    std::string label;
    // Going byte by byte keeps the UTF-8 intact, because the byte for '_' does not occur inside a
    // multi-byte sequence. "a_b" becomes "a__b".
    for (char c : cf::WideToUtf8(text)) {
        label += c;
        if (c == '_') {
            label += '_';
        }
    }
    return label;
}

// An empty name list means no filter, as dbusmenu has it, and GetProperty passes null for the same
// effect. Otherwise the name must equal an entry exactly.
bool Wanted(GVariant* names, const char* name) {
    if (names == nullptr || g_variant_n_children(names) == 0) {
        return true;
    }
    const gsize count = g_variant_n_children(names);
    for (gsize i = 0; i < count; ++i) {
        const gchar* entry = nullptr;
        g_variant_get_child(names, i, "&s", &entry);
        if (std::strcmp(entry, name) == 0) {
            return true;
        }
    }
    return false;
}

// Appends one (width, height, bytes) entry, reordering GdkPixbuf's R, G, B, A bytes to A, R, G, B.
// It expects 8-bit RGB with at least three channels, which PixmapsOf checks before calling.
void AddPixmap(GVariantBuilder& builder, GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<guint8> argb(static_cast<std::size_t>(width) * height * 4);
    std::size_t out = 0;
    for (int y = 0; y < height; ++y) {
        // Rows are found by stride, not by width times channels, since GdkPixbuf may pad them: a
        // row of 10 RGB pixels holds 30 bytes but can have a stride of 32.
        const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* p = row + static_cast<std::size_t>(x) * channels;
            // A picture without alpha is written as opaque: R, G, B of 10, 20, 30 becomes 255, 10,
            // 20, 30.
            argb[out++] = alpha ? p[3] : 0xFF;
            argb[out++] = p[0];
            argb[out++] = p[1];
            argb[out++] = p[2];
        }
    }
    // The fixed array copies the bytes, so argb may go out of scope afterwards.
    g_variant_builder_add(
        &builder, "(ii@ay)", width, height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
}

// Shared by all items of the process and raised before use, so the first item's name ends in 1 and
// the next one's in 2.
std::atomic<int> g_itemCount{0};

} // namespace

// A null icon, or one in another pixel format, gives an empty array and not an error, so Create
// still goes on, with no picture to show.
GVariant* PixmapsOf(GdkPixbuf* pixbuf) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (pixbuf != nullptr && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_n_channels(pixbuf) >= 3) {
        AddPixmap(builder, pixbuf);
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        const int largest = std::max(width, height);
        // Sizes at or above the longer side are skipped, so nothing is enlarged or sent twice: a
        // 48 by 48 icon gives 48, 32, 24, 22 and 16.
        for (int size : {64, 48, 32, 24, 22, 16}) {
            if (size >= largest) {
                continue;
            }
            // Scales against the longer side to keep the proportions: 256 by 128 at size 48 gives
            // 48 by 24. The floor of 1 matters for thin pictures: 100 by 1 at size 64 would round
            // down to a height of 0, which GdkPixbuf refuses to scale to.
            const int scaledWidth = std::max(1, width * size / largest);
            const int scaledHeight = std::max(1, height * size / largest);
            if (GdkPixbuf* scaled =
                    gdk_pixbuf_scale_simple(pixbuf, scaledWidth, scaledHeight, GDK_INTERP_HYPER)) {
                AddPixmap(builder, scaled);
                g_object_unref(scaled);
            }
        }
    }
    return g_variant_builder_end(&builder);
}

// A failure up to the name request returns null, and the destructor then undoes whatever the
// half-built item had done, which is why it tests its fields one by one. The raw pointer given to
// GDBus stays valid after the return, because moving the unique_ptr does not move the Item.
std::unique_ptr<Item> Item::Create(GDBusConnection* connection, const std::wstring& title,
                                   GdkPixbuf* icon, const std::vector<TrayMenuItem>& menu,
                                   ItemEvents events) {
    if (connection == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Item> item(new Item);
    item->connection_ = static_cast<GDBusConnection*>(g_object_ref(connection));
    item->cancellable_ = g_cancellable_new();
    // A fresh name for every item: the watcher may still be dropping the previous one.
    item->busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                     std::to_string(++g_itemCount);
    item->title_ = cf::WideToUtf8(title);
    // PixmapsOf returns a floating value. Sinking it gives the item a reference of its own, so the
    // scaling is done once and later IconPixmap reads share the result.
    item->pixmaps_ = g_variant_ref_sink(PixmapsOf(icon));
    item->menu_ = menu;
    item->events_ = std::move(events);

    static const GDBusInterfaceVTable vtable = {
        &Item::OnMethodCall, &Item::OnGetProperty, nullptr, {}};
    // Calls arrive on the main context of this (the UI) thread.
    item->itemRegistration_ = g_dbus_connection_register_object(
        connection, kItemPath, ItemInterface(), &vtable, item.get(), nullptr, nullptr);
    item->menuRegistration_ = g_dbus_connection_register_object(
        connection, kMenuPath, MenuInterface(), &vtable, item.get(), nullptr, nullptr);
    if (item->itemRegistration_ == 0 || item->menuRegistration_ == 0) {
        return nullptr;
    }

    // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 means we own it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", item->busName_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kNameRequestLimitMs, nullptr, nullptr);
    // Stays 0 when the call fails or times out, so a missing reply and a refused name end in the
    // same null return.
    guint answer = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    if (answer != 1) {
        return nullptr;
    }

    // Not waited for: a watcher may look at the item before it answers, and the UI thread is
    // the one that answers for the item.
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item->busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kRegisterLimitMs, item->cancellable_, &Item::OnRegistered, item.get());
    return item;
}

// Cancelling comes first: a registration still in flight then ends in OnRegistered as cancelled,
// which keeps it away from the freed item. The connection reference goes last because the steps
// before it still use the connection.
Item::~Item() {
    if (cancellable_ != nullptr) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (itemRegistration_ != 0) {
        g_dbus_connection_unregister_object(connection_, itemRegistration_);
    }
    if (menuRegistration_ != 0) {
        g_dbus_connection_unregister_object(connection_, menuRegistration_);
    }
    // Create fills busName_ before it asks for the name, so an item whose request failed sends a
    // ReleaseName too; the bus's answer to it is not read.
    if (!busName_.empty()) {
        // No answer needed; the bus handles the release in order with what follows.
        g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", busName_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    if (pixmaps_ != nullptr) {
        g_variant_unref(pixmaps_);
    }
    if (connection_ != nullptr) {
        g_object_unref(connection_);
    }
}

// Runs from the main loop once the watcher answers, the time limit passes or the destructor
// cancels. Success needs nothing more and returns before self is used.
void Item::OnRegistered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    // A cancelled call belongs to an item that is gone: `self` must not be touched.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) {
        return;
    }
    auto* item = static_cast<Item*>(self);
    // Taken out first: the handler may free the item, and with it its events.
    std::function<void()> failed = std::move(item->events_.registerFailed);
    if (failed) {
        failed();
    }
}

// A call must be answered exactly once. Menu calls hand that duty to HandleMenuCall; the others
// get an empty reply at the end, after the callback has returned, and an unset callback is simply
// passed over.
void Item::OnMethodCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<Item*>(self);
    if (std::strcmp(path, kMenuPath) == 0) {
        item->HandleMenuCall(method, parameters, invocation);
        return;
    }
    if (std::strcmp(method, "Activate") == 0) {
        if (item->events_.activate) {
            item->events_.activate();
        }
    } else if (std::strcmp(method, "ContextMenu") == 0) {
        if (item->events_.contextMenu) {
            item->events_.contextMenu();
        }
    }
    // SecondaryActivate (a middle click) and Scroll mean nothing to this program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The path picks the property set, because Status exists on both objects with different values:
// "normal" for the menu, "Active" for the icon. GDBus releases the returned value, so it must be
// floating or carry a reference to spare.
GVariant* Item::OnGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar* property, GError** error, gpointer self) {
    auto* item = static_cast<Item*>(self);
    const std::string name = property;
    if (std::strcmp(path, kMenuPath) == 0) {
        if (name == "Version") {
            return g_variant_new_uint32(3);
        }
        if (name == "TextDirection") {
            return g_variant_new_string("ltr");
        }
        if (name == "Status") {
            return g_variant_new_string("normal");
        }
        if (name == "IconThemePath") {
            return g_variant_new_strv(nullptr, 0);
        }
    } else {
        if (name == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (name == "Id") {
            return g_variant_new_string("pelorin");
        }
        if (name == "Title") {
            return g_variant_new_string(item->title_.c_str());
        }
        if (name == "Status") {
            return g_variant_new_string("Active");
        }
        if (name == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
            name == "AttentionIconName" || name == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (name == "IconPixmap") {
            // The stored value is no longer floating, and GDBus drops one reference after sending
            // it. The reference added here pays for that; without it, reads would use up the
            // item's own.
            return g_variant_ref(item->pixmaps_);
        }
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
            // The element type has to be given, since an empty array has no child to take it from.
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        }
        if (name == "ToolTip") {
            // The fields are icon name, icon pictures, title and text; the title alone is filled.
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 item->title_.c_str(), "");
        }
        if (name == "ItemIsMenu") {
            // FALSE tells the host that the item has an action of its own, so a left click should
            // come as Activate and not open the menu.
            return g_variant_new_boolean(FALSE);
        }
        if (name == "Menu") {
            return g_variant_new_object_path(kMenuPath);
        }
    }
    // GDBus expects the error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

// Translates a bus id into an index in menu_. Command numbers serve as ids unchanged, a separator
// at index 2 has 0x40000000 + 2, and 0 is the root, as dbusmenu fixes it. If two entries share a
// command, the first is found. Callers must sort out the negative results before indexing menu_.
int Item::MenuIndexOf(int id) const {
    if (id == 0) {
        return -1;
    }
    for (std::size_t i = 0; i < menu_.size(); ++i) {
        const int itemId =
            menu_[i].command == 0 ? kSeparatorIdBase + static_cast<int>(i) : menu_[i].command;
        if (itemId == id) {
            return static_cast<int>(i);
        }
    }
    return -2;
}

// Builds a floating property dictionary. Callers have to turn -2 away first, since any negative
// index is answered as the root.
GVariant* Item::MenuItemProperties(int index, GVariant* wanted) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (index < 0) {
        if (Wanted(wanted, "children-display")) {
            g_variant_builder_add(&properties, "{sv}", "children-display",
                                  g_variant_new_string("submenu"));
        }
        return g_variant_builder_end(&properties);
    }
    const TrayMenuItem& entry = menu_[static_cast<std::size_t>(index)];
    // Command 0 marks a separator, which gets a type and no label. Ordinary entries send no type,
    // which dbusmenu reads as "standard".
    if (entry.command == 0) {
        if (Wanted(wanted, "type")) {
            g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
        }
    } else if (Wanted(wanted, "label")) {
        g_variant_builder_add(&properties, "{sv}", "label",
                              g_variant_new_string(MenuLabel(entry.text).c_str()));
    }
    if (Wanted(wanted, "enabled")) {
        g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    if (Wanted(wanted, "visible")) {
        g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&properties);
}

// Returns a floating (id, properties, children) node. The menu is one level deep: the root
// recurses once for each entry, and an entry gets an empty child list. Commands 5, 0, 7 become
// children with ids 5, 0x40000001 and 7.
GVariant* Item::MenuLayout(int index, GVariant* wanted) const {
    // Must stay the reverse of MenuIndexOf, because hosts send these ids back in their calls.
    const int id = index < 0 ? 0
                   : menu_[static_cast<std::size_t>(index)].command == 0
                       ? kSeparatorIdBase + index
                       : menu_[static_cast<std::size_t>(index)].command;
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (index < 0) {
        for (std::size_t i = 0; i < menu_.size(); ++i) {
            g_variant_builder_add(&children, "v", MenuLayout(static_cast<int>(i), wanted));
        }
    }
    // This call consumes both the children builder and the floating dictionary, so neither is
    // released here.
    return g_variant_new("(i@a{sv}av)", id, MenuItemProperties(index, wanted), &children);
}

// Values unpacked with @ are references this method must drop, on error paths too; those unpacked
// with & point into parameters and must not be freed.
void Item::HandleMenuCall(const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
    const std::string name = method;
    // The menu never changes while it is exported, so its revision stays 1.
    if (name == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = 0;
        GVariant* wanted = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &wanted);
        const int index = MenuIndexOf(parent);
        if (index == -2) {
            g_variant_unref(wanted);
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "No item %d", parent);
            return;
        }
        // Depths other than 0 need no treatment: entries have no children, so 1 and -1 give the
        // same tree.
        GVariant* layout = MenuLayout(index, wanted);
        if (index < 0 && depth == 0) {
            // Depth 0 asks for the root alone.
            g_variant_unref(g_variant_ref_sink(layout));
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
            layout = g_variant_new("(i@a{sv}av)", 0, MenuItemProperties(-1, wanted), &none);
        }
        g_variant_unref(wanted);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", 1u, layout));
    } else if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* wanted = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &wanted);
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        const gsize count = g_variant_n_children(ids);
        for (gsize i = 0; i < count; ++i) {
            gint32 id = 0;
            g_variant_get_child(ids, i, "i", &id);
            const int index = MenuIndexOf(id);
            // Unknown ids are left out without an error: asking for 5 and 99 when only 5 exists
            // returns one entry.
            if (index != -2) {
                g_variant_builder_add(&result, "(i@a{sv})", id, MenuItemProperties(index, wanted));
            }
        }
        g_variant_unref(ids);
        g_variant_unref(wanted);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        const int index = MenuIndexOf(id);
        GVariant* value = nullptr;
        if (index != -2) {
            // Builds the full set and looks one name up in it, so a property the entry lacks, such
            // as "label" on a separator, ends in the same error as an unknown id. The value found
            // has its own reference and outlives the dictionary.
            GVariant* all = g_variant_ref_sink(MenuItemProperties(index, nullptr));
            value = g_variant_lookup_value(all, property, nullptr);
            g_variant_unref(all);
        }
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "No property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // The reply holds its own reference to the value, so the one from the lookup is dropped
        // here.
        g_variant_unref(value);
    } else if (name == "Event" || name == "EventGroup") {
        // Collect first: a handler could end the item.
        std::vector<int> chosen;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        bool anyKnown = false;
        // Unknown ids go to errors. Other events than "clicked", and clicks on the root or a
        // separator, count as known but choose nothing. Clicks on 5, 5 and 7 leave 5 and 7 in
        // chosen.
        auto take = [&](gint32 id, const gchar* event) {
            const int index = MenuIndexOf(id);
            if (index == -2) {
                g_variant_builder_add(&errors, "i", id);
                return;
            }
            anyKnown = true;
            // A batch chooses each item at most once, however often a peer repeats the click.
            if (index >= 0 && std::strcmp(event, "clicked") == 0 &&
                menu_[static_cast<std::size_t>(index)].command != 0 &&
                std::find(chosen.begin(), chosen.end(),
                          menu_[static_cast<std::size_t>(index)].command) == chosen.end()) {
                chosen.push_back(menu_[static_cast<std::size_t>(index)].command);
            }
        };
        if (name == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            take(id, event);
            // A single Event has no id list in its reply, so the builder is cleared to free it;
            // EventGroup ends it into a value instead.
            g_variant_builder_clear(&errors);
            if (!anyKnown) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_INVALID_ARGS, "No item %d", id);
                return;
            }
            // Answered before the command callback runs, so the host does not wait for the command
            // to finish.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            GVariantIter* iter = nullptr;
            g_variant_get(parameters, "(a(isvu))", &iter);
            gint32 id = 0;
            const gchar* event = nullptr;
            // The event text is borrowed from the message, which is enough because take compares
            // it and does not keep it.
            while (g_variant_iter_loop(iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
                take(id, event);
            }
            g_variant_iter_free(iter);
            GVariant* errorList = g_variant_builder_end(&errors);
            // The call fails when no id was known, which includes an empty batch; if at least one
            // was, the reply lists the unknown ones. On failure no message takes over the floating
            // list, so it is sunk and released by hand.
            if (!anyKnown) {
                g_variant_unref(g_variant_ref_sink(errorList));
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_INVALID_ARGS, "No such items");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", errorList));
        }
        if (events_.command) {
            for (int command : chosen) {
                events_.command(command);
            }
        }
    } else if (name == "AboutToShow") {
        // The layout is fixed, so the host has nothing to fetch again before showing it; the id is
        // not looked at.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        // Both lists go out empty: no entry needs an update, and the ids asked about are not
        // checked.
        GVariantBuilder updates;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(aiai)", &updates, &errors));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "No method %s", method);
    }
}

} // namespace platform::sni
