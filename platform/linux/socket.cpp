/*
 * Turns address text into an IpAddress, giving nullopt when it does not parse for the chosen
 * family, and opens sockets that exec closes.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace platform {

std::optional<IpAddress> ParseIpAddress(const std::string& text, bool v6) {
    IpAddress address;
    address.v6 = v6;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    return address;
}

std::intptr_t OpenPrivateSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

} // namespace platform
