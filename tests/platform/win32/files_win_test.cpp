/*
 * Tests the file functions on real files in a temporary folder that each test gets anew. The
 * fixture's Put, Slurp and Names go through the standard library, so what the tested code writes
 * is read back by other means. Many tests end with Names(), whose full listing shows that no
 * temporary file was left behind and nothing else was touched. The failure cases also check that
 * existing content survives. Tests that need a symbolic link skip where the system makes none.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/folders.h"
#include "win_test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class FilesTest : public ::testing::Test {
protected:
    void Put(const std::wstring& name, const std::string& text) {
        // The stream is a temporary, so the file is written out and closed by the end of this
        // statement.
        std::ofstream(fs::path(temp_.Sub(name)), std::ios::binary) << text;
    }
    std::string Slurp(const std::wstring& name) {
        std::ifstream in(fs::path(temp_.Sub(name)), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::wstring> Names() {
        std::vector<std::wstring> names;
        for (const auto& e : fs::directory_iterator(temp_.Path())) {
            names.push_back(e.path().filename().wstring());
        }
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    TempFolder temp_;
};

// Thirteen characters: ten for "C:\windows", the NUL, and two for "\x". Cut at the NUL, it would
// name a folder that usually exists, so a function that ignored the NUL would report success.
const std::wstring kWithNul(L"C:\\windows\0\\x", 13);

TEST_F(FilesTest, Presence) {
    ASSERT_FALSE(temp_.Path().empty());
    Put(L"file", "abc");
    fs::create_directory(temp_.Sub(L"dir"));
    EXPECT_TRUE(PathExists(temp_.Sub(L"file")));
    EXPECT_TRUE(IsFile(temp_.Sub(L"file")));
    EXPECT_FALSE(IsFolder(temp_.Sub(L"file")));
    EXPECT_TRUE(IsFolder(temp_.Sub(L"dir")));
    EXPECT_TRUE(IsFolder(temp_.Sub(L"dir\\")));
    EXPECT_FALSE(IsFile(temp_.Sub(L"dir")));
    EXPECT_FALSE(PathExists(temp_.Sub(L"none")));
    EXPECT_EQ(FileSize(temp_.Sub(L"file")), 3u);
    EXPECT_EQ(FileSize(temp_.Sub(L"dir")), std::nullopt);
    EXPECT_EQ(FileSize(temp_.Sub(L"none")), std::nullopt);
    // A NUL must not quietly shorten a path into another one.
    EXPECT_FALSE(PathExists(kWithNul));
    EXPECT_FALSE(PathExists(L""));
    // Longer than the 32767 characters that Windows allows even for extended paths.
    EXPECT_FALSE(PathExists(std::wstring(40000, L'x')));
}

TEST_F(FilesTest, NamesOutsideTheCodePageWork) {
    const std::wstring name = L"模型 😀.txt";
    ASSERT_TRUE(WriteFileAtomic(temp_.Sub(name), "x"));
    EXPECT_TRUE(IsFile(temp_.Sub(name)));
    EXPECT_EQ(ReadWholeFile(temp_.Sub(name)), "x");
    EXPECT_EQ(Names(), std::vector<std::wstring>{name});
}

TEST_F(FilesTest, PathsBeyondMaxPathWork) {
    std::wstring deep = temp_.Path();
    // Each round adds 41 characters, a backslash and forty times one letter, so the loop ends
    // after at most ten folders, well beyond MAX_PATH (260). MakeFolder makes one level at a time,
    // hence the call in every round.
    for (int i = 0; deep.size() < 400; ++i) {
        deep += L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + i));
        ASSERT_TRUE(MakeFolder(deep));
    }
    const std::wstring file = deep + L"\\file";
    ASSERT_TRUE(WriteFileAtomic(file, "deep"));
    EXPECT_EQ(ReadWholeFile(file), "deep");
    EXPECT_EQ(FileSize(file), 4u);
    EXPECT_TRUE(FreeBytes(file).has_value());
    // The first folder made by the loop; the whole chain goes with it.
    EXPECT_TRUE(RemoveTree(temp_.Sub(L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")));
    EXPECT_TRUE(Names().empty());
}

TEST_F(FilesTest, MakeFolder) {
    EXPECT_TRUE(MakeFolder(temp_.Sub(L"new")));
    // A folder that is already there counts as success, but a missing parent or a file of that
    // name does not.
    EXPECT_TRUE(MakeFolder(temp_.Sub(L"new")));
    EXPECT_FALSE(MakeFolder(temp_.Sub(L"a\\b")));
    Put(L"file", "");
    EXPECT_FALSE(MakeFolder(temp_.Sub(L"file")));
}

TEST_F(FilesTest, RemoveFileAndEmptyFolder) {
    Put(L"file", "x");
    Put(L"readonly", "x");
    ::SetFileAttributesW(temp_.Sub(L"readonly").c_str(), FILE_ATTRIBUTE_READONLY);
    fs::create_directory(temp_.Sub(L"empty"));
    fs::create_directories(temp_.Sub(L"full\\x"));
    EXPECT_TRUE(RemoveFile(temp_.Sub(L"file")));
    // DeleteFileW alone refuses a read-only file, so RemoveFile has to deal with the attribute.
    EXPECT_TRUE(RemoveFile(temp_.Sub(L"readonly")));
    EXPECT_TRUE(RemoveFile(temp_.Sub(L"empty")));
    EXPECT_FALSE(RemoveFile(temp_.Sub(L"full")));
    // This file was removed above: deleting what is not there is reported as failure.
    EXPECT_FALSE(RemoveFile(temp_.Sub(L"file")));
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"full"});
}

TEST_F(FilesTest, RemoveTreeTakesReadOnlyFilesAndLeavesWhatLinksPointTo) {
    fs::create_directories(temp_.Sub(L"outside"));
    Put(L"outside\\keep", "precious");
    fs::create_directories(temp_.Sub(L"tree\\a\\b\\c"));
    Put(L"tree\\a\\b\\c\\f", "x");
    Put(L"tree\\top", "y");
    ::SetFileAttributesW(temp_.Sub(L"tree\\top").c_str(), FILE_ATTRIBUTE_READONLY);
    // The result is only noted here, so that the tree removal is tested even without a link; the
    // skip comes at the very end.
    const bool linked =
        ::CreateSymbolicLinkW(temp_.Sub(L"tree\\a\\link").c_str(), temp_.Sub(L"outside").c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
    EXPECT_TRUE(RemoveTree(temp_.Sub(L"tree")));
    EXPECT_FALSE(fs::exists(temp_.Sub(L"tree")));
    // The link has to be removed as a link. Following it would have deleted this file outside the
    // tree.
    EXPECT_EQ(Slurp(L"outside\\keep"), "precious");
    EXPECT_FALSE(RemoveTree(temp_.Sub(L"none")));
    // A single file is accepted as a tree of one.
    EXPECT_TRUE(RemoveTree(temp_.Sub(L"outside\\keep")));
    if (!linked) {
        GTEST_SKIP() << "this system made no symbolic link (no privilege for it)";
    }
}

TEST_F(FilesTest, MoveAndCopyReplace) {
    Put(L"a", "new");
    Put(L"b", "old");
    EXPECT_TRUE(CopyReplace(temp_.Sub(L"a"), temp_.Sub(L"b")));
    EXPECT_EQ(Slurp(L"b"), "new");
    EXPECT_EQ(Slurp(L"a"), "new");
    Put(L"c", "moved");
    EXPECT_TRUE(MoveReplace(temp_.Sub(L"c"), temp_.Sub(L"b")));
    EXPECT_EQ(Slurp(L"b"), "moved");
    EXPECT_FALSE(fs::exists(temp_.Sub(L"c")));
    EXPECT_FALSE(CopyReplace(temp_.Sub(L"none"), temp_.Sub(L"b")));
    EXPECT_FALSE(MoveReplace(temp_.Sub(L"none"), temp_.Sub(L"b")));
    // The target's missing folders are not created.
    EXPECT_FALSE(CopyReplace(temp_.Sub(L"b"), temp_.Sub(L"no\\folder\\x")));
    fs::create_directory(temp_.Sub(L"dir"));
    EXPECT_FALSE(CopyReplace(temp_.Sub(L"dir"), temp_.Sub(L"b")));
    // None of the failed calls above may have touched the target, which still holds what the last
    // good move put there.
    EXPECT_EQ(Slurp(L"b"), "moved");
    EXPECT_EQ(Names(), (std::vector<std::wstring>{L"a", L"b", L"dir"}));
}

TEST_F(FilesTest, ReadWholeFileAndPrefix) {
    // The length is given because the text holds a NUL: 3 + 1 + 3 + 1 = 8 bytes.
    std::string bytes("bin\0ary\xff", 8);
    Put(L"f", bytes);
    EXPECT_EQ(ReadWholeFile(temp_.Sub(L"f")), bytes);
    EXPECT_EQ(ReadWholeFile(temp_.Sub(L"f"), 8), bytes);
    // The limit is inclusive, and a longer file is refused, not cut: 8 bytes pass with a limit of
    // 8 and give nothing with 7. ReadFilePrefix is the call that cuts.
    EXPECT_EQ(ReadWholeFile(temp_.Sub(L"f"), 7), std::nullopt);
    EXPECT_EQ(ReadFilePrefix(temp_.Sub(L"f"), 3), "bin");
    EXPECT_EQ(ReadFilePrefix(temp_.Sub(L"f"), 100), bytes);
    Put(L"empty", "");
    EXPECT_EQ(ReadWholeFile(temp_.Sub(L"empty")), "");
    EXPECT_EQ(ReadWholeFile(temp_.Sub(L"none")), std::nullopt);
    // A folder gives no value, unlike an empty file, which gives an empty string.
    EXPECT_EQ(ReadWholeFile(temp_.Path()), std::nullopt);
    EXPECT_EQ(ReadFilePrefix(temp_.Path(), 1), std::nullopt);
}

// Whether a file open elsewhere can be replaced depends on the Windows release and its file
// system; either way the file is whole, old or new, and no temporary file is left.
TEST_F(FilesTest, ReplacingAFileOpenElsewhereIsWholeOrNothing) {
    Put(L"f", "old");
    // Sharing for delete is what gives a replacement a chance while this handle is open; without
    // it the file could not be renamed over.
    HANDLE reader = ::CreateFileW(temp_.Sub(L"f").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadWholeFile(temp_.Sub(L"f")), "old");
    const bool replaced = WriteFileAtomic(temp_.Sub(L"f"), "new");
    ::CloseHandle(reader);
    EXPECT_EQ(Slurp(L"f"), replaced ? "new" : "old");
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"f"});
}

TEST_F(FilesTest, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
    EXPECT_TRUE(WriteFileAtomic(temp_.Sub(L"f"), "first"));
    EXPECT_EQ(Slurp(L"f"), "first");
    EXPECT_TRUE(WriteFileAtomic(temp_.Sub(L"f"), std::string(200000, 'z')));
    EXPECT_EQ(Slurp(L"f"), std::string(200000, 'z'));
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"f"});
}

TEST_F(FilesTest, WriteFileAtomicFailuresLeaveTheOldFile) {
    Put(L"f", "old");
    fs::create_directory(temp_.Sub(L"dir"));
    EXPECT_FALSE(WriteFileAtomic(temp_.Sub(L"missing\\f"), "x"));
    EXPECT_FALSE(WriteFileAtomic(temp_.Sub(L"dir"), "x")); // cannot replace a folder
    EXPECT_FALSE(WriteFileAtomic(temp_.Sub(L"f\\"), "x"));
    // 300 characters are more than the 255 that one name may have on the usual Windows file
    // systems.
    EXPECT_FALSE(WriteFileAtomic(temp_.Sub(std::wstring(300, L'n')), "x"));
    EXPECT_FALSE(WriteFileAtomic(kWithNul, "x"));
    EXPECT_EQ(Slurp(L"f"), "old");
    EXPECT_EQ(Names(), (std::vector<std::wstring>{L"dir", L"f"}));
}

TEST_F(FilesTest, OutputFileModes) {
    Put(L"keep", "12345");
    OutputFile kept;
    ASSERT_TRUE(kept.Open(temp_.Sub(L"keep"), OutputFile::Mode::Keep));
    // Keep starts at the end of the existing content, so the writes below append.
    EXPECT_EQ(kept.Position(), 5u);
    EXPECT_EQ(kept.Write("67", 2), 2u);
    EXPECT_EQ(kept.Position(), 7u);
    // Readable by others while it is being written.
    EXPECT_EQ(ReadWholeFile(temp_.Sub(L"keep")), "1234567");
    // "1234567" is cut to "123" and the position has to follow: the next write gives "123x". Had
    // it stayed at 7, there would be a gap of zero bytes before the x.
    ASSERT_TRUE(kept.Resize(3));
    EXPECT_EQ(kept.Write("x", 1), 1u);
    EXPECT_TRUE(kept.Sync());
    EXPECT_TRUE(kept.Close());
    EXPECT_FALSE(kept.IsOpen());
    EXPECT_EQ(Slurp(L"keep"), "123x");

    OutputFile truncated;
    ASSERT_TRUE(truncated.Open(temp_.Sub(L"keep"), OutputFile::Mode::Truncate));
    EXPECT_EQ(truncated.Position(), 0u);
    EXPECT_EQ(truncated.Write("new", 3), 3u);
    truncated.Close();
    EXPECT_EQ(Slurp(L"keep"), "new");

    OutputFile unique;
    ASSERT_TRUE(unique.Open(temp_.Sub(L"keep"), OutputFile::Mode::UniqueBeside));
    EXPECT_NE(unique.Path(), temp_.Sub(L"keep"));
    // rfind with position 0 tests for a prefix: the unique name is the given path with something
    // added, so the file lies in the same folder.
    EXPECT_EQ(unique.Path().rfind(temp_.Sub(L"keep"), 0), 0u);
    EXPECT_EQ(unique.Write("u", 1), 1u);
    unique.Close();
    // Path() must still give the name after Close(), as a caller needs it to find the file.
    EXPECT_EQ(ReadWholeFile(unique.Path()), "u");
    EXPECT_EQ(Slurp(L"keep"), "new");

    OutputFile none;
    EXPECT_FALSE(none.Open(temp_.Sub(L"no\\folder"), OutputFile::Mode::Truncate));
    EXPECT_FALSE(none.Open(temp_.Path(), OutputFile::Mode::Keep));
    // A file that failed to open takes no bytes and reports it, so a caller may go on to Write
    // without a crash.
    EXPECT_EQ(none.Write("x", 1), 0u);
    EXPECT_FALSE(none.Resize(0));
}

TEST_F(FilesTest, OutputFileRefusesALinkAtItsName) {
    Put(L"target", "keep");
    if (!::CreateSymbolicLinkW(temp_.Sub(L"link").c_str(), temp_.Sub(L"target").c_str(), 0)) {
        GTEST_SKIP() << "this system made no symbolic link (no privilege for it)";
    }
    const DWORD attributes = ::GetFileAttributesW(temp_.Sub(L"link").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system's links are no reparse points (Wine)";
    }
    OutputFile file;
    EXPECT_FALSE(file.Open(temp_.Sub(L"link"), OutputFile::Mode::Truncate));
    // Keep is refused as well as Truncate: either would open the link's target for writing.
    EXPECT_FALSE(file.Open(temp_.Sub(L"link"), OutputFile::Mode::Keep));
    EXPECT_EQ(Slurp(L"target"), "keep");
}

TEST(JoinAndNativePath, UseTheBackslash) {
    // The separators on both sides of the joint become one; the slash inside "b/c" below is left
    // alone.
    EXPECT_EQ(JoinPath(L"C:\\a\\", L"\\b"), L"C:\\a\\b");
    EXPECT_EQ(JoinPath(L"C:\\a", L"b/c"), L"C:\\a\\b/c");
    // The result is UTF-8, in which these two characters take three bytes each.
    EXPECT_EQ(NativePath(L"C:\\模型"), "C:\\\xE6\xA8\xA1\xE5\x9E\x8B");
}

} // namespace
} // namespace platform
