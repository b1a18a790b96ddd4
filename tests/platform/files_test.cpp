/*
 * Runs the file helpers on real files in a temporary folder and checks both what they return and
 * what they leave on disk. A test prepares its files with the standard library, calls the helper
 * with a wide path, and then reads the folder back through the fixture, so the helpers are never
 * used to check themselves. Failing calls get the same treatment: after them the old content must
 * still be there and no extra name may have appeared.
 */
#include "platform/files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class FilesTest : public ::testing::Test {
protected:
    // Binary mode keeps the bytes as given, and the temporary stream closes before Put returns, so
    // a helper called next sees the whole text.
    void Put(const std::string& name, const std::string& text) {
        std::ofstream(temp_.Sub(name), std::ios::binary) << text;
    }
    std::string Slurp(const std::string& name) {
        std::ifstream in(temp_.Sub(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lists one level only, folders and hidden names included, so a forgotten temporary file would
    // show up. The iterator's order is unspecified, so the names are sorted before they are
    // compared.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp_.path())) {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    TempFolder temp_;
};

// 5001 characters, more than the 4096 bytes Linux accepts for a path.
const std::wstring kTooLong = L"/" + std::wstring(5000, L'x');
// The length is given because the constructor would otherwise stop at the NUL and yield plain
// "/tmp", which exists: 4 characters, the NUL and 4 more make 9.
const std::wstring kWithNul(L"/tmp\0/etc", 9);

TEST_F(FilesTest, Presence) {
    Put("file", "abc");
    fs::create_directory(temp_.Sub("dir"));
    EXPECT_TRUE(PathExists(temp_.WSub("file")));
    EXPECT_TRUE(IsFile(temp_.WSub("file")));
    EXPECT_FALSE(IsFolder(temp_.WSub("file")));
    EXPECT_TRUE(IsFolder(temp_.WSub("dir")));
    EXPECT_FALSE(IsFile(temp_.WSub("dir")));
    EXPECT_FALSE(PathExists(temp_.WSub("none")));
    EXPECT_EQ(FileSize(temp_.WSub("file")), 3u);
    // A folder has no size here, which nullopt keeps apart from a file of 0 bytes.
    EXPECT_EQ(FileSize(temp_.WSub("dir")), std::nullopt);
    EXPECT_EQ(FileSize(temp_.WSub("none")), std::nullopt);
    // A NUL must not quietly shorten a path into another one.
    EXPECT_FALSE(PathExists(kWithNul));
    EXPECT_FALSE(PathExists(kTooLong));
    EXPECT_FALSE(PathExists(L""));
}

TEST_F(FilesTest, MakeFolder) {
    EXPECT_TRUE(MakeFolder(temp_.WSub("new")));
    // A folder that already exists counts as success, but a file of that name does not.
    EXPECT_TRUE(MakeFolder(temp_.WSub("new")));
    // Only the last level is made: "a" does not exist, so "a/b" fails.
    EXPECT_FALSE(MakeFolder(temp_.WSub("a/b")));
    Put("file", "");
    EXPECT_FALSE(MakeFolder(temp_.WSub("file")));
    EXPECT_FALSE(MakeFolder(kTooLong));
}

TEST_F(FilesTest, RemoveFileAndEmptyFolder) {
    Put("file", "x");
    fs::create_directory(temp_.Sub("empty"));
    fs::create_directories(temp_.Sub("full/x"));
    EXPECT_TRUE(RemoveFile(temp_.WSub("file")));
    // An empty folder goes too, while one with content is refused and stays.
    EXPECT_TRUE(RemoveFile(temp_.WSub("empty")));
    EXPECT_FALSE(RemoveFile(temp_.WSub("full")));
    EXPECT_FALSE(RemoveFile(temp_.WSub("file")));
    EXPECT_EQ(Names(), std::vector<std::string>{"full"});
}

TEST_F(FilesTest, RemoveTreeRemovesLinksNotTheirTargets) {
    fs::create_directories(temp_.Sub("outside"));
    Put("outside/keep", "precious");
    fs::create_directories(temp_.Sub("tree/a/b/c"));
    Put("tree/a/b/c/f", "x");
    Put("tree/top", "y");
    // If the removal followed this link, it would delete "outside/keep", which lies beyond the
    // tree.
    fs::create_directory_symlink(temp_.Sub("outside"), temp_.Sub("tree/a/link"));
    EXPECT_TRUE(RemoveTree(temp_.WSub("tree")));
    EXPECT_FALSE(fs::exists(temp_.Sub("tree")));
    EXPECT_EQ(Slurp("outside/keep"), "precious");

    // A link to a folder given as the tree itself: only the link goes.
    fs::create_directory_symlink(temp_.Sub("outside"), temp_.Sub("link"));
    EXPECT_TRUE(RemoveTree(temp_.WSub("link")));
    EXPECT_EQ(Slurp("outside/keep"), "precious");
    EXPECT_FALSE(RemoveTree(temp_.WSub("none")));
    // A single file is accepted as a tree, but a name that does not exist is a failure.
    EXPECT_TRUE(RemoveTree(temp_.WSub("outside/keep")));
}

TEST_F(FilesTest, MoveAndCopyReplace) {
    Put("a", "new");
    Put("b", "old");
    // The target exists in both calls and is replaced; a copy leaves its source, a move takes it
    // away.
    EXPECT_TRUE(CopyReplace(temp_.WSub("a"), temp_.WSub("b")));
    EXPECT_EQ(Slurp("b"), "new");
    EXPECT_EQ(Slurp("a"), "new");
    Put("c", "moved");
    EXPECT_TRUE(MoveReplace(temp_.WSub("c"), temp_.WSub("b")));
    EXPECT_EQ(Slurp("b"), "moved");
    EXPECT_FALSE(fs::exists(temp_.Sub("c")));
    EXPECT_FALSE(CopyReplace(temp_.WSub("none"), temp_.WSub("b")));
    EXPECT_FALSE(MoveReplace(temp_.WSub("none"), temp_.WSub("b")));
    EXPECT_FALSE(CopyReplace(temp_.WSub("b"), temp_.WSub("no/folder/x")));
    // The three failed calls must not have emptied or removed "b", though two of them name it as
    // their target.
    EXPECT_EQ(Slurp("b"), "moved");
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FilesTest, CopyKeepsTheExecuteBits) {
    Put("prog", "#!/bin/sh\n");
    ::chmod(temp_.Sub("prog").c_str(), 0755);
    // The mode was set with chmod, since a file made by Put is not executable.
    ASSERT_TRUE(CopyReplace(temp_.WSub("prog"), temp_.WSub("copy")));
    struct stat st {};
    ASSERT_EQ(::stat(temp_.Sub("copy").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(FilesTest, ReadWholeFile) {
    // The explicit length keeps the bytes after the NUL: 3 + 1 + 3 + 1 = 8.
    std::string bytes("bin\0ary\xff", 8);
    Put("f", bytes);
    EXPECT_EQ(ReadWholeFile(temp_.WSub("f")), bytes);
    // The limit is inclusive: 8 bytes pass a limit of 8. With 7 the read fails as a whole and
    // returns no shortened content.
    EXPECT_EQ(ReadWholeFile(temp_.WSub("f"), 8), bytes);
    EXPECT_EQ(ReadWholeFile(temp_.WSub("f"), 7), std::nullopt);
    Put("empty", "");
    // An empty file gives an empty string, so callers can tell it from a failed read.
    EXPECT_EQ(ReadWholeFile(temp_.WSub("empty")), "");
    EXPECT_EQ(ReadWholeFile(temp_.WSub("none")), std::nullopt);
    EXPECT_EQ(ReadWholeFile(temp_.WPath()), std::nullopt);
    EXPECT_EQ(ReadWholeFile(kTooLong), std::nullopt);
}

TEST_F(FilesTest, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
    EXPECT_TRUE(WriteFileAtomic(temp_.WSub("f"), "first"));
    EXPECT_EQ(Slurp("f"), "first");
    ::chmod(temp_.Sub("f").c_str(), 0640);
    // The longer text replaces the 5 bytes of "first", and the mode 0640 set before must carry
    // over to the new content.
    EXPECT_TRUE(WriteFileAtomic(temp_.WSub("f"), std::string(200000, 'z')));
    EXPECT_EQ(Slurp("f"), std::string(200000, 'z'));
    struct stat st {};
    ASSERT_EQ(::stat(temp_.Sub("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Names(), std::vector<std::string>{"f"});
}

TEST_F(FilesTest, WriteFileAtomicFailuresLeaveTheOldFile) {
    Put("f", "old");
    fs::create_directory(temp_.Sub("dir"));
    EXPECT_FALSE(WriteFileAtomic(temp_.WSub("missing/f"), "x"));
    EXPECT_FALSE(WriteFileAtomic(temp_.WSub("dir"), "x")); // cannot replace a folder
    // The trailing slash leaves no file name to write to.
    EXPECT_FALSE(WriteFileAtomic(temp_.WSub("f/"), "x"));
    // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
    EXPECT_FALSE(WriteFileAtomic(temp_.WSub(std::string(300, 'n')), "x"));
    EXPECT_FALSE(WriteFileAtomic(kTooLong, "x"));
    EXPECT_FALSE(WriteFileAtomic(kWithNul, "x"));
    EXPECT_EQ(Slurp("f"), "old");
    // A failed write must also clear up after itself, so only the two names made above remain.
    EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "f"}));
}

TEST_F(FilesTest, NativePathIsUtf8) {
    // Each of the two characters takes three bytes in UTF-8, for example U+6A21 becomes E6 A8 A1.
    EXPECT_EQ(NativePath(L"/tmp/模型"), "/tmp/\xE6\xA8\xA1\xE5\x9E\x8B");
}

} // namespace
} // namespace platform
