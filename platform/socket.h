#pragma once
// The little of the socket interface that code above the platform needs: numeric addresses read
// into bytes, and sockets that programs we start never inherit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct IpAddress {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{}; // network order; the first 4 for IPv4
    std::size_t Length() const { return v6 ? 16 : 4; }
    bool IsLoopback() const; // 127.0.0.0/8 or ::1
};

// A numeric IPv4 ("127.0.0.1") or IPv6 ("::1", no brackets) address; nothing for a name or junk.
std::optional<IpAddress> ParseIpAddress(const std::string& text);
// As above, for one family only.
std::optional<IpAddress> ParseIpAddress(const std::string& text, bool v6);

// A socket of the given family, type and protocol (the values the socket API uses) that started
// programs never inherit; as an integer of the native socket type, -1 (all ones) on failure.
std::intptr_t OpenPrivateSocket(int family, int type, int protocol);

} // namespace platform
