#pragma once
// Opening web addresses in the user's browser.

#include <optional>
#include <string>

namespace platform {

// The address as it would be handed on (UTF-8; characters beyond ASCII percent-encoded as UTF-8),
// or nothing when OpenUrl refuses it. Accepted: absolute http and https addresses (scheme in any
// case) with a host, an optional port of digits and no spaces, control characters, backslashes,
// quotes or angle brackets anywhere.
std::optional<std::string> CheckedWebUrl(const std::wstring& url);

// Opens an http or https address with the desktop's default handler for it. Anything that
// CheckedWebUrl refuses (file:, javascript:, relative addresses, control characters) is refused
// with false. Does not wait for the browser; false when no handler could be started.
bool OpenUrl(const std::wstring& url);

} // namespace platform
