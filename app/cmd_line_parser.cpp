#include "app/cmd_line_parser.h"

#include <climits>
#include <cstdint>
#include <utility>

namespace {

constexpr wchar_t kKeyStarts[] = L"-/";
constexpr wchar_t kKeyEnds[] = L" :";

} // namespace

std::wstring ToLowerAscii(std::wstring text) {
    for (auto& c : text) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return text;
}

int WToI(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Accumulate as a negative number so that INT_MIN itself fits.
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        if (!overflow) {
            value = value * 10 - (text[i] - L'0');
            overflow = value < static_cast<std::int64_t>(INT_MIN);
        }
    }
    if (negative) {
        return overflow ? INT_MIN : static_cast<int>(value);
    }
    if (overflow || -value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(-value);
}

std::wstring CCmdLineParser::Normalise(std::wstring key) const {
    return caseSensitive_ ? key : ToLowerAscii(std::move(key));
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
        if (valueEnd == npos) {
            if (!key.empty()) {
                Store(std::move(key), s.substr(valueStart));
            }
            break;
        }
        if (!key.empty()) {
            Store(std::move(key), s.substr(valueStart, valueEnd - valueStart));
        }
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
