/*
 * Turns address text into binary form and opens sockets that child processes do not inherit.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {

std::optional<IpAddress> ParseIpAddress(const std::string& text, bool v6) {
    IpAddress address;
    address.v6 = v6;
    // inet_pton answers 0 for malformed text and -1 for an unsupported family, so only 1 counts as
    // parsed.
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    return address;
}

std::intptr_t OpenPrivateSocket(int family, int type, int protocol) {
    // Sockets are inheritable handles unless asked otherwise.
    const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

} // namespace platform
