// The tray icon as an XEmbed icon in a real system tray (trayer) on the test's X server, clicked
// with xdotool, and the tray's popup menu.

#include "platform/native_window.h"
#include "platform/tray_icon.h"
#include "tests/platform/desktop_test_env.h"

#include <gtk/gtk.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

using testing::PumpUntil;
using testing::RecordingTarget;

constexpr std::uint32_t kCallback = 0x52C;

// Runs xdotool with the arguments and waits for it.
bool Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    gint status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr)) {
        return false;
    }
    return g_spawn_check_wait_status(status, nullptr) != FALSE;
}

bool ClickAt(int x, int y, int button) {
    // The X server handles the move before the click; no waiting for the move is needed.
    return Xdotool(
        {"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

// A system tray of its own, stopped and reaped with the object.
class Trayer {
public:
    Trayer() {
        char program[] = "trayer";
        std::vector<std::string> args = {"--edge",        "top",     "--align",           "left",
                                         "--widthtype",   "request", "--height",          "32",
                                         "--SetDockType", "false",   "--SetPartialStrut", "false",
                                         "--expand",      "false"};
        std::vector<char*> argv = {program};
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execvp(program, argv.data());
            ::_exit(127);
        }
    }
    ~Trayer() { Stop(); }
    Trayer(const Trayer&) = delete;
    Trayer& operator=(const Trayer&) = delete;
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class TrayGuiTest : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display";
        }
        // No accessibility bus and no desktop settings store: nothing outside the test is used.
        env_.Set("NO_AT_BRIDGE", "1");
        env_.Set("GSETTINGS_BACKEND", "memory");
        ASSERT_TRUE(HasDisplay());
        // No session bus, so no StatusNotifierWatcher: the icon goes to the XEmbed tray.
        env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + temp_.Sub("no-bus"));
        params_.window = owner_.handle();
        params_.callbackMessage = kCallback;
        params_.tip = L"Pelorin";
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
        gdk_pixbuf_fill(pixbuf, 0x3366ccff);
        const std::string icon = temp_.Sub("icon.png");
        ASSERT_TRUE(gdk_pixbuf_save(pixbuf, icon.c_str(), "png", nullptr, nullptr));
        g_object_unref(pixbuf);
        params_.iconPath = cf::Utf8ToWide(icon);
        params_.menu = {{30000, L"打开主界面"}, {30001, L"退出"}};
    }
    void TearDown() override {
        tray_.reset();
        trayer_.reset();
    }

    std::optional<Rect> WaitForEmbedding() {
        PumpUntil([&] { return tray_->ScreenArea().has_value(); });
        return tray_->ScreenArea();
    }

    RecordingTarget owner_;
    TrayIconParams params_;
    std::unique_ptr<Trayer> trayer_ = std::make_unique<Trayer>();
    std::unique_ptr<TrayIcon> tray_ = TrayIcon::Create();
};

TEST_F(TrayGuiTest, EmbedsAndReportsLeftAndRightClicks) {
    ASSERT_TRUE(trayer_->started());
    ASSERT_TRUE(tray_->Add(params_));
    EXPECT_EQ(tray_->Kind(), TrayKind::XEmbed);
    const std::optional<Rect> area = WaitForEmbedding();
    ASSERT_TRUE(area.has_value()) << "the tray did not embed the icon";
    const int x = (area->left + area->right) / 2;
    const int y = (area->top + area->bottom) / 2;

    struct Case {
        int button;
        LParam click;
    };
    for (const Case& c : {Case{1, WM_LBUTTONDOWN}, Case{3, WM_RBUTTONDOWN}}) {
        owner_.got.clear();
        ASSERT_TRUE(ClickAt(x, y, c.button));
        EXPECT_TRUE(PumpUntil([&] { return owner_.Got(kCallback, kTrayIconId, c.click); }))
            << "button " << c.button;
    }
    // Nothing else came with the clicks (a re-embedding, say).
    EXPECT_TRUE(owner_.Flush());
    EXPECT_FALSE(owner_.GotMessage(TrayCreatedMessage()));

    tray_->Remove();
    EXPECT_FALSE(tray_->IsAdded());
    EXPECT_FALSE(tray_->ScreenArea().has_value());
}

TEST_F(TrayGuiTest, ATrayThatStartsAgainIsAnnouncedOnce) {
    ASSERT_TRUE(tray_->Add(params_));
    ASSERT_TRUE(WaitForEmbedding().has_value());
    trayer_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !tray_->ScreenArea().has_value(); }));
    trayer_ = std::make_unique<Trayer>();
    ASSERT_TRUE(PumpUntil([&] { return owner_.GotMessage(TrayCreatedMessage()); }));

    // The program's answer; the new icon's first embedding is no news.
    owner_.got.clear();
    tray_->Remove();
    ASSERT_TRUE(tray_->Add(params_));
    ASSERT_TRUE(WaitForEmbedding().has_value());
    EXPECT_TRUE(owner_.Flush());
    EXPECT_FALSE(owner_.GotMessage(TrayCreatedMessage()));
}

TEST_F(TrayGuiTest, AnItemThePanelRefusesMovesToTheXEmbedTray) {
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    testing::TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    watcher.refuse = true;
    ASSERT_TRUE(tray_->Add(params_));
    EXPECT_EQ(tray_->Kind(), TrayKind::StatusNotifierItem);
    EXPECT_TRUE(PumpUntil(
        [&] { return tray_->Kind() == TrayKind::XEmbed && tray_->ScreenArea().has_value(); }));
    tray_->Remove();
}

// ---- the popup menu -------------------------------------------------------------------------

// The open menu on the screen, or null.
GtkWidget* OpenMenu() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (gtk_widget_get_mapped(window) && child != nullptr && GTK_IS_MENU(child)) {
            found = child;
        }
    }
    g_list_free(windows);
    return found;
}

// The screen position of the middle of the menu's item at `index`.
std::pair<int, int> ItemCentre(GtkWidget* menu, int index) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* item = GTK_WIDGET(g_list_nth_data(items, static_cast<guint>(index)));
    g_list_free(items);
    GtkAllocation allocation{};
    gtk_widget_get_allocation(item, &allocation);
    gint originX = 0;
    gint originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(item), &originX, &originY);
    return {originX + allocation.x + allocation.width / 2,
            originY + allocation.y + allocation.height / 2};
}

enum class MenuAction { ClickLastItem, Escape, ClickOutside };

// What the timer does while the menu runs: once the menu is up, it posts a message to the owner;
// once that message got through (the loop runs under the menu), it acts.
struct MenuScript {
    MenuAction action = MenuAction::Escape;
    WindowHandle owner = 0;
    RecordingTarget* target = nullptr;
    bool posted = false;
    bool acted = false;
};
MenuScript g_script;

void MenuTimer(WindowHandle, std::uint32_t, TimerId, std::uint32_t) {
    MenuScript& s = g_script;
    GtkWidget* menu = OpenMenu();
    if (s.acted || menu == nullptr) {
        return;
    }
    if (!s.posted) {
        PostMessage(s.owner, WM_APP + 1, 0, 0);
        s.posted = true;
        return;
    }
    if (!s.target->GotMessage(WM_APP + 1)) {
        return;
    }
    s.acted = true;
    switch (s.action) {
    case MenuAction::ClickLastItem: {
        const auto [x, y] = ItemCentre(menu, 2);
        ClickAt(x, y, 1);
        break;
    }
    case MenuAction::Escape:
        Xdotool({"key", "Escape"});
        break;
    case MenuAction::ClickOutside:
        ClickAt(1000, 900, 1);
        break;
    }
}

TEST_F(TrayGuiTest, PopupMenuReturnsTheChosenCommandOrZero) {
    const std::vector<TrayMenuItem> items = {{30000, L"打开主界面"}, {0, L""}, {30001, L"退出"}};
    struct Case {
        MenuAction action;
        int expected;
        const char* name;
    };
    for (const Case& c : {Case{MenuAction::ClickLastItem, 30001, "click item"},
                          Case{MenuAction::Escape, 0, "escape"},
                          Case{MenuAction::ClickOutside, 0, "click outside"}}) {
        owner_.got.clear();
        g_script = MenuScript{c.action, owner_.handle(), &owner_, false, false};
        ASSERT_TRUE(Xdotool({"mousemove", "300", "300"}));
        const TimerId timer = SetTimer(0, 0, 50, &MenuTimer);
        const int chosen = TrackPopupMenu(items, 0);
        KillTimer(0, timer);
        EXPECT_TRUE(g_script.acted) << c.name;
        EXPECT_EQ(chosen, c.expected) << c.name;
        EXPECT_EQ(OpenMenu(), nullptr) << c.name;
    }
}

TEST_F(TrayGuiTest, PopupMenuEndsOnQuitAndKeepsTheQuit) {
    struct Quitter {
        static void Tick(WindowHandle, std::uint32_t, TimerId, std::uint32_t) {
            if (OpenMenu() != nullptr) {
                PostQuitMessage(3);
            }
        }
    };
    const TimerId timer = SetTimer(0, 0, 50, &Quitter::Tick);
    EXPECT_EQ(TrackPopupMenu({{30000, L"打开主界面"}}, 0), 0);
    KillTimer(0, timer);
    EXPECT_EQ(OpenMenu(), nullptr);
    Message message;
    ASSERT_EQ(GetMessage(message), 0);
    EXPECT_EQ(message.wParam, 3u);
}

// A panel may ask for the item's menu again while one is open, as often as it likes. The open
// menu stays the only one: the item does not pass the request on, and a menu asked for from under
// the open one does not open.
struct NestingScript {
    std::string itemName;
    GDBusConnection* client = nullptr;
    bool busy = false;
    bool tried = false;
    bool insideSecond = false;
    bool secondRanALoop = false;
    int secondChosen = -1;
};
NestingScript g_nesting;

void NestingTimer(WindowHandle, std::uint32_t, TimerId, std::uint32_t) {
    NestingScript& s = g_nesting;
    if (s.insideSecond) {
        // Only a second menu's own loop gets here; it is closed so the test can end.
        s.secondRanALoop = true;
        if (GtkWidget* menu = OpenMenu()) {
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
        }
        return;
    }
    if (s.busy || OpenMenu() == nullptr) {
        return;
    }
    s.busy = true;
    if (!s.tried) {
        s.tried = true;
        for (int i = 0; i < 3; ++i) {
            GVariant* reply = testing::CallAndPump(s.client, s.itemName, "/StatusNotifierItem",
                                                   "org.kde.StatusNotifierItem", "ContextMenu",
                                                   g_variant_new("(ii)", 10, 10));
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
        }
        s.insideSecond = true;
        s.secondChosen = TrackPopupMenu({{30000, L"打开主界面"}}, 0);
        s.insideSecond = false;
    }
    // Closed directly: a menu that lost its grab to a second one no longer hears Escape.
    if (GtkWidget* menu = OpenMenu()) {
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    }
    s.busy = false;
}

TEST_F(TrayGuiTest, OneMenuAtATime) {
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    testing::TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    testing::BusPeer client(bus.address());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(tray_->Add(params_));
    ASSERT_EQ(tray_->Kind(), TrayKind::StatusNotifierItem);
    ASSERT_TRUE(PumpUntil([&] { return !watcher.Registered().empty(); }));

    g_nesting = NestingScript{};
    g_nesting.itemName = watcher.Registered().back();
    g_nesting.client = client.connection();
    ASSERT_TRUE(Xdotool({"mousemove", "300", "300"}));
    owner_.got.clear();
    const TimerId timer = SetTimer(0, 0, 50, &NestingTimer);
    EXPECT_EQ(TrackPopupMenu({{30000, L"打开主界面"}, {30001, L"退出"}}, 0), 0);
    KillTimer(0, timer);
    EXPECT_TRUE(g_nesting.tried);
    EXPECT_FALSE(g_nesting.secondRanALoop);
    EXPECT_EQ(g_nesting.secondChosen, 0);
    EXPECT_EQ(OpenMenu(), nullptr);
    EXPECT_TRUE(owner_.Flush());
    EXPECT_FALSE(owner_.Got(kCallback, kTrayIconId, WM_RBUTTONDOWN));

    // With the menu closed, the item's menu request gets through again.
    GVariant* reply = testing::CallAndPump(client.connection(), g_nesting.itemName,
                                           "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                           "ContextMenu", g_variant_new("(ii)", 1, 1));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    EXPECT_TRUE(PumpUntil([&] { return owner_.Got(kCallback, kTrayIconId, WM_RBUTTONDOWN); }));
    tray_->Remove();
}

} // namespace
} // namespace platform
