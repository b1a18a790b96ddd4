#pragma once
// Documents and images compiled into the program. On Linux they are a GResource bundle that
// registers itself when the program starts; a Windows back end would read the executable's own
// resources here.

#include <optional>
#include <string>

namespace platform {

// The bytes stored under `path` (for example "/pelorin/res/10000.xml") in any bundle linked into
// the program; nothing when no bundle has it.
std::optional<std::string> LookupBundledResource(const std::string& path);

} // namespace platform
