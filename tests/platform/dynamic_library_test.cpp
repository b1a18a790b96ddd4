/*
 * Checks that shared libraries open by full path only, give up their exports by name and are
 * unloaded when their owner goes away. What is loaded is judged from outside the class under test:
 * the loader's own list supplies a path known to be valid, and the process's memory map shows
 * whether a file is present before and after. The tests use libraries found on the machine, so the
 * unload test skips itself when none is spare.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <link.h>
#include <sstream>
#include <string>

#include "platform_test_env.h"
#include "support/utf.h"

namespace platform {
namespace {

// Full path of a library this process already runs with, as the loader recorded it.
std::string LoadedLibraryPath(const char* fileNamePart) {
    std::string found;
    auto visit = [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* search = static_cast<std::pair<const char*, std::string*>*>(data);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        // A match on a non-empty part means the name is not empty, so front() has a character to
        // read. Entries without a leading slash are passed over, because the callers need a full
        // path.
        if (name.find(search->first) != std::string::npos && name.front() == '/') {
            *search->second = name;
            // A non-zero result ends the iteration, so the first match wins.
            return 1;
        }
        return 0;
    };
    std::pair<const char*, std::string*> search{fileNamePart, &found};
    dl_iterate_phdr(visit, &search);
    return found;
}

bool IsMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(path) != std::string::npos;
}

TEST(DynamicLibraryTest, OpensByFullPathAndFindsExports) {
    const std::string libc = LoadedLibraryPath("libc.so");
    ASSERT_FALSE(libc.empty());
    auto library = DynamicLibrary::Open(cf::Utf8ToWide(libc));
    ASSERT_TRUE(library.has_value());
    using Strlen = size_t (*)(const char*);
    Strlen length = library->Find<Strlen>("strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("pelorin"), 7u);
    EXPECT_EQ(library->Symbol("no_such_export_in_libc"), nullptr);
}

TEST(DynamicLibraryTest, RefusesWhatIsNotALoadableLibraryAtAFullPath) {
    testing::TempFolder temp;
    const std::string notLibrary = temp.Sub("libfake.so");
    // The file exists at a full path, so only its content can be the reason for the refusal.
    std::ofstream(notLibrary) << "this is not an ELF file\n";

    EXPECT_FALSE(DynamicLibrary::Open(cf::Utf8ToWide(notLibrary)).has_value());
    EXPECT_FALSE(DynamicLibrary::Open(temp.WSub("libmissing.so")).has_value());
    EXPECT_FALSE(DynamicLibrary::Open(L"").has_value());
    // A bare name would be looked up along the loader's search path: refused.
    EXPECT_FALSE(DynamicLibrary::Open(L"libc.so.6").has_value());
    EXPECT_FALSE(DynamicLibrary::Open(L"./libc.so.6").has_value());
}

TEST(DynamicLibraryTest, UnloadsUnlessKeptLoaded) {
    // A library this test program does not load by itself.
    std::string candidate;
    // A library that is already mapped would stay mapped after our handle is closed, which would
    // make the unload check below fail.
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/libjsoncpp.so.25",
                             "/usr/lib/x86_64-linux-gnu/libtinyxml.so.2.6.2",
                             "/usr/lib/x86_64-linux-gnu/libbenchmark.so.1"}) {
        if (std::filesystem::exists(path) && !IsMapped(path)) {
            candidate = path;
            break;
        }
    }
    if (candidate.empty())
        GTEST_SKIP() << "no spare system library to load";
    // The memory map names the file behind symbolic links, so the checks need the resolved path.
    const std::string real = std::filesystem::canonical(candidate).string();

    {
        auto library = DynamicLibrary::Open(cf::Utf8ToWide(candidate));
        ASSERT_TRUE(library.has_value());
        EXPECT_TRUE(IsMapped(real));
        // Both objects die at the end of the block; the mapping has to survive the move and be
        // gone after both.
        DynamicLibrary moved = std::move(*library);
        EXPECT_TRUE(IsMapped(real));
    }
    EXPECT_FALSE(IsMapped(real));

    {
        auto library = DynamicLibrary::Open(cf::Utf8ToWide(candidate));
        ASSERT_TRUE(library.has_value());
        // This part comes second because the library then stays for the rest of the process.
        library->KeepLoaded();
    }
    EXPECT_TRUE(IsMapped(real));
}

TEST(DynamicLibraryTest, LibraryFileNamesFollowThePlatformsForm) {
    EXPECT_EQ(SharedLibraryFileName(L"infostat"), L"libinfostat.so");
}

} // namespace
} // namespace platform
