// Unscrambles arbitrary bytes as a .dat container: the reader must accept exactly the containers
// with a known header and a body, and return the body's length with a terminating zero.
#include "support/scrambled_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto body = cf::UnscrambleContainer(bytes);

    const bool knownHeader =
        size >= 4 && (std::memcmp(data, "\xCF\xEE\x90\x80", 4) == 0 ||
                      std::memcmp(data, cf::kScrambledHeaderSecondary, 4) == 0);
    const bool shouldRead = knownHeader && size > 4;
    if (body.has_value() != shouldRead)
        std::abort();
    if (!body)
        return 0;
    if (body->size() != size - 4 || body->data()[body->size()] != '\0')
        std::abort();
    // XOR with a byte-repeated mask: equal input bytes give equal output bytes.
    for (std::size_t i = 1; i < body->size(); ++i) {
        if ((data[4 + i] == data[4]) != ((*body)[i] == (*body)[0]))
            std::abort();
    }
    return 0;
}
