#include "engine/file_digest.h"

#include "support/text.h"

#include "platform/files.h"

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr size_t kHexDigits = 64;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::wstring FileSha256Hex(const std::wstring& path) {
    std::unique_ptr<std::FILE, FileCloser> file(
        std::fopen(platform::NativePath(path).c_str(), "rbe"));
    if (!file)
        return {};
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};

    // Installers are large: hash them in blocks rather than reading them whole.
    std::vector<unsigned char> block(kBlock);
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got > 0 && EVP_DigestUpdate(context.get(), block.data(), got) != 1)
            return {};
        if (got < block.size())
            break;
    }
    if (std::ferror(file.get()))
        return {};

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    const std::string hex = cf::LowerHex(digest, length);
    return std::wstring(hex.begin(), hex.end());
}

bool VerifyFileSha256(const std::wstring& path, const std::wstring& hexDigest) {
    if (hexDigest.size() != kHexDigits)
        return false;
    for (wchar_t c : hexDigest) {
        if (cf::HexDigitValue(c) < 0)
            return false;
    }
    const std::wstring actual = FileSha256Hex(path);
    if (actual.size() != kHexDigits)
        return false;
    for (size_t i = 0; i < kHexDigits; ++i) {
        if (cf::HexDigitValue(actual[i]) != cf::HexDigitValue(hexDigest[i]))
            return false;
    }
    return true;
}
