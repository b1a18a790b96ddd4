/*
 * Computes a file's SHA-256 as lower-case hex and checks a file against an expected digest.
 * FileSha256Hex reports every failure as an empty text, and VerifyFileSha256 takes that as a
 * mismatch, so an unreadable file does not pass.
 */
#include "engine/file_digest.h"

#include "support/text.h"

#include "platform/digest.h"
#include "platform/files.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr size_t kHexDigits = 64;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::wstring FileSha256Hex(const std::wstring& path) {
    std::unique_ptr<std::FILE, FileCloser> file(
        platform::OpenCFile(path, "rb"));
    if (!file)
        return {};
    platform::Digest digest(platform::DigestKind::Sha256);

    // Installers are large: hash them in blocks rather than reading them whole.
    std::vector<unsigned char> block(kBlock);
    for (;;) {
        // A short block means the end of the file or a read error. When the size is an exact
        // multiple of the block, one more read returns 0 and ends the loop.
        const size_t got = std::fread(block.data(), 1, block.size(), file.get());
        digest.Update(block.data(), got);
        if (got < block.size())
            break;
    }
    // Without this test a failed read would yield the digest of only the part read so far.
    if (std::ferror(file.get()))
        return {};

    const auto bytes = digest.Finish();
    if (!bytes)
        return {};
    const std::string hex = cf::LowerHex(bytes->data(), bytes->size());
    return std::wstring(hex.begin(), hex.end());
}

bool VerifyFileSha256(const std::wstring& path, const std::wstring& hexDigest) {
    if (hexDigest.size() != kHexDigits)
        return false;
    // The expected text is checked before the file is read, so a malformed digest is refused
    // without hashing.
    for (wchar_t c : hexDigest) {
        if (cf::HexDigitValue(c) < 0)
            return false;
    }
    const std::wstring actual = FileSha256Hex(path);
    if (actual.size() != kHexDigits)
        return false;
    for (size_t i = 0; i < kHexDigits; ++i) {
        // Digits are compared by value, so "AB" matches "ab".
        if (cf::HexDigitValue(actual[i]) != cf::HexDigitValue(hexDigest[i]))
            return false;
    }
    return true;
}
