/*
 * Writes small files into a temporary folder and compares their SHA-256 with fixed digests,
 * through both the function that returns the hex text and the one that answers yes or no. The
 * failure cases make sure that a wrong digest, a malformed one or an unreadable path is never
 * taken for a match.
 */
#include "engine/file_digest.h"

#include "common/test_env.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class FileDigestTest : public ::testing::Test {
protected:
    std::wstring Write(const std::string& name, const std::string& bytes) const {
        // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before the path is handed out. Writing the same name again replaces
        // the content.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).wstring();
    }
    testenv::TempDir dir;
};

std::wstring Upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return std::towupper(c); });
    return text;
}

// Published test vectors.
constexpr wchar_t kEmpty[] = L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr wchar_t kAbc[] = L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr wchar_t kMillionA[] = L"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST_F(FileDigestTest, MatchesKnownDigestsInEitherCase) {
    struct Case {
        std::string bytes;
        std::wstring digest;
    };
    const Case cases[] = {
        {"", kEmpty},
        {"abc", kAbc},
        // Larger than one read block, so the file is hashed in pieces.
        {std::string(1000000, 'a'), kMillionA},
    };
    for (const Case& c : cases) {
        const std::wstring path = Write("f", c.bytes);
        EXPECT_TRUE(VerifyFileSha256(path, c.digest)) << c.bytes.size();
        EXPECT_TRUE(VerifyFileSha256(path, Upper(c.digest))) << c.bytes.size();
        EXPECT_EQ(FileSha256Hex(path), c.digest);
    }
}

TEST_F(FileDigestTest, RejectsOtherContentAndMalformedDigests) {
    const std::wstring path = Write("abc", "abc");
    std::wstring lastDigitChanged = kAbc;
    // The digest ends in "d", so "e" keeps it well formed: right length, valid hex, wrong value.
    lastDigitChanged.back() = L'e';
    const std::wstring cases[] = {
        kEmpty,                              // another file's digest
        lastDigitChanged,                    // one digit off
        std::wstring(kAbc).substr(0, 63),    // too short
        std::wstring(kAbc) + L"0",           // too long
        L"",                                 // nothing announced
        L" " + std::wstring(kAbc).substr(1), // white space
        L"g" + std::wstring(kAbc).substr(1), // not hex
    };
    for (const std::wstring& digest : cases)
        EXPECT_FALSE(VerifyFileSha256(path, digest)) << digest.size();
}

TEST_F(FileDigestTest, UnreadablePathsNeverMatch) {
    fs::create_directory(dir / "folder");
    // The digest of zero bytes is used on purpose: a failed read treated as an empty file would
    // match it.
    EXPECT_FALSE(VerifyFileSha256((dir / "missing").wstring(), kEmpty));
    EXPECT_FALSE(VerifyFileSha256((dir / "folder").wstring(), kEmpty));
    EXPECT_EQ(FileSha256Hex((dir / "missing").wstring()), L"");
}

} // namespace
