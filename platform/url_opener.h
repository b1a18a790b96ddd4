#pragma once
// Opening web addresses in the user's browser.

#include <string>

namespace platform {

// Whether OpenUrl would hand the address on: an absolute http or https address with a host and no
// control characters, spaces or non-ASCII characters.
bool IsOpenableUrl(const std::wstring& url);

// Opens an http or https address with the desktop's default handler for it. Anything else (file:,
// javascript:, relative addresses, control characters) is refused with false. Does not wait for
// the browser; false when no handler could be started.
bool OpenUrl(const std::wstring& url);

} // namespace platform
