/*
 * Checks the registry calls that keep each root in an export file of its own inside a store
 * folder. Tests write and read through these calls and, beside them, look at the raw file with
 * Slurp or replace it with Put, which shows what is really on disk and that reads follow it. The
 * folder comes from PELORIN_REGISTRY_DIR or, without it, from the user's configuration folder, and
 * some tests switch it midway. The last test lets several processes and threads write to one file
 * at once.
 */
#include "platform/registry.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform_test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;

const std::wstring kKey = L"Software\\Pelorin";

class RegistryTest : public IsolatedTest {
protected:
    // Builds the path from the temporary folder without asking the registry code, so it only fits
    // while the fixture's own store folder is in force. Tests that change or unset
    // PELORIN_REGISTRY_DIR spell out their paths instead.
    std::string StoreFile(const char* root = "HKEY_CURRENT_USER") const {
        return temp_.Sub("registry") + "/" + root + ".reg";
    }
    // Reads in binary mode so that comparisons are exact to the byte. A file that cannot be opened
    // yields an empty string, not an error.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces the whole file. The unnamed stream is destroyed at the end of the statement, so the
    // text is written out before the next call reads it. A failed open goes unreported, and no
    // folder is created here.
    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
};

struct RoundTrip {
    RegRoot root;
    RegValue value;
};

// Uses WithParamInterface because TestWithParam would bring in a second ::testing::Test base next
// to the one from the fixture.
class RegistryRoundTrip : public RegistryTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RegistryRoundTrip, ReadsBackWhatWasWritten) {
    const RoundTrip& c = GetParam();
    ASSERT_TRUE(RegWrite(c.root, kKey, L"value", c.value));
    auto read = RegRead(c.root, kKey, L"value");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, c.value.type);
    // Compares only the field that belongs to the type; the other one carries no meaning for the
    // value.
    if (c.value.type == RegType::Dword) {
        EXPECT_EQ(read->dword, c.value.dword);
    } else {
        EXPECT_EQ(read->text, c.value.text);
    }
}

// The numbers cover both ends of the 32-bit range. The empty string must come back as a present
// value with empty text, and the last text holds line breaks that a quoted line of the file cannot
// carry.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryRoundTrip,
    ::testing::Values(
        RoundTrip{RegRoot::CurrentUser, {RegType::String, L"/home/u/VoroDSAi", 0}},
        RoundTrip{RegRoot::CurrentUser, {RegType::String, L"", 0}},
        RoundTrip{RegRoot::LocalMachine, {RegType::Dword, L"", 0xFFFFFFFFu}},
        RoundTrip{RegRoot::LocalMachine, {RegType::Dword, L"", 0}},
        RoundTrip{RegRoot::ClassesRoot, {RegType::ExpandString, L"%USERPROFILE%\\x", 0}},
        RoundTrip{RegRoot::CurrentUser, {RegType::String, L"q\"uo\\te\\\" 中文 😀", 0}},
        RoundTrip{RegRoot::CurrentUser, {RegType::String, L"two\nlines\r\n", 0}}));

TEST_F(RegistryTest, EachRootHasItsOwnExportFile) {
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, kKey, L"a", L"1"));
    ASSERT_TRUE(RegWriteDword(RegRoot::LocalMachine, L"software\\Pelorin\\Setup", L"TryNo", 3));
    EXPECT_FALSE(RegRead(RegRoot::ClassesRoot, kKey, L"a"));
    // The same key does exist under this root, as the parent of Setup written above, but the value
    // "a" belongs to the other root's file.
    EXPECT_FALSE(RegRead(RegRoot::LocalMachine, kKey, L"a"));
    EXPECT_EQ(Slurp(StoreFile()), "Windows Registry Editor Version 5.00\n\n"
                                  "[HKEY_CURRENT_USER\\Software]\n\n"
                                  "[HKEY_CURRENT_USER\\Software\\Pelorin]\n"
                                  "\"a\"=\"1\"\n\n");
    EXPECT_NE(Slurp(StoreFile("HKEY_LOCAL_MACHINE")).find("\"TryNo\"=dword:00000003"),
              std::string::npos);
    // Only the stores and their lock files: no temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(temp_.Sub("registry"))) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name.ends_with(".reg") || name.ends_with(".reg.lock")) << name;
    }
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheFirstCase) {
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, L"Software\\Pelorin", L"Key_DS", L"one"));
    // Matches key and value despite the different case, so it replaces the data only. The file
    // checks below find the first spelling together with the second text.
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, L"SOFTWARE\\pelorin", L"KEY_ds", L"two"));
    auto read = RegRead(RegRoot::CurrentUser, L"software\\PELORIN", L"key_ds");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, L"two");
    EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, L"SOFTWARE"));
    EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, L"software\\pelorin"));
    EXPECT_FALSE(RegKeyExists(RegRoot::CurrentUser, L"software\\pelorin\\none"));
    std::string text = Slurp(StoreFile());
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Pelorin]"), std::string::npos);
    EXPECT_NE(text.find("\"Key_DS\"=\"two\""), std::string::npos);
}

TEST_F(RegistryTest, ExpandStringIsStoredAsHexAndNeverExpanded) {
    // The variable really exists, so an expansion on writing or reading would turn the text into
    // expanded\x and fail the comparison.
    env_.Set("PELORIN_TEST_VAR", "expanded");
    ASSERT_TRUE(RegWrite(RegRoot::CurrentUser, kKey, L"dir",
                         {RegType::ExpandString, L"%PELORIN_TEST_VAR%\\x", 0}));
    auto read = RegRead(RegRoot::CurrentUser, kKey, L"dir");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, RegType::ExpandString);
    EXPECT_EQ(read->text, L"%PELORIN_TEST_VAR%\\x");
    // The bytes 25,00,50,00 are "%P" in little-endian UTF-16, the start of the unexpanded text.
    EXPECT_NE(Slurp(StoreFile()).find("\"dir\"=hex(2):25,00,50,00"), std::string::npos);
}

TEST_F(RegistryTest, EveryReadSeesTheFileAsItIsNow) {
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, kKey, L"v", L"old"));
    // Changes the file behind the registry calls. A copy cached by the write above would still
    // answer "old".
    Put(StoreFile(),
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Pelorin]\n"
        "\"v\"=\"edited by hand\"\n");
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, kKey, L"v")->text, L"edited by hand");
    fs::remove(StoreFile());
    // A store file that is gone reads like an empty store.
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, kKey, L"v"));
}

TEST_F(RegistryTest, CorruptFileReadsEmptyAndIsKeptAsBackupOnNextWrite) {
    const std::string garbage = "this is not\x01\x02 a registry file\n[[[";
    Put(StoreFile(), garbage);
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, kKey, L"v"));
    EXPECT_FALSE(RegKeyExists(RegRoot::CurrentUser, L"Software"));
    EXPECT_EQ(Slurp(StoreFile()), garbage); // reading never touches it

    // The first write after the damage starts from an empty store, and the unreadable content has
    // to move aside before the new file takes its place.
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, kKey, L"v", L"fresh"));
    EXPECT_EQ(Slurp(StoreFile() + ".bak"), garbage);
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, kKey, L"v")->text, L"fresh");

    // A second broken file does not replace the first backup.
    const std::string second = "Windows Registry Editor Version 5.00\n\nnot a line\n";
    Put(StoreFile(), second);
    ASSERT_TRUE(RegWriteDword(RegRoot::CurrentUser, kKey, L"d", 7));
    EXPECT_EQ(Slurp(StoreFile() + ".bak"), garbage);
    // The name ending in .bak is taken, so the next backup gets a number and the first one stays
    // untouched.
    EXPECT_EQ(Slurp(StoreFile() + ".1.bak"), second);
    // The value was lost when Put overwrote the file, and the backup is not searched for it.
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, kKey, L"v"));
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, kKey, L"d")->dword, 7u);
}

TEST_F(RegistryTest, DeleteValue) {
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, kKey, L"a", L"1"));
    ASSERT_TRUE(RegWriteString(RegRoot::CurrentUser, kKey, L"b", L"2"));
    EXPECT_FALSE(RegDeleteValue(RegRoot::CurrentUser, kKey, L"missing"));
    EXPECT_TRUE(RegDeleteValue(RegRoot::CurrentUser, kKey, L"A"));
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, kKey, L"a"));
    EXPECT_EQ(RegRead(RegRoot::CurrentUser, kKey, L"b")->text, L"2");
    // The key still holds "b"; deleting one value must affect neither its neighbour nor the key.
    EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, kKey));
}

TEST_F(RegistryTest, BadInputIsRefusedAndWritesNothing) {
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, kKey, std::wstring(16384, L'n'), L"v"));
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, std::wstring(256, L'k'), L"n", L"v"));
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, L"a\\\\b", L"n", L"v"));
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, L"a\\", L"n", L"v"));
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, kKey, L"line\nbreak", L"v"));
    // 600000 characters need 1.2 million bytes in UTF-16, which is over the size limit for one
    // value.
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, kKey, L"n", std::wstring(600000, L'v')));
    // The length of 3 is given so that the zero in the middle stays part of the string.
    EXPECT_FALSE(RegWriteString(RegRoot::CurrentUser, kKey, L"n", std::wstring(L"a\0b", 3)));
    // The cast gets a type number past the compiler, so the refusal has to happen at run time.
    EXPECT_FALSE(RegWrite(RegRoot::CurrentUser, kKey, L"n", {static_cast<RegType>(3), L"", 0}));
    // The refusals must come before the store is touched: not even an empty file may appear.
    EXPECT_FALSE(fs::exists(StoreFile()));
    // An impossible key name is no error for a reader; the value is simply not there.
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, std::wstring(40000, L'k'), L"n"));
}

TEST_F(RegistryTest, StoreFolderIsCreatedOrTheWriteFails) {
    env_.Set("PELORIN_REGISTRY_DIR", temp_.Sub("deep/er/store"));
    EXPECT_TRUE(RegWriteDword(RegRoot::CurrentUser, kKey, L"d", 1));
    EXPECT_TRUE(fs::exists(temp_.Sub("deep/er/store/HKEY_CURRENT_USER.reg")));

    // A regular file stands where a parent folder would be needed, so the store folder cannot be
    // created. Writing reports failure, and reading finds nothing.
    Put(temp_.Sub("a-file"), "x");
    env_.Set("PELORIN_REGISTRY_DIR", temp_.Sub("a-file/store"));
    EXPECT_FALSE(RegWriteDword(RegRoot::CurrentUser, kKey, L"d", 1));
    EXPECT_FALSE(RegRead(RegRoot::CurrentUser, kKey, L"d"));

    // A single name of 5000 characters exceeds what Linux accepts in a path.
    env_.Set("PELORIN_REGISTRY_DIR", "/" + std::string(5000, 'x'));
    EXPECT_FALSE(RegWriteDword(RegRoot::CurrentUser, kKey, L"d", 1));
}

TEST_F(RegistryTest, DefaultStoreFolderIsUnderConfigHome) {
    // Without the override the store falls back to the configuration folder. The expected path
    // lies in the temporary folder, so this also depends on the fixture redirecting that folder.
    env_.Unset("PELORIN_REGISTRY_DIR");
    EXPECT_EQ(RegStoreDir(), temp_.WSub("config/Pelorin/registry"));
    ASSERT_TRUE(RegWriteDword(RegRoot::CurrentUser, kKey, L"d", 5));
    EXPECT_TRUE(fs::exists(temp_.Sub("config/Pelorin/registry/HKEY_CURRENT_USER.reg")));
}

// Two processes, each with two threads, write their own values at the same time; every value
// must survive.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    constexpr int kPerThread = 25;
    auto writeMany = [](int writer) {
        bool ok = true;
        // Each writer uses its own names, such as w0_0 to w0_24, within one shared file. If two
        // writers read the same old state, the later one would wipe out the other's value, and
        // that name would be missing at the end.
        for (int i = 0; i < kPerThread; ++i) {
            std::wstring name = L"w" + std::to_wstring(writer) + L"_" + std::to_wstring(i);
            // The write stands to the left of && so that it runs even after an earlier failure,
            // while ok still remembers that failure.
            ok = RegWriteDword(RegRoot::CurrentUser, kKey, name, static_cast<std::uint32_t>(i)) &&
                 ok;
        }
        return ok;
    };
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        // Forks before this test has started any thread; the threads are created inside each
        // child.
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            bool ok1 = false;
            // Process 0 runs writers 0 and 1, process 1 runs writers 2 and 3, so the four name
            // ranges never overlap.
            std::thread other([&] { ok1 = writeMany(p * 2 + 1); });
            bool ok0 = writeMany(p * 2);
            // The join must come before ok1 is read, as the other thread writes it. The child then
            // leaves through _exit, which skips the exit handlers and destructors it inherited
            // from the test program.
            other.join();
            ::_exit(ok0 && ok1 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Runs after both children have ended, so the file is final: 4 writers with 25 values each
    // make 100 reads.
    for (int writer = 0; writer < 4; ++writer) {
        for (int i = 0; i < kPerThread; ++i) {
            std::wstring name = L"w" + std::to_wstring(writer) + L"_" + std::to_wstring(i);
            auto read = RegRead(RegRoot::CurrentUser, kKey, name);
            ASSERT_TRUE(read) << cf::WideToUtf8(name);
            EXPECT_EQ(read->dword, static_cast<std::uint32_t>(i));
        }
    }
}

} // namespace
} // namespace platform
