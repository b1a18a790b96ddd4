/*
 * Tests where the program finds its own folder, the user's folders and the free space of a volume,
 * and which names it uses for outside programs and the processor. Results are compared with direct
 * Windows calls where there are any. PELORIN_PROGRAM_DIR overrides the program's folder, so the
 * tests of that folder set or unset it through ScopedEnv first.
 */
#include "platform/folders.h"

#include <windows.h>

#include "platform/files.h"
#include "win_test_env.h"

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

std::wstring ThisProgramsFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, length);
    // Keeps the trailing backslash, as ProgramDir() does, so the two can be compared directly.
    return full.substr(0, full.find_last_of(L'\\') + 1);
}

TEST(FoldersTest, TheProgramsFolderHoldsEverythingOfTheProgram) {
    ScopedEnv env;
    // A value set outside the test would otherwise replace the real folder.
    env.Unset(L"PELORIN_PROGRAM_DIR");
    const std::wstring dir = ProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'\\');
    EXPECT_EQ(dir, ThisProgramsFolder());
    EXPECT_EQ(ShippedFilesDir(), dir);
    EXPECT_EQ(ProgramStateDir(), dir);
    EXPECT_EQ(PrivateLibraryPath(L"infostat.dll"), dir + L"infostat.dll");
}

TEST(FoldersTest, ProgramDirCanBeGivenFromOutside) {
    ScopedEnv env;
    env.Set(L"PELORIN_PROGRAM_DIR", L"D:\\demo");
    EXPECT_EQ(ProgramDir(), L"D:\\demo\\");
    EXPECT_EQ(ShippedFilesDir(), L"D:\\demo\\");
    env.Set(L"PELORIN_PROGRAM_DIR", L"D:\\demo\\");
    // With or without a separator in the variable, the result ends in exactly one.
    EXPECT_EQ(ProgramDir(), L"D:\\demo\\");
}

TEST(FoldersTest, KnownFoldersAreFullPathsWithoutATrailingSeparator) {
    for (const std::wstring& dir : {AppDataDir(), CacheDir(), HomeDir(), RuntimeDir()}) {
        // More than three characters rules out an empty path and a bare root such as "C:\", and
        // makes the index below valid.
        ASSERT_GT(dir.size(), 3u);
        EXPECT_EQ(dir[1], L':') << dir.c_str();
        EXPECT_NE(dir.back(), L'\\');
        EXPECT_TRUE(IsFolder(dir)) << dir.c_str();
    }
    // The roaming and local application data live in the profile; the cache is every user's.
    EXPECT_EQ(AppDataDir().rfind(HomeDir() + L"\\", 0), 0u);
    EXPECT_EQ(RuntimeDir().rfind(HomeDir() + L"\\", 0), 0u);
    // rfind from position 0 gives 0 only for a prefix, so this requires the cache to lie outside
    // the profile.
    EXPECT_NE(CacheDir().rfind(HomeDir() + L"\\", 0), 0u);
    EXPECT_NE(AppDataDir(), RuntimeDir());
}

TEST(FoldersTest, TheDesktopHasNoFoldersOfEntryFiles) {
    EXPECT_EQ(AutostartDir(), L"");
    EXPECT_EQ(ApplicationsDir(), L"");
}

TEST(FoldersTest, FreeBytesOfTheNearestExistingFolder) {
    TempFolder temp;
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(temp.Path().c_str(), &available, &total, &free));
    auto here = FreeBytes(temp.Path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    // Other processes write meanwhile; the same volume gives nearly the same figure.
    auto nearly = [&](std::uint64_t v) {
        // Allows 64 MiB either way (64 << 20 bytes). The margin is added on both sides and never
        // subtracted, since an unsigned difference would wrap on a nearly full volume.
        return v + (64u << 20) > free.QuadPart && v < free.QuadPart + (64u << 20);
    };
    EXPECT_TRUE(nearly(*here));
    // None of these folders exists, so the figure has to come from the nearest parent that does,
    // the temporary folder.
    auto deep = FreeBytes(temp.Sub(L"not\\yet\\made\\VoroDSAi"));
    ASSERT_TRUE(deep);
    EXPECT_TRUE(nearly(*deep));
    // A relative path is accepted too, and ends at an existing folder even though none of its
    // parts exists.
    EXPECT_TRUE(FreeBytes(L"relative\\not\\there"));
    EXPECT_FALSE(FreeBytes(L""));
    // Six characters with a NUL after "C:\a"; the path is refused and not shortened.
    EXPECT_FALSE(FreeBytes(std::wstring(L"C:\\a\0b", 6)));
}

TEST(FoldersTest, OutsideProgramsKeepTheirWindowsNames) {
    // These are C strings: EXPECT_STREQ compares the text, where EXPECT_EQ would compare
    // addresses.
    EXPECT_STREQ(ExecutableName(ProgramName::ModelServer), L"ollama.exe");
    EXPECT_STREQ(ExecutableName(ProgramName::ModelServerApp), L"ollama app.exe");
    EXPECT_STREQ(ExecutableName(ProgramName::ChatClient), L"Chatbox.exe");
    EXPECT_STREQ(ExecutableName(ProgramName::ModelServerSetup), L"OllamaSetup.exe");
    EXPECT_STREQ(ExecutableName(ProgramName::ChatClientSetup), L"ChatboxSetup.exe");
    EXPECT_STREQ(PackageFlavour(), L"");
}

TEST(FoldersTest, MachineNameIsTheSystemsProcessorFamily) {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    if (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64) {
        EXPECT_EQ(MachineName(), L"aarch64");
    } else {
        // This test program is x86-64, so the system runs it natively or under emulation.
        EXPECT_TRUE(MachineName() == L"x86_64" || MachineName() == L"aarch64");
    }
}

} // namespace
} // namespace platform
