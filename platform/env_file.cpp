/*
 * Looks up, sets and removes variables in the text of an environment file, working one line at a
 * time. Lookup, Assign and Remove cut the text with Lines and ask AssignedName which variable each
 * line sets, so comments and malformed lines match nothing and pass through edits.
 * FormatAssignment writes the quoting that Unquote undoes, so a change to one needs the matching
 * change in the other. The pieces passed between the helpers are views into the caller's text.
 */
#include "platform/env_file.h"

#include <algorithm>
#include <vector>

#include "support/utf.h"

namespace platform::envfile {

namespace {

constexpr std::size_t kMaxNameLength = 255;

bool IsNameStart(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
}
bool IsNameChar(wchar_t c) {
    return IsNameStart(c) || (c >= L'0' && c <= L'9');
}

std::string_view TrimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    // Lines cuts at the line feed alone, so a CRLF file leaves a carriage return here that would
    // otherwise end up in the value.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The name an assignment line sets; nothing for comments, blank and malformed lines.
std::optional<std::string_view> AssignedName(std::string_view line) {
    line = TrimBlank(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
        return std::nullopt;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view name = TrimBlank(line.substr(0, eq));
    // The name is taken whole, so "export A=1" yields "export A", which the blank makes invalid.
    if (name.empty() || !IsValidName(cf::Utf8ToWide(name))) {
        return std::nullopt;
    }
    return name;
}

// Undoes the quoting of the right-hand side: unquoted text with backslash escapes and its outer
// blanks trimmed, "double quotes" where \" \\ \` \$ are escapes, 'single quotes' taken literally.
std::string Unquote(std::string_view raw) {
    raw = TrimBlank(raw);
    std::string out;
    char quote = 0;
    // Quotes may open and close anywhere: a"b c"d gives ab cd. An unclosed quote runs to the end
    // of the line, and a backslash as the last character stays literal.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                out += c;
            }
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < raw.size() &&
                       std::string_view("\"\\`$").find(raw[i + 1]) != std::string_view::npos) {
                out += raw[++i];
            } else {
                out += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
        } else {
            out += c;
        }
    }
    // A doubled dollar is how the file says "one literal dollar".
    std::string value;
    // Pairs are taken from the left after unquoting: "$$$$" gives "$$", while a single "$" stays
    // as it is.
    for (std::size_t i = 0; i < out.size(); ++i) {
        value += out[i];
        if (out[i] == '$' && i + 1 < out.size() && out[i + 1] == '$') {
            ++i;
        }
    }
    return value;
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // A final line break adds no empty last line, but blank lines in between are kept.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

} // namespace

bool IsValidName(std::wstring_view name) {
    return !name.empty() && name.size() <= kMaxNameLength && IsNameStart(name.front()) &&
           std::all_of(name.begin(), name.end(), IsNameChar);
}

std::optional<std::string> FormatAssignment(std::wstring_view name, std::wstring_view value) {
    if (!IsValidName(name)) {
        return std::nullopt;
    }
    for (wchar_t c : value) {
        // The unsigned cast turns a negative wchar_t into a huge number, which the upper limit
        // then refuses.
        auto cp = static_cast<std::uint32_t>(c);
        if ((cp < 0x20 && c != L'\t') || cp == 0x7F || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
    }
    std::string line = cf::WideToUtf8(name) + "=\"";
    // Going byte by byte works because UTF-8 bytes of non-ASCII characters are all 0x80 or above.
    // The value a"$ is written as "a\"$$".
    for (char c : cf::WideToUtf8(value)) {
        if (c == '"' || c == '\\' || c == '`') {
            line += '\\';
        } else if (c == '$') {
            line += '$'; // "$$": a literal dollar, not a reference to another variable
        }
        line += c;
    }
    line += '"';
    return line;
}

std::optional<std::wstring> Lookup(std::string_view fileText, std::wstring_view name) {
    if (!IsValidName(name)) {
        return std::nullopt;
    }
    const std::string wanted = cf::WideToUtf8(name);
    std::optional<std::wstring> value;
    for (std::string_view line : Lines(fileText)) {
        auto assigned = AssignedName(line);
        if (assigned && *assigned == wanted) {
            // No break here, since a later assignment overrides. The first '=' is the one
            // AssignedName split at. "A=" gives an empty value, not nothing.
            value = cf::Utf8ToWide(Unquote(line.substr(line.find('=') + 1)));
        }
    }
    return value;
}

std::optional<std::string> Assign(std::string_view fileText, std::wstring_view name,
                                  std::wstring_view value) {
    auto assignment = FormatAssignment(name, value);
    if (!assignment) {
        return std::nullopt;
    }
    const std::string wanted = cf::WideToUtf8(name);
    std::string out;
    bool placed = false;
    for (std::string_view line : Lines(fileText)) {
        auto assigned = AssignedName(line);
        if (assigned && *assigned == wanted) {
            if (placed) {
                // A later duplicate left in place would win in Lookup over the new value.
                continue;
            }
            out += *assignment;
            placed = true;
        } else {
            out += line;
        }
        // Ends even an unterminated last line, so an appended assignment starts on its own line.
        out += '\n';
    }
    if (!placed) {
        out += *assignment + "\n";
    }
    return out;
}

std::string Remove(std::string_view fileText, std::wstring_view name) {
    const std::string wanted = cf::WideToUtf8(name);
    std::string out;
    for (std::string_view line : Lines(fileText)) {
        auto assigned = AssignedName(line);
        // An invalid name matches no line, because AssignedName returns valid names only.
        if (assigned && *assigned == wanted) {
            continue;
        }
        out += line;
        out += '\n';
    }
    return out;
}

} // namespace platform::envfile
