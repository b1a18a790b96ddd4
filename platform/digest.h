#pragma once
// Message digests and random bytes from the system's own crypto library: OpenSSL on Linux, CNG
// (BCrypt) on Windows. Callers never see either.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

enum class DigestKind { Md5, Sha256 };

// A digest fed in pieces. A failed step poisons it: Finish then gives nothing.
class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(const void* bytes, std::size_t size);
    // The digest's bytes (16 for MD5, 32 for SHA-256); nothing when any step failed. Once only.
    std::optional<std::vector<std::uint8_t>> Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of one piece of memory; nothing when the crypto library refused.
std::optional<std::vector<std::uint8_t>> DigestOf(DigestKind kind, const void* bytes,
                                                  std::size_t size);

// Fills `out` from the system's cryptographic random source. False when it could not.
bool RandomBytes(void* out, std::size_t size);

} // namespace platform
