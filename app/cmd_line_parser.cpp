/*
 * Scans a command line once from left to right and fills a map of options, which the lookups then
 * read. Storing and looking up pass keys through the same normalisation, so both sides agree on
 * case. Each parse of a non-null text drops the earlier options, so lookups answer for the last
 * such text.
 */
#include "app/cmd_line_parser.h"

#include "support/text.h"

#include <climits>
#include <cstdint>
#include <utility>

namespace {

constexpr wchar_t kKeyStarts[] = L"-/";
constexpr wchar_t kKeyEnds[] = L" :";

} // namespace

std::wstring CCmdLineParser::Normalise(std::wstring key) const {
    return caseSensitive_ ? key : cf::ToLowerAscii(key);
}

void CCmdLineParser::Store(std::wstring key, std::wstring value) {
    // emplace keeps an existing entry: the first occurrence of a key wins.
    options_.emplace(Normalise(std::move(key)), std::move(value));
}

bool CCmdLineParser::Parse(const wchar_t* text) {
    if (text == nullptr) {
        return false;
    }
    options_.clear();
    commandLine_ = text;
    const std::wstring& s = commandLine_;
    const auto npos = std::wstring::npos;

    std::size_t position = 0;
    while (position < s.size()) {
        // Text between options is skipped, but a '-' inside a bare word still starts a key: "a-b"
        // yields the key "b".
        const std::size_t marker = s.find_first_of(kKeyStarts, position);
        if (marker == npos) {
            break;
        }
        const std::size_t keyStart = marker + 1;
        if (keyStart >= s.size()) {
            break;
        }
        const std::size_t separator = s.find_first_of(kKeyEnds, keyStart);
        if (separator == npos) {
            Store(s.substr(keyStart), L"");
            break;
        }
        std::wstring key = s.substr(keyStart, separator - keyStart);
        // The second test keeps the read of s[valueStart] below inside the text: "/open:" ends at
        // its colon and stores an empty value.
        if (s[separator] == L' ' || separator + 1 == s.size()) {
            if (!key.empty()) {
                Store(std::move(key), L"");
            }
            position = separator + 1;
            continue;
        }
        // ':' followed by a value.
        std::size_t valueStart = separator + 1;
        std::size_t valueEnd;
        if (s[valueStart] == L'"') {
            ++valueStart;
            valueEnd = s.find(L'"', valueStart);
        } else {
            valueEnd = s.find(L' ', valueStart);
        }
        // Without a closing quote or space the value takes the rest of the text.
        if (valueEnd == npos) {
            if (!key.empty()) {
                Store(std::move(key), s.substr(valueStart));
            }
            break;
        }
        if (!key.empty()) {
            Store(std::move(key), s.substr(valueStart, valueEnd - valueStart));
        }
        // Resuming past the value keeps markers inside it from starting keys: "/a:x-y" gives only
        // a = "x-y".
        position = valueEnd + 1;
    }
    return !options_.empty();
}

bool CCmdLineParser::GetVal(const std::wstring& key, std::wstring& value) const {
    auto it = options_.find(Normalise(key));
    if (it == options_.end()) {
        return false;
    }
    value = it->second;
    return true;
}

bool CCmdLineParser::HasKey(const std::wstring& key) const {
    return options_.count(Normalise(key)) != 0;
}
