// The application object's decisions on command lines, and the tray menu's commands.

#include "app/k_app.h"
#include "runtime/message_loop.h"
#include "app/tray_menu.h"

#include <gtest/gtest.h>

namespace {

// Each row pairs a command line with the three values expected from DecideCmdLine. The loading
// flag is true in just the rows whose open value comes out as 2, so /open:3 is kept as mode 3 but
// shows no loading.
TEST(KAppCmdLineTest, Decisions) {
    struct Case {
        const wchar_t* line;
        int from, open;
        bool loading;
    };
    // Text with no leading digits counts as 0, a sign is accepted, and a number too large for an
    // int stops at the maximum: 99999999999 becomes 2147483647.
    const Case cases[] = {
        {L"\"/opt/pelorin/pelorin\" /open:2 /from:4", 4, 2, true},
        {L"pelorin /OPEN:2 /From:4", 4, 2, true},
        {L"pelorin -open:\"2\" -from:\"7\"", 7, 2, true},
        {L"pelorin -open 2", 0, 0, false},        // a value only follows a colon
        {L"pelorin /open:2 /open:0", 0, 2, true}, // a repeated key keeps its first value
        {L"pelorin /open:0 /open:2", 0, 0, false},
        {L"pelorin /open:3", 0, 3, false},
        {L"pelorin /from:", 0, 0, false},
        {L"pelorin /from:abc /open:x2", 0, 0, false},
        {L"pelorin /from:-5 /open:+2", -5, 2, true},
        {L"pelorin /from:99999999999", 2147483647, 0, false},
        {L"pelorin", 0, 0, false},
        {L"", 0, 0, false},
    };
    for (const Case& c : cases) {
        const CmdLineDecision d = DecideCmdLine(c.line);
        EXPECT_EQ(d.launchSource, c.from) << c.line;
        EXPECT_EQ(d.openMode, c.open) << c.line;
        EXPECT_EQ(d.showLoading, c.loading) << c.line;
    }
}

TEST(KAppCmdLineTest, OwnArgumentsJoinIntoOneLine) {
    EXPECT_EQ(JoinCommandLine({L"/opt/pelorin", L"/open:2", L"/from:4"}),
              L"/opt/pelorin /open:2 /from:4");
    // A part that contains a space, or is empty, gets quotes. Without them the path would split in
    // two and the empty argument would vanish.
    EXPECT_EQ(JoinCommandLine({L"/home/a b/pelorin", L"", L"/from:1"}),
              L"\"/home/a b/pelorin\" \"\" /from:1");
    // What is joined parses back to the same options.
    const CmdLineDecision d = DecideCmdLine(JoinCommandLine({L"/x y/pelorin", L"/open:2"}));
    EXPECT_EQ(d.openMode, 2);
}

class CountingOwner : public ITrayMenuOwner {
public:
    void BringForward() override { ++calls; }
    int calls = 0;
};

TEST(KTrayMenuTest, ItemsAndCommands) {
    CountingOwner owner;
    KTrayMenu menu(&owner);
    EXPECT_FALSE(menu.IsLoaded());
    ASSERT_TRUE(menu.Load());
    ASSERT_EQ(menu.Items().size(), 2u);
    EXPECT_EQ(menu.Items()[0].command, KTrayMenu::kOpenMainWindow);
    EXPECT_EQ(menu.Items()[0].text, L"打开主界面");
    EXPECT_EQ(menu.Items()[1].command, KTrayMenu::kExit);
    EXPECT_EQ(menu.Items()[1].text, L"退出");

    EXPECT_EQ(menu.OnCommand(KTrayMenu::kOpenMainWindow), 1);
    EXPECT_EQ(owner.calls, 1);
    // An unknown command answers 0 and leaves the owner alone, so the return value tells handled
    // from unhandled.
    EXPECT_EQ(menu.OnCommand(12345), 0);
    EXPECT_EQ(owner.calls, 1);

    // The exit item ends the UI thread's loop, with exit code 0.
    KAppMessageLoop loop;
    // The command is given before Run starts, so the quit request has to wait in the queue until
    // the loop picks it up.
    EXPECT_EQ(menu.OnCommand(KTrayMenu::kExit), 1);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(owner.calls, 1);

    menu.Destroy();
    EXPECT_FALSE(menu.IsLoaded());
}

} // namespace
