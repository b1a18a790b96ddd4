/*
 * Joins two path pieces with a single kPathSeparator at the seam, while an empty piece returns the
 * other untouched.
 */
#include "platform/files.h"
#include "platform/folders.h"

namespace platform {

namespace {

bool IsSeparator(wchar_t c) {
    return c == kPathSeparator || c == L'/';
}

} // namespace

std::wstring JoinPath(const std::wstring& a, const std::wstring& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    std::size_t end = a.size();
    while (end > 0 && IsSeparator(a[end - 1])) {
        --end;
    }
    std::size_t begin = 0;
    // A rooted b loses its leading separators, so it lands below a instead of replacing it.
    while (begin < b.size() && IsSeparator(b[begin])) {
        ++begin;
    }
    // If a is only separators, end is 0 here and the one appended next keeps the root.
    std::wstring joined = a.substr(0, end);
    joined += kPathSeparator;
    joined.append(b, begin, std::wstring::npos);
    return joined;
}

} // namespace platform
