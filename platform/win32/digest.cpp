/*
 * Hashes data piecewise and draws random bytes through Windows CNG. A Digest opens its algorithm
 * and hash on construction, takes any number of Update calls and gives its result from Finish
 * once. A failure at any step sticks in the shared state, so later updates do nothing and Finish
 * returns nothing.
 */
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace platform {

namespace {

constexpr ULONG kMaxPiece = std::numeric_limits<ULONG>::max();

// Warnings and errors are NTSTATUS values with the top bit set, hence negative.
bool Ok(NTSTATUS status) { return status >= 0; }

} // namespace

struct Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD length = 0;
    bool failed = false;
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    const wchar_t* id = kind == DigestKind::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    DWORD written = 0;
    // The chain stops at the first failure, leaving later handles null for the destructor to skip.
    state_->failed =
        !Ok(BCryptOpenAlgorithmProvider(&state_->algorithm, id, nullptr, 0)) ||
        !Ok(BCryptGetProperty(state_->algorithm, BCRYPT_HASH_LENGTH,
                              reinterpret_cast<PUCHAR>(&state_->length), sizeof state_->length,
                              &written, 0)) ||
        !Ok(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

// The hash goes before the provider it was created from.
Digest::~Digest() {
    if (state_->hash)
        BCryptDestroyHash(state_->hash);
    if (state_->algorithm)
        BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Digest::Update(const void* bytes, std::size_t size) {
    auto* at = static_cast<const UCHAR*>(bytes);
    while (!state_->failed && size > 0) {
        // CNG takes 32-bit lengths, so larger input goes in several pieces.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, kMaxPiece));
        if (!Ok(BCryptHashData(state_->hash, const_cast<PUCHAR>(at), piece, 0)))
            state_->failed = true;
        at += piece;
        size -= piece;
    }
}

std::optional<std::vector<std::uint8_t>> Digest::Finish() {
    if (state_->failed)
        return std::nullopt;
    state_->failed = true; // once only
    std::vector<std::uint8_t> digest(state_->length);
    if (!Ok(BCryptFinishHash(state_->hash, digest.data(), state_->length, 0)))
        return std::nullopt;
    return digest;
}

// On false, earlier pieces of the buffer may already be filled; size 0 succeeds without a call.
bool RandomBytes(void* out, std::size_t size) {
    auto* at = static_cast<UCHAR*>(out);
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, kMaxPiece));
        if (!Ok(BCryptGenRandom(nullptr, at, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        at += piece;
        size -= piece;
    }
    return true;
}

} // namespace platform
