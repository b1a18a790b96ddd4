/*
 * Tests the variables of this process and the ones recorded for the user in the registry. The
 * fixture points the user's environment key at a test key, so that SetUserVariable and
 * RemoveUserVariable write there, and Recorded reads the raw registry value back past the code
 * under test. A SettingsListener alive during a change collects the broadcasts it causes. It needs
 * a window, so the tests check the registry first and skip only the broadcast check where none can
 * be made.
 */
#include "platform/environment.h"

#include <windows.h>
// windows.h maps this name to RegDeleteValueW; ours is meant.
#undef RegDeleteValue

#include <string>
#include <vector>

#include "platform/registry.h"
#include "win_test_env.h"

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::TestRegistryKey;

// A hidden top-level window of this thread: the settings broadcast reaches it, and as it belongs to
// the broadcasting thread the message arrives before the broadcast returns.
class SettingsListener {
public:
    // The window class stays registered after the first listener, so a later registration fails
    // and its result is not looked at; the window is then created from the class already there.
    SettingsListener() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &SettingsListener::Procedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"PelorinSettingsListener";
        ::RegisterClassW(&windowClass);
        // This has to be an ordinary top-level window, though it is never shown: a message-only
        // window does not receive broadcasts.
        window_ = ::CreateWindowExW(0, L"PelorinSettingsListener", L"", WS_POPUP, 0, 0, 1, 1,
                                    nullptr, nullptr, windowClass.hInstance, nullptr);
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~SettingsListener() { ::DestroyWindow(window_); }
    SettingsListener(const SettingsListener&) = delete;
    SettingsListener& operator=(const SettingsListener&) = delete;

    bool Ready() const { return window_ != nullptr; }
    std::vector<std::wstring> heard;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self =
            reinterpret_cast<SettingsListener*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        // Messages sent while the window is being created arrive before the object's pointer is
        // stored, so self can still be null here.
        if (message == WM_SETTINGCHANGE && self != nullptr) {
            // The text belongs to the sender and is good only during this call, so it is copied
            // into heard.
            self->heard.push_back(lParam != 0 ? reinterpret_cast<const wchar_t*>(lParam) : L"");
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    HWND window_ = nullptr;
};

class EnvironmentTest : public ::testing::Test {
protected:
    // Only the name of the key is given here. The key itself is not created, which the test of
    // refused names relies on.
    void SetUp() override { env_.Set(L"PELORIN_USER_ENVIRONMENT_KEY", key_.Sub(L"Environment")); }
    std::optional<RegValue> Recorded(const std::wstring& name) {
        return RegRead(RegRoot::CurrentUser, key_.Sub(L"Environment"), name);
    }
    TestRegistryKey key_;
    ScopedEnv env_;
};

TEST_F(EnvironmentTest, ProcessVariables) {
    EXPECT_TRUE(SetProcessVariable(L"PELORIN_TEST_VALUE", L"C:\\a b\\模型"));
    EXPECT_EQ(GetProcessVariable(L"PELORIN_TEST_VALUE"), L"C:\\a b\\模型");
    // Windows compares variable names without regard to case.
    EXPECT_EQ(GetProcessVariable(L"pelorin_test_value"), L"C:\\a b\\模型");
    EXPECT_TRUE(SetProcessVariable(L"PELORIN_TEST_VALUE", L""));
    // An empty value is still a value; only the removal below makes the variable absent.
    EXPECT_EQ(GetProcessVariable(L"PELORIN_TEST_VALUE"), L"");
    ::SetEnvironmentVariableW(L"PELORIN_TEST_VALUE", nullptr);
    EXPECT_EQ(GetProcessVariable(L"PELORIN_TEST_VALUE"), std::nullopt);
    EXPECT_FALSE(SetProcessVariable(L"", L"v"));
    EXPECT_FALSE(SetProcessVariable(L"A=B", L"v"));
    // The explicit length keeps the NUL inside the string. Passed on as a C string, the value
    // would end after "a".
    EXPECT_FALSE(SetProcessVariable(L"PELORIN_TEST_VALUE", std::wstring(L"a\0b", 3)));
    EXPECT_EQ(GetProcessVariable(L"A=B"), std::nullopt);
}

TEST_F(EnvironmentTest, UserVariableIsRecordedLiterallyAndAnnounced) {
    SettingsListener listener;
    // The percent signs must survive as they are, which is why the type has to be String: an
    // expandable record would have %TEMP% replaced by programs that expand it.
    const std::wstring value = L"C:\\Voro DSAi\\100%\\%TEMP%\\ollama_models";
    ASSERT_TRUE(SetUserVariable(L"OLLAMA_MODELS", value));
    EXPECT_EQ(GetUserVariable(L"OLLAMA_MODELS"), value);
    auto recorded = Recorded(L"OLLAMA_MODELS");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->type, RegType::String);
    EXPECT_EQ(recorded->text, value);
    if (!listener.Ready()) {
        GTEST_SKIP() << "no window to hear the announcement (Wine without a display)";
    }
    // Comparing the whole list also proves that one change is announced once.
    EXPECT_EQ(listener.heard, std::vector<std::wstring>{L"Environment"});
}

TEST_F(EnvironmentTest, RemovingTakesOnlyThatVariable) {
    ASSERT_TRUE(SetUserVariable(L"OLLAMA_MODELS", L"C:\\m"));
    ASSERT_TRUE(SetUserVariable(L"PELORIN_OTHER", L"x"));
    // Made after both variables are set, so it hears only what the removals cause.
    SettingsListener listener;
    EXPECT_TRUE(RemoveUserVariable(L"OLLAMA_MODELS"));
    EXPECT_EQ(GetUserVariable(L"OLLAMA_MODELS"), std::nullopt);
    EXPECT_EQ(GetUserVariable(L"PELORIN_OTHER"), L"x");
    // Nothing recorded: nothing to announce, and the variable is gone all the same.
    EXPECT_TRUE(RemoveUserVariable(L"OLLAMA_MODELS"));
    if (!listener.Ready()) {
        GTEST_SKIP() << "no window to hear the announcement (Wine without a display)";
    }
    // Two removals but one announcement: the second had nothing to remove.
    EXPECT_EQ(listener.heard, std::vector<std::wstring>{L"Environment"});
}

TEST_F(EnvironmentTest, AnExpandableRecordIsReadAsItStands) {
    ASSERT_TRUE(RegWrite(RegRoot::CurrentUser, key_.Sub(L"Environment"), L"PELORIN_PATH",
                         {RegType::ExpandString, L"%USERPROFILE%\\x", 0}));
    EXPECT_EQ(GetUserVariable(L"PELORIN_PATH"), L"%USERPROFILE%\\x");
}

TEST_F(EnvironmentTest, BadNamesAndValuesAreRefusedWithoutWriting) {
    EXPECT_FALSE(SetUserVariable(L"HAS SPACE", L"v"));
    EXPECT_FALSE(SetUserVariable(L"HAS\"QUOTE", L"v"));
    EXPECT_FALSE(SetUserVariable(L"", L"v"));
    EXPECT_FALSE(SetUserVariable(L"OK", L"line\nbreak"));
    EXPECT_FALSE(SetUserVariable(L"OK", std::wstring(L"a\0b", 3)));
    // A refused call must not even create the key.
    EXPECT_FALSE(RegKeyExists(RegRoot::CurrentUser, key_.Sub(L"Environment")));
    EXPECT_EQ(GetUserVariable(L"OK"), std::nullopt);
}

} // namespace
} // namespace platform
