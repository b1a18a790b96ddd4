/*
 * Turns a wide web address into the ASCII text to hand on, or refuses it. CheckedWebUrl first
 * filters and encodes one code point after another, then tests scheme and authority on the encoded
 * result, so the text that passes the tests is the text returned. Path, query and fragment get no
 * check beyond the character filter.
 */
#include "platform/url_opener.h"

#include "support/utf.h"

#include <cctype>

namespace platform {
namespace {

// The prefix must be given in lower case, since only the text is lowered.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

// host, [v6 literal], optional ":digits"; userinfo before an '@' is allowed.
bool ValidAuthority(const std::string& authority) {
    // The last '@' ends the userinfo, so "a@b@host" is judged by "host".
    const std::size_t at = authority.rfind('@');
    const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
    std::string host;
    std::string port;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const std::size_t close = hostPort.find(']');
        // Position 1 means the empty literal "[]".
        if (close == std::string::npos || close == 1) {
            return false;
        }
        host = hostPort.substr(0, close + 1);
        const std::string rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                return false;
            }
            port = rest.substr(1);
            if (port.empty()) {
                return false;
            }
        }
    } else {
        // The first colon splits, so "a:b:80" yields the port "b:80", which the digit loop
        // refuses, and a bare "::1" yields an empty host.
        const std::size_t colon = hostPort.find(':');
        host = hostPort.substr(0, colon);
        if (colon != std::string::npos) {
            port = hostPort.substr(colon + 1);
            if (port.empty()) {
                return false;
            }
        }
        for (char c : host) {
            if (c == '[' || c == ']') {
                return false;
            }
        }
    }
    if (host.empty() || port.size() > 5) {
        return false;
    }
    // Five digits at most keep this below 100000, so it cannot overflow; "99999" falls to the
    // range test, and a missing port stays 0 and passes.
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number <= 65535;
}

} // namespace

std::optional<std::string> CheckedWebUrl(const std::wstring& url) {
    std::string out;
    for (std::size_t i = 0; i < url.size();) {
        // One code point at a time; a unit of a surrogate pair standing alone is refused below.
        const std::size_t first = i;
        // Advances i past the units it reads, which is why the loop header has no increment.
        const char32_t c = cf::NextCodePoint(url, i);
        if (c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == L'\\' || c == L'"' ||
            c == L'<' || c == L'>' || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            return std::nullopt;
        }
        if (c > 0x7F) {
            // Characters beyond ASCII travel percent-encoded, as browsers send them; separators
            // and spaces outside ASCII are refused like their ASCII kin.
            if (c == 0x2028 || c == 0x2029 || c == 0xFEFF || (c >= 0x2000 && c <= 0x200F) ||
                c == 0x3000 || c == 0x00A0) {
                return std::nullopt;
            }
            static const char* const kHex = "0123456789ABCDEF";
            // U+00E9 becomes the bytes C3 A9 and so "%C3%A9".
            for (unsigned char byte : cf::WideToUtf8(url.substr(first, i - first))) {
                out += '%';
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            }
            continue;
        }
        // Only 0x21 to 0x7E gets here, so the cast loses nothing; a '%' already present stays as
        // it is.
        out += static_cast<char>(c);
    }
    std::size_t rest = 0;
    if (StartsWithNoCase(out, "http://")) {
        rest = 7;
    } else if (StartsWithNoCase(out, "https://")) {
        rest = 8;
    } else {
        return std::nullopt;
    }
    const std::size_t end = out.find_first_of("/?#", rest);
    if (!ValidAuthority(
            out.substr(rest, end == std::string::npos ? std::string::npos : end - rest))) {
        return std::nullopt;
    }
    return out;
}

} // namespace platform
