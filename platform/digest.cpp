// What is built on Digest alone; the crypto library behind it belongs to each back end.

#include "platform/digest.h"

namespace platform {

std::optional<std::vector<std::uint8_t>> DigestOf(DigestKind kind, const void* bytes,
                                                  std::size_t size) {
    Digest digest(kind);
    digest.Update(bytes, size);
    return digest.Finish();
}

} // namespace platform
