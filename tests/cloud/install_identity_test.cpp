/*
 * Checks how install records are read back from the registry store and the package variant file,
 * and how an install identifier is chosen, generated and kept. The reader tests write a record
 * through the fixture's helpers and compare what comes back, including for missing, wrongly typed
 * and oversized values. ComposeUuidText and Md5Hex are pinned with fixed inputs, and
 * InstallIdentity goes through a first and a next start on one store. It reads the store when
 * constructed and generates only in EnsureUuid, so a test has to write its records before it
 * creates the object.
 */
#include "cloud/install_identity.h"

#include "common/test_env.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "support/utf.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <regex>
#include <set>
#include <thread>
#include <vector>
#ifdef _WIN32
#include "common/program_key_win.h"
#endif

namespace {

namespace fs = std::filesystem;
using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

// An install folder as the setup program records it on this system, without the last separator.
#ifdef _WIN32
constexpr wchar_t kInstallFolder[] = L"C:\\Program Files\\VoroDSAi";
#else
constexpr wchar_t kInstallFolder[] = L"/opt/VoroDSAi";
#endif

// Appends without looking at what is already there, so the folder must come without a trailing
// separator, as kInstallFolder does.
std::wstring WithSeparator(const std::wstring& folder) {
    return folder + platform::kPathSeparator;
}

// The count is of pieces, not of units: 130 times one emoji is 260 wchar_t where wchar_t has 16
// bits, but 130 where it has 32.
std::wstring Repeat(const std::wstring& piece, size_t times) {
    std::wstring text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// Members are built in declaration order and destroyed in reverse, so `user_` exists before the
// Windows keys and outlives them. Tests such as the first-start one need a store without an
// identifier when they begin.
class InstallIdentityTest : public ::testing::Test {
protected:
    // A failed ASSERT_TRUE returns from this helper only. The test is marked as failed but runs
    // on, so a later mismatch may merely follow from the failed write.
    static void SetSetup(const wchar_t* name, const std::wstring& text) {
        ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kSetupKey, name, text));
    }
    static void SetClassesUuid(const std::wstring& text) {
        ASSERT_TRUE(platform::RegWriteString(RegRoot::ClassesRoot, kIdentityKey, kUuidValue, text));
    }
    // Reads the raw record instead of going through ReadInstallUuid, so that a test can check its
    // type and tell a value that was never written from one that reads as empty.
    static std::optional<RegValue> ClassesUuid() {
        return platform::RegRead(RegRoot::ClassesRoot, kIdentityKey, kUuidValue);
    }
    // Writes the package variant file below `folder`.
    static void WriteVariantFile(const fs::path& folder, const std::string& text) {
        fs::create_directories(folder / "ressrc/chs");
        // Binary mode keeps the line ends as the case spells them; text mode on Windows would turn
        // a bare LF into CR LF. The temporary stream is closed at the end of this statement, so
        // the text is in the file before a reader opens it.
        std::ofstream(folder / "ressrc/chs/uplive.svr", std::ios::binary) << text;
    }

    testenv::IsolatedUser user_;
#ifdef _WIN32
    testenv::ProgramKey setup_{HKEY_LOCAL_MACHINE, kSetupKey};
    testenv::ProgramKey uninstall_{HKEY_LOCAL_MACHINE, kUninstallKey};
    testenv::ProgramKey identity_{HKEY_CLASSES_ROOT, kIdentityKey};
#endif
};

TEST_F(InstallIdentityTest, ReadersReturnTheSetupRecords) {
    SetSetup(L"tid1", L"11");
    SetSetup(L"tid2", L"渠道2");
    SetSetup(L"installpath", kInstallFolder);
    ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kUninstallKey, L"DisplayVersion",
                                         L"1.0.3.7"));
    SetClassesUuid(L"0123456789abcdef0123456789abcdef");

    EXPECT_EQ(ReadTid1(), L"11");
    EXPECT_EQ(ReadTid2(), L"渠道2");
    // The record was written without the last separator, and the reader adds it.
    EXPECT_EQ(ReadInstallPath(), WithSeparator(kInstallFolder));
    EXPECT_EQ(ReadDisplayVersion(), L"1.0.3.7");
    EXPECT_EQ(ReadInstallUuid(), L"0123456789abcdef0123456789abcdef");
}

TEST_F(InstallIdentityTest, ExpandStringsAreTakenLiterally) {
    // The text holds a variable reference on purpose: a reader that expanded this type would
    // return something other than the stored characters.
    ASSERT_TRUE(platform::RegWrite(RegRoot::LocalMachine, kSetupKey, L"tid1",
                                   RegValue{RegType::ExpandString, L"%HOME%\\x", 0}));
    EXPECT_EQ(ReadTid1(), L"%HOME%\\x");
}

// One stored value tried on three readers, which must all give the same `expected` text.
struct BadValueCase {
    const char* label;
    std::optional<RegValue> value; // nothing: the value is not written at all
    std::wstring expected;
};

// GoogleTest finds this overload through the namespace of the argument and uses it in failure
// messages; without it the case would be printed as raw bytes.
void PrintTo(const BadValueCase& c, std::ostream* out) {
    *out << c.label;
}

class InstallIdentityBadValueTest : public InstallIdentityTest,
                                    public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(InstallIdentityBadValueTest, ChannelAndIdentifierReadersFallBackToEmpty) {
    const BadValueCase& c = GetParam();
    // With no value the writes are skipped and the readers meet an absent record, which must give
    // the same empty text as an unusable one.
    if (c.value) {
        for (const wchar_t* name : {L"tid1", L"tid2"})
            ASSERT_TRUE(platform::RegWrite(RegRoot::LocalMachine, kSetupKey, name, *c.value));
        ASSERT_TRUE(platform::RegWrite(RegRoot::ClassesRoot, kIdentityKey, kUuidValue, *c.value));
    }
    EXPECT_EQ(ReadTid1(), c.expected);
    EXPECT_EQ(ReadTid2(), c.expected);
    EXPECT_EQ(ReadInstallUuid(), c.expected);
}

// The limit is 259 UTF-16 units, and a longer text is dropped whole, not cut. The emoji case has
// 130 characters of two units each, 260 in all, so it is refused even where wchar_t holds a whole
// character and the string's size is only 130.
INSTANTIATE_TEST_SUITE_P(
    Values, InstallIdentityBadValueTest,
    ::testing::Values(
        BadValueCase{"missing", std::nullopt, L""},
        BadValueCase{"dword", RegValue{RegType::Dword, L"", 11}, L""},
        BadValueCase{"longest_that_fits", RegValue{RegType::String, std::wstring(259, L'a'), 0},
                     std::wstring(259, L'a')},
        BadValueCase{"one_too_long", RegValue{RegType::String, std::wstring(260, L'a'), 0}, L""},
        // Characters beyond the basic plane take two units of the buffer each.
        BadValueCase{"too_long_in_utf16", RegValue{RegType::String, Repeat(L"\U0001F600", 130), 0},
                     L""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(InstallIdentityTest, InstallPathEndsInOneSeparator) {
    // An absent or empty path stays empty. A lone separator here would turn paths built on it into
    // paths from the root of the drive or file system.
    EXPECT_EQ(ReadInstallPath(), L"");
    SetSetup(L"installpath", WithSeparator(kInstallFolder));
    EXPECT_EQ(ReadInstallPath(), WithSeparator(kInstallFolder));
    SetSetup(L"installpath", L"");
    EXPECT_EQ(ReadInstallPath(), L"");
}

struct TryNoCase {
    const char* label;
    std::string fileText; // empty: no file
    int expected;
};

void PrintTo(const TryNoCase& c, std::ostream* out) {
    *out << c.label;
}

class InstallIdentityTryNoTest : public InstallIdentityTest,
                                 public ::testing::WithParamInterface<TryNoCase> {};

TEST_P(InstallIdentityTryNoTest, ReadsTheVariantFileOfTheInstallFolder) {
    // The folder lies below the test user's root, so the variant file is written there and not
    // into a real install.
    const fs::path folder = user_.root() / "install";
    fs::create_directories(folder);
    SetSetup(L"installpath", folder.wstring()); // without the trailing separator
    if (!GetParam().fileText.empty())
        WriteVariantFile(folder, GetParam().fileText);
    EXPECT_EQ(ReadTryNo(), GetParam().expected);
}

// Section and key names match in any letter case, a byte order mark is skipped, and quotes around
// the number are dropped. Reading stops at the first character that is no digit, so 3abc gives 3.
// A result of 0 covers a missing file, section or key as well as text without a number, so callers
// can't tell these apart from a stored 0.
INSTANTIATE_TEST_SUITE_P(Files, InstallIdentityTryNoTest,
                         ::testing::Values(TryNoCase{"plain", "[Common]\r\nTryNo=7\r\n", 7},
                                           TryNoCase{"bom_and_lf",
                                                     "\xEF\xBB\xBF[common]\ntryno = 12\n", 12},
                                           TryNoCase{"trailing_text", "[Common]\nTryNo=3abc\n", 3},
                                           TryNoCase{"negative", "[Common]\nTryNo=-2\n", -2},
                                           TryNoCase{"not_a_number", "[Common]\nTryNo=abc\n", 0},
                                           TryNoCase{"key_missing", "[Common]\nOther=5\n", 0},
                                           TryNoCase{"other_section", "[Rare]\nTryNo=5\n", 0},
                                           TryNoCase{"comment_and_blank_lines",
                                                     "; variant\r\n\r\n[Common]\r\n"
                                                     "; TryNo=1\r\nTryNo=4\r\n",
                                                     4},
                                           TryNoCase{"quoted", "[Common]\nTryNo=\"6\"\n", 6},
                                           TryNoCase{"garbage", "\x01\x02\xFF not an ini file", 0},
                                           TryNoCase{"no_file", "", 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(InstallIdentityTest, TryNoWithoutInstallFolderIgnoresTheWorkingFolder) {
    // A variant file reachable by the bare relative name must not be picked up.
    testenv::TempDir work;
    WriteVariantFile(work.path(), "[Common]\nTryNo=9\n");
    // The working folder belongs to the whole process. It is put back before the result is checked
    // and before `work` goes out of scope, so that later tests don't start in a folder that is
    // gone.
    const fs::path before = fs::current_path();
    fs::current_path(work.path());
    const int tryNo = ReadTryNo();
    fs::current_path(before);
    EXPECT_EQ(tryNo, 0);
}

// A null pointer means that the value is not written, which differs from writing an empty string.
struct ChannelCase {
    const wchar_t* tid1;
    const wchar_t* tid2;
    bool alternate;
};

// This suite has no name generator, so its tests are merely numbered and this text tells which
// pair failed.
void PrintTo(const ChannelCase& c, std::ostream* out) {
    *out << (c.tid1 ? cf::WideToUtf8(c.tid1) : "(none)") << " / "
         << (c.tid2 ? cf::WideToUtf8(c.tid2) : "(none)");
}

class InstallIdentityChannelTest : public InstallIdentityTest,
                                   public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(InstallIdentityChannelTest, AlternateChannelNeedsBothValuesExactly) {
    if (GetParam().tid1)
        SetSetup(L"tid1", GetParam().tid1);
    if (GetParam().tid2)
        SetSetup(L"tid2", GetParam().tid2);
    EXPECT_EQ(IsAlternateChannel(), GetParam().alternate);
}

// Only the pair 11 and 1 is the alternate channel. The values are compared as text, not as
// numbers: 011 and a 1 with a trailing space both fail, and so does the pair the other way round.
INSTANTIATE_TEST_SUITE_P(
    Values, InstallIdentityChannelTest,
    ::testing::Values(ChannelCase{L"11", L"1", true}, ChannelCase{L"11", L"2", false},
                      ChannelCase{L"11", L"1 ", false}, ChannelCase{L"011", L"1", false},
                      ChannelCase{L"11", nullptr, false}, ChannelCase{nullptr, L"1", false},
                      ChannelCase{L"1", L"11", false}));

TEST_F(InstallIdentityTest, ComposesTheSourcesInTheirFixedOrderAndFormats) {
    UuidSources s;
    s.randomNumber = 42;
    s.guid = Guid{0x0123ABCD, 0xBEEF, 0xCAFE, {0xDE, 0xAD, 0x01, 0x02, 0x0A, 0x0B, 0xFF, 0x10}};
    s.now = platform::LocalTime{2024, 3, 9, 7, 5, 4, 12};
    s.hostName = "WORKSTATION";
    s.freeBytes = 0x100000005ull; // only the low 32 bits count

    // The number is padded to five digits, so 42 gives 00042. In the GUID only the third group is
    // lower case. The time follows as milliseconds, minute, day, year, hour, second and month: 012
    // 05 09 2024 07 04 03. Then come the MD5 of the host name and the low 32 bits of the free
    // bytes in ten digits, here 5.
    const std::string text = ComposeUuidText(s);
    EXPECT_EQ(text, "00042"
                    "0123ABCDBEEFcafeDEAD01020A0BFF10"
                    "01205092024070403"
                    "1e98e9309539cce5965eda7740a62af4"
                    "0000000005");
    EXPECT_EQ(Md5Hex(text), "2958eee423dfbe0ef2efadbf45970171");
}

TEST_F(InstallIdentityTest, AMissingOrAllZeroGuidAddsNothing) {
    UuidSources s;
    // Five digits are a minimum width, so a ten-digit number appears in full.
    s.randomNumber = 1234567890;
    s.now = platform::LocalTime{1999, 12, 31, 23, 59, 58, 999};
    s.freeBytes = 0xFFFFFFFFull;
    // The host name was left empty, so its part is the MD5 of no bytes. It still takes its 32
    // characters, whereas an absent GUID leaves no gap.
    const std::string expected = "1234567890"
                                 "99959311999235812"
                                 "d41d8cd98f00b204e9800998ecf8427e"
                                 "4294967295";
    EXPECT_EQ(ComposeUuidText(s), expected);
    s.guid = Guid{};
    EXPECT_EQ(ComposeUuidText(s), expected);
}

TEST_F(InstallIdentityTest, Md5IsTheRfc1321Digest) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // This input has 80 bytes, more than one 64-byte MD5 block, so it also covers the state
    // carried from block to block.
    EXPECT_EQ(
        Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
        "57edf4a22be3c955ac49da2e2107b67a");
}

TEST_F(InstallIdentityTest, GeneratedIdentifiersAre32LowerHexDigitsAndDiffer) {
    // regex_match has to cover the whole string, so extra characters before or after the 32 digits
    // fail too.
    const std::wregex form(L"[0-9a-f]{32}");
    std::set<std::wstring> seen;
    for (int i = 0; i < 5; ++i) {
        const std::wstring uuid = InstallIdentity::GenerateUuid();
        EXPECT_TRUE(std::regex_match(uuid, form)) << cf::WideToUtf8(uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 5u); // the random GUID differs even within one second
}

TEST_F(InstallIdentityTest, GatheredSourcesDescribeThisMachine) {
    const UuidSources s = InstallIdentity::GatherUuidSources();
    // Must hold before the optional is dereferenced below. The version of a GUID is in the top
    // four bits of data3: 0x4ABC >> 12 is 4.
    ASSERT_TRUE(s.guid.has_value());
    EXPECT_EQ(s.guid->data3 >> 12, 4); // a random GUID
    EXPECT_EQ(s.hostName, platform::HostName());
    EXPECT_GT(s.freeBytes, 0u);
    EXPECT_GE(s.now.year, 2024);
}

TEST_F(InstallIdentityTest, FirstStartGeneratesAndStoresAndTheNextStartReadsItBack) {
    InstallIdentity first;
    // Construction only reads the store; nothing is generated until EnsureUuid is called.
    EXPECT_EQ(first.Uuid(), L"");
    first.EnsureUuid();
    const std::wstring uuid = first.Uuid();
    EXPECT_TRUE(std::regex_match(uuid, std::wregex(L"[0-9a-f]{32}")));
    ASSERT_TRUE(ClassesUuid().has_value());
    EXPECT_EQ(ClassesUuid()->type, RegType::String);
    EXPECT_EQ(ClassesUuid()->text, uuid);
    EXPECT_EQ(ReadInstallUuid(), uuid);

    // A second object stands for the next start of the program. It finds the identifier while
    // being constructed, and its EnsureUuid then leaves both the object and the record alone.
    InstallIdentity next;
    EXPECT_EQ(next.Uuid(), uuid);
    next.EnsureUuid();
    EXPECT_EQ(next.Uuid(), uuid);
    EXPECT_EQ(ClassesUuid()->text, uuid);
}

TEST_F(InstallIdentityTest, SetupIdentifierWinsAndNothingIsWritten) {
    // The text is deliberately not 32 hex digits: an identifier from setup is taken as it stands,
    // without a check of its form.
    SetSetup(L"uuid", L"Setup-Made-Identifier");
    InstallIdentity identity;
    EXPECT_EQ(identity.Uuid(), L"Setup-Made-Identifier");
    identity.EnsureUuid();
    EXPECT_EQ(identity.Uuid(), L"Setup-Made-Identifier");
    EXPECT_FALSE(ClassesUuid().has_value());
    // ReadInstallUuid looks only at the classes record, so it stays empty although the identity
    // has an identifier.
    EXPECT_EQ(ReadInstallUuid(), L"");
}

TEST_F(InstallIdentityTest, SetupIdentifierOverridesTheStoredOne) {
    SetClassesUuid(L"ffffffffffffffffffffffffffffffff");
    SetSetup(L"uuid", L"from-setup");
    EXPECT_EQ(InstallIdentity().Uuid(), L"from-setup");
}

TEST_F(InstallIdentityTest, ASetupIdentifierOfAnotherTypeFallsBackToTheStoredOne) {
    // A number under the setup name counts as no setup identifier. EnsureUuid must then keep the
    // stored one and not generate a replacement.
    ASSERT_TRUE(platform::RegWriteDword(RegRoot::LocalMachine, kSetupKey, L"uuid", 5));
    SetClassesUuid(L"0123456789abcdef0123456789abcdef");
    InstallIdentity identity;
    EXPECT_EQ(identity.Uuid(), L"0123456789abcdef0123456789abcdef");
    identity.EnsureUuid();
    EXPECT_EQ(ClassesUuid()->text, L"0123456789abcdef0123456789abcdef");
}

// The store is made unwritable by a file where its folder would be: only the Linux store is files.
// The Windows registry would need its access rules changed, which a process of ours may override.
#ifndef _WIN32
TEST_F(InstallIdentityTest, UnwritableStoreStillLeavesAnIdentifierForThisRun) {
    const fs::path blocker = user_.root() / "blocker";
    std::ofstream(blocker) << "a file where the store's folder would be";
    // No folder can be created below a regular file, so storing the identifier fails while
    // generating it still works.
    testenv::ScopedEnv store("PELORIN_REGISTRY_DIR", (blocker / "registry").string());

    InstallIdentity identity;
    identity.EnsureUuid();
    EXPECT_EQ(identity.Uuid().size(), 32u);
    // Nothing was stored, so the identifier exists only in the object above.
    EXPECT_EQ(ReadInstallUuid(), L"");
}
#endif

TEST_F(InstallIdentityTest, ConcurrentFirstCallsBuildOneObject) {
    struct Slow {
        explicit Slow(std::atomic<int>& built) { ++built; }
    };
    FirstUseSlot<Slow> slot;
    std::atomic<int> built{0};
    std::latch go(1);
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<const Slow*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes `i` while the threads run.
        threads.emplace_back([&, i] {
            go.wait();
            seen[i] = &slot.Get([&] {
                // The sleep keeps the first build going long enough for the other threads,
                // released together by the latch, to call Get before it is done.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return new Slow(built);
            });
        });
    }
    go.count_down();
    // Joining first makes the threads' writes to `seen` visible here and keeps the captured locals
    // alive while they are in use.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(built.load(), 1);
    for (const Slow* p : seen)
        EXPECT_EQ(p, seen[0]);
}

TEST_F(InstallIdentityTest, InstanceIsOneObjectForTheProcess) {
    EXPECT_EQ(&InstallIdentity::Instance(), &InstallIdentity::Instance());
}

} // namespace
