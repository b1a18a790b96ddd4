/*
 * Tests opening a library, finding its exports, its unloading, and where its own dependencies are
 * looked for. System libraries serve for the plain cases; for dependencies, dep_outer.dll and
 * dep_inner.dll are copied into a temporary folder in different layouts and OuterAnswer loads the
 * outer one. Since the inner library returns 42 and the outer adds 1, an answer of 43 proves that
 * both were loaded and called.
 */
#include "platform/dynamic_library.h"

#include <windows.h>

#include <fstream>

#include "win_test_env.h"

namespace platform {
namespace {

std::wstring SystemLibrary(const wchar_t* name) {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, length) + L"\\" + name;
}

TEST(DynamicLibraryTest, OpensByFullPathAndFindsExports) {
    auto library = DynamicLibrary::Open(SystemLibrary(L"kernel32.dll"));
    ASSERT_TRUE(library.has_value());
    using Length = int(WINAPI*)(const wchar_t*);
    Length length = library->Find<Length>("lstrlenW");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length(L"pelorin"), 7);
    EXPECT_EQ(library->Symbol("no_such_export_in_kernel32"), nullptr);
}

TEST(DynamicLibraryTest, RefusesWhatIsNotALoadableLibraryAtAFullPath) {
    testing::TempFolder temp;
    std::ofstream(temp.Sub(L"fake.dll").c_str(), std::ios::binary) << "this is not a PE file\n";
    EXPECT_FALSE(DynamicLibrary::Open(temp.Sub(L"fake.dll")).has_value());
    EXPECT_FALSE(DynamicLibrary::Open(temp.Sub(L"missing.dll")).has_value());
    EXPECT_FALSE(DynamicLibrary::Open(L"").has_value());
    // A bare name would be looked up along the loader's search path: refused.
    EXPECT_FALSE(DynamicLibrary::Open(L"kernel32.dll").has_value());
    // Relative forms are refused too: "C:kernel32.dll" has a drive but no root, so it would depend
    // on that drive's current folder.
    EXPECT_FALSE(DynamicLibrary::Open(L".\\kernel32.dll").has_value());
    EXPECT_FALSE(DynamicLibrary::Open(L"C:kernel32.dll").has_value());
}

TEST(DynamicLibraryTest, UnloadsUnlessKeptLoaded) {
    // A system library this test program does not load by itself.
    const wchar_t* name = nullptr;
    // The candidate must not be loaded yet, or the later check for unloading would see someone
    // else's reference to it.
    for (const wchar_t* candidate : {L"dxdiagn.dll", L"msimtf.dll", L"riched20.dll"}) {
        if (::GetModuleHandleW(candidate) == nullptr &&
            ::GetFileAttributesW(SystemLibrary(candidate).c_str()) != INVALID_FILE_ATTRIBUTES) {
            name = candidate;
            break;
        }
    }
    if (name == nullptr)
        GTEST_SKIP() << "no spare system library to load";
    {
        auto library = DynamicLibrary::Open(SystemLibrary(name));
        ASSERT_TRUE(library.has_value());
        EXPECT_NE(::GetModuleHandleW(name), nullptr);
        // The move hands the one reference on. Both objects end with this block, and the module
        // must then be gone: a copied reference would keep it loaded, a lost one would unload it
        // early.
        DynamicLibrary moved = std::move(*library);
        EXPECT_NE(::GetModuleHandleW(name), nullptr);
    }
    EXPECT_EQ(::GetModuleHandleW(name), nullptr);
    {
        auto library = DynamicLibrary::Open(SystemLibrary(name));
        ASSERT_TRUE(library.has_value());
        library->KeepLoaded();
    }
    // The library now stays for the rest of the process, so a repeat of this test in the same
    // process passes over this candidate and takes the next.
    EXPECT_NE(::GetModuleHandleW(name), nullptr);
}

// The test libraries are built into dep_libs/ beside this program, where no search looks.
std::wstring TestLibrary(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    // The + 1 keeps the backslash: "C:\t\test.exe" gives "C:\t\" and then "C:\t\dep_libs\" plus
    // the name.
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"dep_libs\\" + name;
}

// Makes only the last level of the folder, so a parent must be made by an earlier call: "lib"
// before "lib\depdlls". A folder that exists already is fine, as only the copy decides the result.
bool CopyInto(const wchar_t* name, const std::wstring& folder) {
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return ::CopyFileW(TestLibrary(name).c_str(), (folder + L"\\" + name).c_str(), FALSE) != 0;
}

// Returns -1 if the library does not load and -2 if the export is missing, so neither can be taken
// for the real answer. The library is released on return, which lets a caller delete the files and
// load again.
int OuterAnswer(const std::wstring& library) {
    auto outer = DynamicLibrary::Open(library);
    if (!outer) {
        return -1;
    }
    using Answer = int (*)();
    Answer answer = outer->Find<Answer>("dep_outer_answer");
    return answer != nullptr ? answer() : -2;
}

TEST(DynamicLibraryTest, FindsPrivateDependenciesInTheFolderBesideTheLibrary) {
    testing::TempFolder temp;
    const std::wstring lib = temp.Sub(L"lib");
    ASSERT_TRUE(CopyInto(L"dep_outer.dll", lib));
    ASSERT_TRUE(CopyInto(L"dep_inner.dll", lib + L"\\depdlls"));
    EXPECT_EQ(OuterAnswer(lib + L"\\dep_outer.dll"), 43);
    // Without it the library does not load.
    ASSERT_TRUE(::DeleteFileW((lib + L"\\depdlls\\dep_inner.dll").c_str()));
    // Only the inner library was deleted; the outer file is still there, so -1 comes from the
    // missing dependency.
    EXPECT_EQ(OuterAnswer(lib + L"\\dep_outer.dll"), -1);
}

TEST(DynamicLibraryTest, ADependencyOnlyInTheCurrentFolderIsNotTaken) {
    testing::TempFolder temp;
    const std::wstring lib = temp.Sub(L"lib");
    const std::wstring elsewhere = temp.Sub(L"elsewhere");
    ASSERT_TRUE(CopyInto(L"dep_outer.dll", lib));
    ASSERT_TRUE(CopyInto(L"dep_inner.dll", elsewhere));
    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(elsewhere.c_str()));
    // The current folder belongs to the whole process, so the answer is kept and the old folder
    // restored before anything is checked.
    const int answer = OuterAnswer(lib + L"\\dep_outer.dll");
    ::SetCurrentDirectoryW(previous);
    EXPECT_EQ(answer, -1);
}

TEST(DynamicLibraryTest, LibraryFileNamesFollowThePlatformsForm) {
    EXPECT_EQ(SharedLibraryFileName(L"infostat"), L"infostat.dll");
}

} // namespace
} // namespace platform
