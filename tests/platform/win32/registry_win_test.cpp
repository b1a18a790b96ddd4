/*
 * Tests the registry functions against the real registry, mostly below a key of the test's own
 * under the current user. Values are written and read back through our functions, and raw Windows
 * calls on the same key show what is really stored or plant data that our functions would not
 * write. Other tests cover names and paths that must be refused, deletion, and where machine-wide
 * keys end up for 32-bit programs. Key and value names are compared without regard to case
 * throughout.
 */
#include "platform/registry.h"

#include <windows.h>
// windows.h maps this name to RegDeleteValueW; ours is meant.
#undef RegDeleteValue

#include <vector>

#include "win_test_env.h"

namespace platform {
namespace {

using testing::TestRegistryKey;

// One value to write and read back; the text in "what" becomes the name of the test.
struct RoundTrip {
    const char* what;
    RegValue value;
};

class RegistryRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    TestRegistryKey key_;
};

TEST_P(RegistryRoundTrip, ReadsBackWhatWasWrittenWithItsType) {
    const RoundTrip& c = GetParam();
    ASSERT_TRUE(RegWrite(RegRoot::CurrentUser, key_.Path(), L"value", c.value));
    auto read = RegRead(RegRoot::CurrentUser, key_.Path(), L"value");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, c.value.type);
    EXPECT_EQ(read->text, c.value.text);
    // The field a type does not use is compared too: a string must come back with number 0 and a
    // number with empty text.
    EXPECT_EQ(read->dword, c.value.dword);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RegistryRoundTrip,
    ::testing::Values(RoundTrip{"path", {RegType::String, L"C:\\VoroDSAi", 0}},
                      RoundTrip{"empty", {RegType::String, L"", 0}},
                      RoundTrip{"largest dword", {RegType::Dword, L"", 0xFFFFFFFFu}},
                      RoundTrip{"zero dword", {RegType::Dword, L"", 0}},
                      RoundTrip{"unexpanded", {RegType::ExpandString, L"%USERPROFILE%\\x", 0}},
                      RoundTrip{"beyond the BMP", {RegType::String, L"q\"uo\\te 中文 😀", 0}},
                      RoundTrip{"line breaks", {RegType::String, L"two\nlines\r\n", 0}}),
    [](const auto& info) {
        std::string name = info.param.what;
        // GoogleTest takes only letters, digits and underscores in these names, so "beyond the
        // BMP" becomes beyond_the_BMP. The texts must stay distinct after this change.
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Fixture for tests that need to see or plant the exact bytes and type of a value.
class RegistryTest : public ::testing::Test {
protected:
    // Raw access to what the registry holds, past our functions.
    LSTATUS RawSet(const std::wstring& name, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        // Creates the key if it is missing, so a test can plant a value without writing through
        // our functions first.
        LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, key_.Path().c_str(), 0, nullptr, 0,
                                           KEY_SET_VALUE, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            status =
                ::RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
            ::RegCloseKey(key);
        }
        return status;
    }
    std::optional<std::pair<DWORD, std::vector<BYTE>>> RawGet(const std::wstring& name) {
        // Enough for the small values used here; a larger one makes the call fail and gives
        // nullopt.
        BYTE data[256];
        DWORD size = sizeof data;
        DWORD type = 0;
        // RRF_NOEXPAND keeps %TEMP% as written. Without it Windows would hand back the expanded
        // text and the type of a plain string.
        if (::RegGetValueW(HKEY_CURRENT_USER, key_.Path().c_str(), name.c_str(),
                           RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return std::make_pair(type, std::vector<BYTE>(data, data + size));
    }

    TestRegistryKey key_;
};

TEST_F(RegistryTest, ValuesAreStoredWithTheirWindowsTypes) {
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, key_.Path(), L"s", L"ab"));
    ASSERT_TRUE(RegWriteDword(RegRoot::CurrentUser, key_.Path(), L"d", 0x01020304));
    ASSERT_TRUE(
        RegWrite(RegRoot::CurrentUser, key_.Path(), L"e", {RegType::ExpandString, L"%TEMP%", 0}));
    auto s = RawGet(L"s");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, static_cast<DWORD>(REG_SZ));
    // UTF-16 with its terminator, as every reader of the registry expects.
    EXPECT_EQ(s->second, (std::vector<BYTE>{'a', 0, 'b', 0, 0, 0}));
    auto d = RawGet(L"d");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, static_cast<DWORD>(REG_DWORD));
    // Stored with the lowest byte first, so 0x01020304 becomes 4, 3, 2, 1.
    EXPECT_EQ(d->second, (std::vector<BYTE>{4, 3, 2, 1}));
    auto e = RawGet(L"e");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, static_cast<DWORD>(REG_EXPAND_SZ));
}

TEST_F(RegistryTest, WhatOthersWroteIsReadAsWindowsKeepsIt) {
    // A string without a terminator, one with text after its first NUL, and types the program
    // does not use.
    const wchar_t unterminated[] = {L'a', L'b'};
    // sizeof counts both NULs, so all four characters reach the registry and the reader has to
    // stop at the first NUL itself.
    const wchar_t twoParts[] = {L'x', L'\0', L'y', L'\0'};
    const BYTE binary[] = {1, 2, 3};
    const DWORD shortDword = 7;
    ASSERT_EQ(RawSet(L"unterminated", REG_SZ, unterminated, sizeof unterminated), ERROR_SUCCESS);
    ASSERT_EQ(RawSet(L"twoParts", REG_SZ, twoParts, sizeof twoParts), ERROR_SUCCESS);
    ASSERT_EQ(RawSet(L"binary", REG_BINARY, binary, sizeof binary), ERROR_SUCCESS);
    // Just two of the four bytes are stored. They still spell 7, but a number of the wrong size
    // has to be refused and not filled up.
    ASSERT_EQ(RawSet(L"shortDword", REG_DWORD, &shortDword, 2), ERROR_SUCCESS);
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, key_.Path(), L"unterminated")->text, L"ab");
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, key_.Path(), L"twoParts")->text, L"x");
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, key_.Path(), L"binary"));
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, key_.Path(), L"shortDword"));
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeysAreMadeWithTheirParents) {
    const std::wstring deep = key_.Sub(L"Pelorin\\Setup");
    EXPECT_FALSE(RegKeyExists(RegRoot::CurrentUser, deep));
    // Neither Pelorin nor Setup exists yet; this one write has to make both.
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, deep, L"Key_DS", L"one"));
    ASSERT_TRUE(
        RegWriteString(RegRoot::CurrentUser, key_.Sub(L"PELORIN\\setup"), L"KEY_ds", L"two"));
    // The second write used other capitals for the key and the value. Reading "two" under a third
    // spelling shows that it replaced the first and did not add another.
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, key_.Sub(L"pelorin\\SETUP"), L"key_ds")->text, L"two");
    EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, key_.Sub(L"pelorin")));
    EXPECT_FALSE(RegKeyExists(RegRoot::CurrentUser, key_.Sub(L"pelorin\\none")));
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, key_.Sub(L"none"), L"key_ds"));
}

TEST_F(RegistryTest, DeleteValue) {
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, key_.Path(), L"a", L"1"));
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, key_.Path(), L"b", L"2"));
    EXPECT_FALSE(RegDeleteValue(RegRoot::CurrentUser, key_.Path(), L"missing"));
    EXPECT_FALSE(RegDeleteValue(RegRoot::CurrentUser, key_.Sub(L"none"), L"a"));
    // Written as "a" and deleted as "A", because value names ignore case.
    EXPECT_TRUE(RegDeleteValue(RegRoot::CurrentUser, key_.Path(), L"A"));
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, key_.Path(), L"a"));
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, key_.Path(), L"b")->text, L"2");
    // Removing a value leaves its key in place.
    EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, key_.Path()));
}

TEST_F(RegistryTest, BadInputIsRefusedAndCreatesNothing) {
    const std::wstring k = key_.Path();
    // Windows allows 16383 characters in a value name, so this is one too many.
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k, std::wstring(16384, L'n'), L"v"));
    // A single key name may have 255 characters; the last part of this path has 256.
    EXPECT_FALSE(
        RegWriteString(RegRoot::CurrentUser, k + L"\\" + std::wstring(256, L'k'), L"n", L"v"));
    // Two backslashes in a row, or one at the end as in the next line, leave a part of the path
    // without a name.
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k + L"\\\\b", L"n", L"v"));
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k + L"\\", L"n", L"v"));
    // Line breaks are refused in a name, though the round trip above accepts them in a value's
    // text.
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k, L"line\nbreak", L"v"));
    // 600000 characters of UTF-16 take 1200000 bytes.
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k, L"n", std::wstring(600000, L'v')));
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k, L"n", std::wstring(L"a\0b", 3)));
    // Half of a surrogate pair, and the next line has the other half. Together they encode one
    // character, but neither is valid text alone.
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k, L"n", std::wstring(1, wchar_t(0xD83D))));
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, k, L"n", std::wstring(1, wchar_t(0xDE00))));
    EXPECT_FALSE(RegWrite(RegRoot::CurrentUser, k, L"n", {static_cast<RegType>(3), L"", 0}));
    // Each write above was refused before it touched the registry; one that made the key first and
    // failed later would show here.
    EXPECT_FALSE(RegKeyExists(RegRoot::CurrentUser, k));
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, std::wstring(40000, L'k'), L"n"));
    // The length of 10 keeps the NUL in the path. Cut off there, it would ask about the existing
    // key Software instead.
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, std::wstring(L"Software\0x", 10), L"n"));
}

TEST_F(RegistryTest, MachineKeysAreReadable) {
    // Reads a value Windows itself keeps, as tests without elevated rights cannot write their own
    // below this root.
    auto name =
        RegRead(RegRoot::LocalMachine,
                L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", L"ComputerName");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->type, RegType::String);
    EXPECT_FALSE(name->text.empty());
    EXPECT_TRUE(RegKeyExists(RegRoot::ClassesRoot, L"CLSID"));
}

TEST(RegistryStore, HasNoFolderOfFiles) {
    // The values live in the registry itself here, so there is no folder to name.
    EXPECT_EQ(RegStoreDir(), L"");
}

// A 64-bit program sees the machine's software keys of 32-bit programs under WOW6432Node; ours
// must land there, where the 32-bit program of the same name always kept them.
TEST(RegistryView, MachineSoftwareKeysAreThoseOfThe32BitView) {
    const std::wstring name = testing::UniqueName(L"PelorinTest-");
    if (!RegWriteDword(RegRoot::LocalMachine, L"Software\\" + name, L"d", 5)) {
        GTEST_SKIP() << "writing below HKEY_LOCAL_MACHINE needs an elevated process";
    }
    HKEY seen = nullptr;
    // The 64-bit view is asked for outright, so that WOW6432Node is a visible key and the path is
    // not redirected.
    const LSTATUS inWow =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\WOW6432Node\\" + name).c_str(), 0,
                        KEY_READ | KEY_WOW64_64KEY, &seen);
    if (seen != nullptr) {
        ::RegCloseKey(seen);
    }
    seen = nullptr;
    // Opened in the same view without WOW6432Node, where the key must not appear.
    const LSTATUS inNative = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\" + name).c_str(), 0,
                                             KEY_READ | KEY_WOW64_64KEY, &seen);
    if (seen != nullptr) {
        ::RegCloseKey(seen);
    }
    // Our own read has to find the value where our write put it, and has to come before the key is
    // deleted.
    EXPECT_EQ(RegRead(RegRoot::LocalMachine, L"Software\\" + name, L"d")->dword, 5u);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\" + name).c_str(), KEY_WOW64_32KEY, 0);
    // The two results were kept until now, so the key is already removed when they are judged.
    EXPECT_EQ(inWow, ERROR_SUCCESS);
    EXPECT_NE(inNative, ERROR_SUCCESS);
}

} // namespace
} // namespace platform
