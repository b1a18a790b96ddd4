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
    EXPECT_FALSE(DynamicLibrary::Open(L".\\kernel32.dll").has_value());
    EXPECT_FALSE(DynamicLibrary::Open(L"C:kernel32.dll").has_value());
}

TEST(DynamicLibraryTest, UnloadsUnlessKeptLoaded) {
    // A system library this test program does not load by itself.
    const wchar_t* name = nullptr;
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
        DynamicLibrary moved = std::move(*library);
        EXPECT_NE(::GetModuleHandleW(name), nullptr);
    }
    EXPECT_EQ(::GetModuleHandleW(name), nullptr);
    {
        auto library = DynamicLibrary::Open(SystemLibrary(name));
        ASSERT_TRUE(library.has_value());
        library->KeepLoaded();
    }
    EXPECT_NE(::GetModuleHandleW(name), nullptr);
}

TEST(DynamicLibraryTest, LibraryFileNamesFollowThePlatformsForm) {
    EXPECT_EQ(SharedLibraryFileName(L"infostat"), L"infostat.dll");
}

} // namespace
} // namespace platform
