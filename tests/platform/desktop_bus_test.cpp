// The tray icon as a StatusNotifierItem and the desktop notifications, against a private session
// bus with a watcher and a notification server written for the test.

#include "platform/desktop_notification.h"
#include "platform/tray_icon.h"
#include "tests/platform/desktop_test_env.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace platform {
namespace {

using testing::BusPeer;
using testing::CallAndPump;
using testing::GetPropertyAndPump;
using testing::IsolatedTest;
using testing::PrivateBus;
using testing::PumpUntil;
using testing::RecordingTarget;
using testing::ServicePeer;
using testing::TestWatcher;

// The message number handed to the icon in params_. Clicks must come back to owner_ under this
// number, with kTrayIconId and the mouse message as parameters, while menu choices arrive as
// WM_COMMAND instead.
constexpr std::uint32_t kCallback = 0x52C;

// Notify is the one method on offer, so a sender that depended on the answer to another call, such
// as GetCapabilities, would fail these tests. The argument types must agree with the format string
// in OnCall().
const char kNotificationsXml[] = R"xml(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
   <arg type="u" direction="out"/>
  </method>
 </interface>
</node>)xml";

struct Notification {
    std::string app;
    std::string icon;
    std::string summary;
    std::string body;
};

// Records each Notify call and answers it. OnCall() and Received() can run on different threads,
// so both take lock_ around received_.
class TestNotificationServer : public ServicePeer {
public:
    explicit TestNotificationServer(const std::string& address)
        : ServicePeer(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      kNotificationsXml) {}
    // Stopping has to happen here, while received_ and the OnCall() override still exist. By the
    // time the base destructor runs, both are gone and a late call would have nowhere to go.
    ~TestNotificationServer() override { Stop(); }

    // Returns a copy, so a test can walk the list without holding the lock.
    std::vector<Notification> Received() {
        std::lock_guard guard(lock_);
        return received_;
    }

protected:
    void OnCall(const gchar*, const gchar*, GVariant* parameters,
                GDBusMethodInvocation* invocation) override {
        const gchar* app = nullptr;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // The & forms borrow the strings from parameters, which is why they are copied into a
        // Notification before the call returns. The null arguments skip the replaced id, the
        // actions, the hints and the timeout.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, nullptr, &icon, &summary, &body,
                      nullptr, nullptr, nullptr);
        {
            std::lock_guard guard(lock_);
            received_.push_back(Notification{app, icon, summary, body});
        }
        // The reply follows the record, so a sender that waits for its id can read Received() at
        // once. The tests rely on this and do not pump in between.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }

private:
    std::vector<Notification> received_;
};

// A 20 x 10 picture whose pixels tell their place: red = x * 10, green = y * 20, blue = 200,
// alpha = 128 on the left half and 255 on the right.
std::vector<std::uint8_t> TestPng() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 20, 10);
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 20; ++x) {
            // Rows are stepped by the stride, which may be larger than the 20 * 4 = 80 bytes of
            // pixels in a row.
            guint8* p = pixels + y * stride + x * 4;
            p[0] = static_cast<guint8>(x * 10);
            p[1] = static_cast<guint8>(y * 20);
            p[2] = 200;
            // The half-transparent side shows whether colours are premultiplied: blue stays 200
            // with straight alpha but would drop to about 100 otherwise.
            p[3] = x < 10 ? 128 : 255;
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // Copies the encoded bytes first, because the buffer belongs to GLib and is freed on the next
    // line.
    std::vector<std::uint8_t> png(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

// Plays the three parties around a tray icon: watcher_ takes the registration, client_ calls the
// item as a panel would, and owner_ collects the messages the icon posts. The watcher must be
// running before Add(), or there is no bus item to test.
class TrayItemTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
        // This suite is about the bus item: no display falls back to an XEmbed icon.
        env_.Unset("DISPLAY");
        env_.Unset("WAYLAND_DISPLAY");
        watcher_ = std::make_unique<TestWatcher>(bus_.address());
        ASSERT_TRUE(watcher_->ok());
        client_ = std::make_unique<BusPeer>(bus_.address());
        ASSERT_TRUE(client_->ok());
        params_.window = owner_.handle();
        params_.callbackMessage = kCallback;
        params_.tip = L"Pelorin 助手";
        params_.iconPng = TestPng();
        // The entry with id 0 and no text is a separator; the menu test expects the three entries
        // in this order.
        params_.menu = {{30000, L"打开主界面"}, {0, L""}, {30001, L"退出"}};
    }
    // The icon goes first, while the window it posts to and the watcher that lists it still exist.
    void TearDown() override {
        tray_.reset();
        client_.reset();
        watcher_.reset();
    }

    // Adds the icon and waits until the watcher has it; the item's bus name.
    std::string AddAndWaitForRegistration() {
        // The count is taken before Add() so that an earlier registration in the same test cannot
        // satisfy the wait. Add() can return before the watcher has the item, hence the pumping.
        const std::size_t before = watcher_->Registered().size();
        EXPECT_TRUE(tray_->Add(params_));
        EXPECT_EQ(tray_->Kind(), TrayKind::StatusNotifierItem);
        EXPECT_TRUE(PumpUntil([&] { return watcher_->Registered().size() > before; }));
        const auto registered = watcher_->Registered();
        // ASSERT macros cannot be used in a function that returns a value, so a failed wait is
        // reported as an empty name, which callers check before using it.
        return registered.size() > before ? registered.back() : std::string();
    }

    // Reads the property over the bus, so it tests what a panel sees. The caller must check for
    // null and unref the result.
    GVariant* ItemProperty(const std::string& name, const char* property) {
        return GetPropertyAndPump(client_->connection(), name, "/StatusNotifierItem",
                                  "org.kde.StatusNotifierItem", property);
    }

    PrivateBus bus_;
    RecordingTarget owner_;
    TrayIconParams params_;
    std::unique_ptr<TestWatcher> watcher_;
    std::unique_ptr<BusPeer> client_;
    // Created with the fixture, before SetUp() removes the displays and starts the watcher. The
    // tests therefore depend on Add(), not Create(), to find out which kind of tray is there.
    std::unique_ptr<TrayIcon> tray_ = TrayIcon::Create();
};

TEST_F(TrayItemTest, RegistersWithTheWatcherAndShowsTitleTipAndIcon) {
    const std::string name = AddAndWaitForRegistration();
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(tray_->IsAdded());

    struct Expected {
        const char* property;
        const char* text;
    };
    for (const Expected& e :
         {Expected{"Title", "Pelorin 助手"}, Expected{"Id", "pelorin"},
          Expected{"Category", "ApplicationStatus"}, Expected{"Status", "Active"}}) {
        GVariant* value = ItemProperty(name, e.property);
        ASSERT_NE(value, nullptr) << e.property;
        EXPECT_STREQ(g_variant_get_string(value, nullptr), e.text) << e.property;
        g_variant_unref(value);
    }

    GVariant* tip = ItemProperty(name, "ToolTip");
    ASSERT_NE(tip, nullptr);
    const gchar* tipTitle = nullptr;
    // Takes only the title out of the nested tuple. The string is borrowed from tip, so it has to
    // be compared before the unref.
    g_variant_get(tip, "(sa(iiay)&ss)", nullptr, nullptr, &tipTitle, nullptr);
    EXPECT_STREQ(tipTitle, "Pelorin 助手");
    g_variant_unref(tip);

    GVariant* isMenu = ItemProperty(name, "ItemIsMenu");
    ASSERT_NE(isMenu, nullptr);
    // False tells the panel that a plain click is an Activate call and not a request for the menu.
    EXPECT_FALSE(g_variant_get_boolean(isMenu));
    g_variant_unref(isMenu);

    // The picture's own size comes first, ARGB in network order with straight alpha.
    GVariant* pixmaps = ItemProperty(name, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_GE(g_variant_n_children(pixmaps), 2u);
    GVariant* first = g_variant_get_child_value(pixmaps, 0);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    // The @ay form hands over a new reference to the byte array, so bytes needs its own unref
    // besides the one for first.
    g_variant_get(first, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 20);
    EXPECT_EQ(height, 10);
    gsize size = 0;
    // The pointer leads into bytes, which must stay referenced until the pixel loop is done.
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    ASSERT_EQ(size, 20u * 10u * 4u);
    struct Pixel {
        int x, y;
        guint8 a, r, g, b;
    };
    // Pixel (3, 2) starts at byte (2 * 20 + 3) * 4 = 172 and must read 128, 30, 40, 200: the RGBA
    // source reordered to ARGB with colours unscaled. Pixel (19, 9) starts at 796 and is the last
    // of the 800 bytes, so a wrong row length would show there.
    for (const Pixel& p : {Pixel{0, 0, 128, 0, 0, 200}, Pixel{3, 2, 128, 30, 40, 200},
                           Pixel{19, 9, 255, 190, 180, 200}}) {
        const guint8* at = argb + (p.y * 20 + p.x) * 4;
        EXPECT_EQ(at[0], p.a) << p.x << "," << p.y;
        EXPECT_EQ(at[1], p.r) << p.x << "," << p.y;
        EXPECT_EQ(at[2], p.g) << p.x << "," << p.y;
        EXPECT_EQ(at[3], p.b) << p.x << "," << p.y;
    }
    g_variant_unref(bytes);
    g_variant_unref(first);
    // Smaller sizes follow, each no larger than the one before and with the same proportions.
    GVariant* second = g_variant_get_child_value(pixmaps, 1);
    g_variant_get(second, "(ii@ay)", &width, &height, &bytes);
    // At 16 wide, the 20 x 10 picture keeps its proportions with a height of 10 * 16 / 20 = 8.
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 8);
    // Called only for the size it writes; the scaled pixels themselves are not compared.
    g_variant_get_fixed_array(bytes, &size, 1);
    EXPECT_EQ(size, 16u * 8u * 4u);
    g_variant_unref(bytes);
    g_variant_unref(second);
    g_variant_unref(pixmaps);
}

// The item must translate bus calls into the mouse messages a window procedure expects: Activate
// becomes a left press and ContextMenu a right press. The screen coordinates passed in the call
// are not part of the posted message.
TEST_F(TrayItemTest, ActivateAndContextMenuPostTheClickMessages) {
    const std::string name = AddAndWaitForRegistration();
    ASSERT_FALSE(name.empty());
    struct Case {
        const char* method;
        LParam click;
    };
    for (const Case& c : {Case{"Activate", WM_LBUTTONDOWN}, Case{"ContextMenu", WM_RBUTTONDOWN}}) {
        // Emptied for each case so that the count of one below covers this call alone.
        owner_.got.clear();
        GVariant* reply =
            CallAndPump(client_->connection(), name, "/StatusNotifierItem",
                        "org.kde.StatusNotifierItem", c.method, g_variant_new("(ii)", 100, 200));
        ASSERT_NE(reply, nullptr) << c.method;
        g_variant_unref(reply);
        // The reply and the posted message travel separately, so having the reply does not mean
        // owner_ has handled the message yet.
        EXPECT_TRUE(PumpUntil([&] { return !owner_.got.empty(); })) << c.method;
        ASSERT_EQ(owner_.got.size(), 1u) << c.method;
        EXPECT_TRUE(owner_.Got(kCallback, kTrayIconId, c.click)) << c.method;
    }
    // A middle click means nothing here.
    owner_.got.clear();
    GVariant* reply =
        CallAndPump(client_->connection(), name, "/StatusNotifierItem",
                    "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 1, 1));
    // The call must still get a normal reply; being ignored is different from being an error.
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    // The item answered after handling the call, so anything it posted is queued by now.
    EXPECT_TRUE(owner_.Flush());
    EXPECT_TRUE(owner_.got.empty());
}

TEST_F(TrayItemTest, ExportedMenuListsTheItemsAndPostsTheChosenCommand) {
    const std::string name = AddAndWaitForRegistration();
    ASSERT_FALSE(name.empty());
    GVariant* menuPath = ItemProperty(name, "Menu");
    ASSERT_NE(menuPath, nullptr);
    // Copied because the string belongs to menuPath, which is released on the next line.
    const std::string path = g_variant_get_string(menuPath, nullptr);
    g_variant_unref(menuPath);

    // A list holding just the terminator becomes an empty array, which asks for every property. In
    // the call below, 0 names the root and -1 asks for the full depth.
    const gchar* none[] = {nullptr};
    GVariant* layout =
        CallAndPump(client_->connection(), name, path.c_str(), "com.canonical.dbusmenu",
                    "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
    ASSERT_NE(layout, nullptr);
    GVariant* root = nullptr;
    // Skips the revision number and keeps the root node, a tuple of id, properties and children.
    // Index 2 below is therefore the child list.
    g_variant_get(layout, "(u@(ia{sv}av))", nullptr, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    ASSERT_EQ(g_variant_n_children(children), 3u);
    struct Expected {
        gint32 id;
        const char* label; // null: a separator
    };
    const Expected expected[] = {{30000, "打开主界面"}, {0, nullptr}, {30001, "退出"}};
    for (gsize i = 0; i < 3; ++i) {
        // Each child is wrapped in a variant, so it takes two steps to reach the tuple. The box,
        // the child and its property dictionary are separate references, and each is released at
        // the end of the pass.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &id, &properties, nullptr);
        // A lookup leaves its target untouched when the key is missing, so starting from null
        // makes a missing label or type fail the comparison.
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        g_variant_lookup(properties, "label", "&s", &label);
        g_variant_lookup(properties, "type", "&s", &type);
        if (expected[i].label != nullptr) {
            EXPECT_EQ(id, expected[i].id);
            EXPECT_STREQ(label, expected[i].label);
        } else {
            // Only the type is checked here; the id a separator gets in the exported menu is left
            // open.
            EXPECT_STREQ(type, "separator");
        }
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);

    // Hovering is no choice; a click is.
    for (const char* event : {"hovered", "clicked"}) {
        GVariant* reply =
            CallAndPump(client_->connection(), name, path.c_str(), "com.canonical.dbusmenu",
                        "Event", g_variant_new("(isvu)", 30001, event, g_variant_new_int32(0), 0u));
        ASSERT_NE(reply, nullptr) << event;
        g_variant_unref(reply);
    }
    EXPECT_TRUE(PumpUntil([&] { return !owner_.got.empty(); }));
    // The hover was sent first, so a command posted for it would make the count two.
    ASSERT_EQ(owner_.got.size(), 1u);
    EXPECT_TRUE(owner_.Got(WM_COMMAND, 30001, 0));

    // An unknown item is an error, and nothing is posted.
    owner_.got.clear();
    GVariant* reply =
        CallAndPump(client_->connection(), name, path.c_str(), "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", 4242, "clicked", g_variant_new_int32(0), 0u));
    // A null reply is how the helper reports an error answer from the item.
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(owner_.Flush());
    EXPECT_TRUE(owner_.got.empty());
}

// A host may batch events; a peer that repeats one click many thousand times in a batch must not
// flood the program with commands.
TEST_F(TrayItemTest, AnEventGroupChoosesEachItemAtMostOnce) {
    const std::string name = AddAndWaitForRegistration();
    ASSERT_FALSE(name.empty());
    struct Event {
        gint32 id;
        const char* kind;
    };
    // Each round holds one click on each real item, a hover and a click on the separator. Over
    // 5000 rounds that makes 20,000 events, 10,000 of them clicks on real items, and just two
    // commands may come out.
    const Event pattern[] = {
        {30001, "clicked"}, {30000, "hovered"}, {30000, "clicked"}, {0, "clicked"}};
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (int round = 0; round < 5000; ++round) {
        for (const Event& e : pattern) {
            g_variant_builder_add(&events, "(isvu)", e.id, e.kind, g_variant_new_int32(0), 0u);
        }
    }
    // Building the argument consumes the events builder, so it needs no cleanup of its own. The
    // menu path is written out here, whereas the layout test reads it from the Menu property.
    GVariant* reply = CallAndPump(client_->connection(), name, "/MenuBar", "com.canonical.dbusmenu",
                                  "EventGroup", g_variant_new("(a(isvu))", &events));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    // Waiting for the first message could stop before surplus ones were seen; flushing handles
    // what is queued, so the exact count below means something.
    EXPECT_TRUE(owner_.Flush());
    ASSERT_EQ(owner_.got.size(), 2u);
    EXPECT_TRUE(owner_.Got(WM_COMMAND, 30001, 0));
    EXPECT_TRUE(owner_.Got(WM_COMMAND, 30000, 0));

    // Each call is a choice of its own.
    owner_.got.clear();
    // Repeats are dropped within a batch, not across batches: the same click sent in two calls
    // must give two commands. Remembering chosen items beyond one call would break this.
    for (int call = 0; call < 2; ++call) {
        GVariantBuilder one;
        g_variant_builder_init(&one, G_VARIANT_TYPE("a(isvu)"));
        g_variant_builder_add(&one, "(isvu)", 30000, "clicked", g_variant_new_int32(0), 0u);
        reply = CallAndPump(client_->connection(), name, "/MenuBar", "com.canonical.dbusmenu",
                            "EventGroup", g_variant_new("(a(isvu))", &one));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
    EXPECT_TRUE(owner_.Flush());
    EXPECT_EQ(owner_.got.size(), 2u);
}

TEST_F(TrayItemTest, WatcherRestartAnnouncesATrayAndRemoveWithdrawsTheItem) {
    const std::string first = AddAndWaitForRegistration();
    ASSERT_FALSE(first.empty());
    // Giving up the watcher name and taking it again looks like a panel restart to the icon, which
    // must then post TrayCreatedMessage() to its owner.
    watcher_->Disown();
    ASSERT_TRUE(watcher_->Own());
    ASSERT_TRUE(PumpUntil([&] { return owner_.GotMessage(TrayCreatedMessage()); }));

    // The program's answer: remove and add again; the new item registers under a new name.
    tray_->Remove();
    EXPECT_FALSE(tray_->IsAdded());
    EXPECT_EQ(tray_->Kind(), TrayKind::None);
    // Remove() must take the item off the bus, not just clear local state, so the watcher's view
    // is checked as well.
    EXPECT_TRUE(PumpUntil([&] { return watcher_->Gone(first); }));
    const std::string second = AddAndWaitForRegistration();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);

    tray_->Remove();
    EXPECT_TRUE(PumpUntil([&] { return watcher_->Gone(second); }));
}

TEST_F(TrayItemTest, WithoutWatcherOrDisplayThereIsNoIcon) {
    // The watcher has to go before Add() is tried; with no display either, Add() must fail at once
    // and leave the kind at None.
    watcher_.reset();
    EXPECT_FALSE(tray_->Add(params_));
    EXPECT_FALSE(tray_->IsAdded());
    EXPECT_EQ(tray_->Kind(), TrayKind::None);
    // A panel that starts later is announced, so the program can try again.
    watcher_ = std::make_unique<TestWatcher>(bus_.address());
    ASSERT_TRUE(watcher_->ok());
    // The announcement is due even though Add() failed, so the icon has to keep watching for a
    // panel after a failure.
    EXPECT_TRUE(PumpUntil([&] { return owner_.GotMessage(TrayCreatedMessage()); }));
    // Remove() has to be harmless when nothing was added, and Add() must work after it.
    tray_->Remove();
    EXPECT_FALSE(AddAndWaitForRegistration().empty());
}

TEST_F(TrayItemTest, AWatcherThatRefusesTheItemLeavesNoIconWithoutAnXEmbedTray) {
    watcher_->refuse = true;
    // Add() succeeds because the watcher's answer is not awaited, so for a while the icon counts
    // as added. Callers cannot take true as proof that a panel shows it.
    ASSERT_TRUE(tray_->Add(params_));
    EXPECT_EQ(tray_->Kind(), TrayKind::StatusNotifierItem);
    // The refusal arrives later; without a display there is nowhere else to go.
    EXPECT_TRUE(PumpUntil([&] { return !tray_->IsAdded(); }));
    EXPECT_EQ(tray_->Kind(), TrayKind::None);
    // The icon has already withdrawn by itself, so this checks that a further Remove() does no
    // harm.
    tray_->Remove();
}

TEST_F(TrayItemTest, AnUnreadableIconIsRefused) {
    params_.iconPng = {1, 2, 3};
    EXPECT_FALSE(tray_->Add(params_));
    // Emptied so that the path is the only source left; the first case covers bytes that are no
    // picture, this one a file that does not exist.
    params_.iconPng.clear();
    params_.iconPath = L"/nonexistent/icon.png";
    EXPECT_FALSE(tray_->Add(params_));
    EXPECT_FALSE(tray_->IsAdded());
}

// ShowDesktopNotification() takes no bus address, so it must find the private bus through the
// environment for as long as bus_ lives.
class NotificationTest : public IsolatedTest {
protected:
    PrivateBus bus_;
};

TEST_F(NotificationTest, ReachesTheServerWithAppNameTitleAndBody) {
    ASSERT_TRUE(bus_.ok());
    TestNotificationServer server(bus_.address());
    ASSERT_TRUE(server.ok());
    EXPECT_TRUE(ShowDesktopNotification(L"下载完成 <b>&</b>", L"模型已就绪", L"/tmp/a b/icon.png"));
    const auto received = server.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].app, "Pelorin");
    // The summary is plain text to every server; only the body may be read as markup.
    EXPECT_EQ(received[0].summary, "下载完成 <b>&</b>");
    EXPECT_EQ(received[0].body, "模型已就绪");
    // The icon path is sent as a file URI, so the space in "a b" must arrive as %20.
    EXPECT_EQ(received[0].icon, "file:///tmp/a%20b/icon.png");
}

// A server that reads body markup must show the body as it was written.
TEST_F(NotificationTest, BodyIsEscapedForServersThatReadMarkup) {
    ASSERT_TRUE(bus_.ok());
    TestNotificationServer server(bus_.address());
    ASSERT_TRUE(server.ok());
    struct Case {
        const wchar_t* body;
        const char* sent;
    };
    // Escaping is literal: &, < and > are replaced, and quotes are left alone. Text that already
    // looks like an entity is escaped again, so "&amp;" becomes "&amp;amp;" and is displayed as it
    // was typed.
    const Case cases[] = {
        {L"/home/ann/<models>/a&b", "/home/ann/&lt;models&gt;/a&amp;b"},
        {L"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {L"&amp; stays as typed", "&amp;amp; stays as typed"},
        {L"it's \"quoted\"", "it's \"quoted\""},
        {L"模型已就绪 > 7b", "模型已就绪 &gt; 7b"},
        {L"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(ShowDesktopNotification(L"t", c.body));
    }
    const auto received = server.Received();
    // Guards the loop below, which pairs notifications with cases by index and so also relies on
    // them arriving in the order sent.
    ASSERT_EQ(received.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(received[i].body, cases[i].sent);
    }
}

// Covers three ways to fail: a working bus where nobody owns the notification name, an address
// whose socket does not exist, and no address at all. Each must end in false.
TEST_F(NotificationTest, IsFalseWithoutServerOrBus) {
    ASSERT_TRUE(bus_.ok());
    EXPECT_FALSE(ShowDesktopNotification(L"t", L"b"));
    testing::ScopedEnv noBus;
    noBus.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + temp_.Sub("no-such-socket"));
    EXPECT_FALSE(ShowDesktopNotification(L"t", L"b"));
    noBus.Unset("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(ShowDesktopNotification(L"t", L"b"));
}

} // namespace
} // namespace platform
