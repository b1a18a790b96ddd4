/*
 * Computes MD5 or SHA-256 digests and fills buffers with random bytes, both through OpenSSL. A
 * Digest is set up in its constructor, fed by Update and read by Finish; a failure at one step is
 * remembered, so a caller need check only Finish's result.
 */
#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

namespace platform {

struct Digest::State {
    EVP_MD_CTX* context = nullptr;
    // Finish sets this too, so a later Update does nothing and a second Finish returns nothing.
    bool failed = false;
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    const EVP_MD* method = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
    state_->failed =
        !state_->context || EVP_DigestInit_ex(state_->context, method, nullptr) != 1;
}

Digest::~Digest() { EVP_MD_CTX_free(state_->context); }

void Digest::Update(const void* bytes, std::size_t size) {
    if (!state_->failed && size > 0 && EVP_DigestUpdate(state_->context, bytes, size) != 1)
        state_->failed = true;
}

std::optional<std::vector<std::uint8_t>> Digest::Finish() {
    if (state_->failed)
        return std::nullopt;
    state_->failed = true; // once only
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1)
        return std::nullopt;
    return std::vector<std::uint8_t>(digest, digest + length);
}

bool RandomBytes(void* out, std::size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    // RAND_bytes takes an int count, so a larger size goes in pieces. Size 0 succeeds without
    // touching the buffer.
    while (size > 0) {
        const int piece =
            static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
        if (RAND_bytes(at, piece) != 1)
            return false;
        at += piece;
        size -= static_cast<std::size_t>(piece);
    }
    return true;
}

} // namespace platform
