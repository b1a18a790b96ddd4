/*
 * Tests which addresses count as web addresses and what reaches the desktop's handler when one is
 * opened. The CheckedWebUrl tests run tables of refused and accepted addresses through the check,
 * and the refused ones through OpenUrl as well. The OpenUrlTest fixture builds a private set of
 * desktop configuration folders whose default handler is a shell script. That script appends its
 * argument to a file, which the tests poll, since the handler runs as a process of its own.
 */
#include "platform/url_opener.h"
#include "tests/platform/desktop_test_env.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {
namespace {

TEST(CheckedWebUrl, RefusesWhatIsNoWebAddress) {
    // The entries cover other schemes, missing schemes or hosts, bad ports (99999 is above 65535),
    // unbalanced brackets, and characters that may not appear raw: blanks, control characters,
    // backslash, quotes and angle brackets. U+3000 and U+200B show that wide and zero-width spaces
    // are refused rather than percent-encoded like other non-ASCII text.
    const wchar_t* refused[] = {
        L"",
        L"file:///etc/passwd",
        L"javascript:alert(1)",
        L"data:text/html,<b>x</b>",
        L"ftp://example.com/",
        L"mailto:a@example.com",
        L"/client/help.html",
        L"example.com/help.html",
        L"http:/example.com",
        L"http://",
        L"https:///path",
        L"https://:443/",
        L"https://user@/",
        L"http://example.com:/",
        L"http://example.com:99999/",
        L"http://example.com:8x/",
        L"http://[::1/",
        L"http://exa[mple.com/",
        L"http://example.com/a b",
        L"http://example.com/\ta",
        L"http://example.com/\na",
        L"http://example.com/\x7f",
        L"http://example.com/\x85",
        L"http://example.com/a\\b",
        L"http://example.com/\"x\"",
        L"http://example.com/<script>",
        L"http://example.com/\u3000",
        L"http://example.com/\u200b",
        L" http://example.com/",
        L"--help http://example.com/",
    };
    for (const wchar_t* url : refused) {
        EXPECT_FALSE(CheckedWebUrl(url).has_value()) << cf::WideToUtf8(url);
        EXPECT_FALSE(OpenUrl(url)) << cf::WideToUtf8(url);
    }
    // 0xD800 is half of a surrogate pair; alone it is no character and has no valid UTF-8 form, so
    // there is nothing correct to percent-encode.
    const wchar_t loneSurrogate[] = {
        L'h', L't', L't', L'p', L':', L'/', L'/', L'a', L'/', static_cast<wchar_t>(0xD800), 0};
    EXPECT_FALSE(CheckedWebUrl(loneSurrogate).has_value());
}

TEST(CheckedWebUrl, AcceptsWebAddressesAndEncodesWhatIsBeyondAscii) {
    struct Case {
        const wchar_t* url;
        const char* handedOn;
    };
    // Non-ASCII characters become their UTF-8 bytes in percent form: the two characters of the
    // model path take three bytes each, giving six escapes. The rest passes unchanged: upper case
    // stays, and an existing %20 does not turn into %2520.
    const Case accepted[] = {
        {L"http://example.com", "http://example.com"},
        {L"https://example.com/client/pelor/tutorial/help.html?x=1&y=2#top",
         "https://example.com/client/pelor/tutorial/help.html?x=1&y=2#top"},
        {L"HTTPS://Example.COM:8443/", "HTTPS://Example.COM:8443/"},
        {L"http://127.0.0.1:11434/api", "http://127.0.0.1:11434/api"},
        {L"http://[::1]:8080/", "http://[::1]:8080/"},
        {L"https://user:pw@example.com/", "https://user:pw@example.com/"},
        {L"https://example.com/模型", "https://example.com/%E6%A8%A1%E5%9E%8B"},
        {L"https://example.com?q=%20", "https://example.com?q=%20"},
    };
    for (const Case& c : accepted) {
        const auto checked = CheckedWebUrl(c.url);
        ASSERT_TRUE(checked.has_value()) << c.handedOn;
        EXPECT_EQ(*checked, c.handedOn);
    }
}

// The desktop's handler for https is a script of the test that writes down what it got.
class OpenUrlTest : public testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The folders must exist before the files below are written, because an ofstream creates a
        // file but no missing folder.
        const std::string data = temp_.Sub("data");
        std::filesystem::create_directories(data + "/applications");
        std::filesystem::create_directories(temp_.Sub("system-data"));
        std::filesystem::create_directories(temp_.Sub("system-config"));
        env_.Set("XDG_DATA_HOME", data);
        env_.Set("XDG_DATA_DIRS", temp_.Sub("system-data"));
        env_.Set("XDG_CONFIG_DIRS", temp_.Sub("system-config"));
        // No desktop session: the handler is picked from the files below alone.
        env_.Unset("XDG_CURRENT_DESKTOP");
        env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + temp_.Sub("no-bus"));

        script_ = temp_.Sub("browser.sh");
        out_ = temp_.Sub("opened.txt");
        // Appending keeps one line for each call, so an unwanted extra call stays visible. The
        // temporary stream closes at the end of the statement, so the script is complete before it
        // can be run.
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out_ << "'\n";
        ::chmod(script_.c_str(), 0755);
        // The %u in the Exec line is where the address goes; it reaches the script as $1.
        std::ofstream(data + "/applications/pelorin-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script_
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(temp_.Sub("config") + "/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=pelorin-test-browser.desktop\n"
               "x-scheme-handler/http=pelorin-test-browser.desktop\n"
               // Were a refused address handed on, the handler would get it too.
               "x-scheme-handler/file=pelorin-test-browser.desktop\n"
               "x-scheme-handler/javascript=pelorin-test-browser.desktop\n"
               "text/plain=pelorin-test-browser.desktop\n"
               "inode/directory=pelorin-test-browser.desktop\n";
    }

    // The addresses the handler got (one a line), once `last` is among them, or all it got when
    // that did not come within the limit.
    std::string WaitForHandler(const std::string& last) {
        // The steady clock keeps the limit right even if the system time is changed meanwhile.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::kPatienceMs);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            // Opened afresh on each pass, as the file does not exist until the handler first
            // writes; until then the text stays empty.
            std::ifstream in(out_);
            std::stringstream read;
            read << in.rdbuf();
            text = read.str();
            // The newline is part of the match, so a half-written line or a longer address that
            // merely begins with `last` does not end the wait.
            if (text.find(last + "\n") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }

    std::string script_;
    std::string out_;
};

TEST_F(OpenUrlTest, HandsTheAddressToTheDefaultHandler) {
    // The & and $(id) would be acted on if the address were passed through a shell as command
    // text; they must arrive literally.
    ASSERT_TRUE(OpenUrl(L"https://example.com/client/help.html?a=1&b=$(id)"));
    EXPECT_EQ(WaitForHandler("https://example.com/client/help.html?a=1&b=$(id)"),
              "https://example.com/client/help.html?a=1&b=$(id)\n");
}

TEST_F(OpenUrlTest, RefusedAddressesStartNothing) {
    // Each of these has a matching entry in the fixture's mimeapps.list, /tmp by way of
    // inode/directory, so a missing handler cannot be what keeps them from being opened.
    for (const wchar_t* refused : {L"file:///etc/passwd", L"javascript:alert(1)", L"/tmp"}) {
        EXPECT_FALSE(OpenUrl(refused)) << cf::WideToUtf8(refused);
    }
    // A handed-on address comes after the refused ones; the handler got that one alone.
    ASSERT_TRUE(OpenUrl(L"http://example.com/"));
    // The whole text is compared, so a line from a refused address ahead of this one fails the
    // test.
    EXPECT_EQ(WaitForHandler("http://example.com/"), "http://example.com/\n");
}

} // namespace
} // namespace platform
