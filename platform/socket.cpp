/*
 * Tells loopback addresses from others, and reads numeric text as IPv4 first, then as IPv6,
 * through the one-family overload.
 */
#include "platform/socket.h"

namespace platform {

bool IpAddress::IsLoopback() const {
    if (!v6)
        return bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return bytes[15] == 1;
}

std::optional<IpAddress> ParseIpAddress(const std::string& text) {
    if (auto v4 = ParseIpAddress(text, false))
        return v4;
    return ParseIpAddress(text, true);
}

} // namespace platform
