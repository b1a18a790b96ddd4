#pragma once
// The names an unpack gives the folders it keeps beside its target, shared by the unpacker and
// the code that lists an install folder.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace unpack_names {

// Names beside the target: ".<name>.<tag><12 hex digits>".
constexpr std::wstring_view kStagingTag = L"unpacking-";
constexpr std::wstring_view kAsideTag = L"old-";
constexpr std::wstring_view kRemovingTag = L"removing-";
constexpr std::size_t kSuffixDigits = 12;

inline std::wstring LeftoverName(std::wstring_view target, std::wstring_view tag,
                                 std::wstring_view suffix) {
    std::wstring name = L".";
    name.append(target).append(L".").append(tag).append(suffix);
    return name;
}

// The tag of one of our names beside `target`; empty for any other name.
inline std::wstring_view LeftoverTag(std::wstring_view target, std::wstring_view name) {
    if (target.empty() || name.size() < target.size() + 2 || name[0] != L'.' ||
        name.substr(1, target.size()) != target || name[target.size() + 1] != L'.')
        return {};
    const std::wstring_view rest = name.substr(target.size() + 2);
    for (const std::wstring_view tag : {kStagingTag, kAsideTag, kRemovingTag}) {
        if (rest.size() != tag.size() + kSuffixDigits || !rest.starts_with(tag))
            continue;
        const std::wstring_view digits = rest.substr(tag.size());
        if (std::all_of(digits.begin(), digits.end(), [](wchar_t c) {
                return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
            }))
            return tag;
    }
    return {};
}

} // namespace unpack_names
