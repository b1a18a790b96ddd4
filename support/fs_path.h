#pragma once
// File-system path of a wide path and back, for file access through std::filesystem. Where native paths
// are bytes, the wide text is turned into UTF-8 explicitly, so the result does not depend on the
// locale.

#include "support/utf.h"

#include <filesystem>
#include <string_view>

namespace cf {

inline std::filesystem::path ToFsPath(std::wstring_view path) {
#ifdef _WIN32
    return std::filesystem::path(std::wstring(path)); // native paths are wide there
#else
    return std::filesystem::path(WideToUtf8(path));
#endif
}

// The reverse: the wide path of a file-system path.
inline std::wstring FromFsPath(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.native();
#else
    return Utf8ToWide(path.native());
#endif
}

} // namespace cf
