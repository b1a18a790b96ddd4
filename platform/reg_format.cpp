/*
 * Turns registry export text into a Document of keys and raw typed entries and back, and answers
 * lookups and edits on that Document in memory. Parse checks the whole text, then walks it line by
 * line: a bracketed line selects a key, and each value line is decoded and stored under the key
 * selected last. Format writes the same structure out, choosing for each entry a notation that
 * reads back to the same type and bytes. Names match through one case-insensitive comparison,
 * which also fixes the order of keys. New keys go in at their sorted place, so an index into the
 * key list holds only until the next insertion.
 */
#include "platform/reg_format.h"

#include <algorithm>

#include "support/utf.h"

namespace platform::reg {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Converts a single unit, not a pair. Where wchar_t has 16 bits, half of a surrogate pair comes
// through as is, and UpperCase leaves it unchanged.
std::uint32_t CodePoint(wchar_t c) {
    return static_cast<std::uint32_t>(c);
}

// Simple upper-case mapping for ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the
// full-width Latin letters: enough for the names this program and its users write, and the same
// result whatever locale the process runs in.
std::uint32_t UpperCase(std::uint32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    }
    // 0xF7 is the division sign, which sits among the Latin-1 small letters but has no capital.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return c - 0x20;
    }
    // The capital of this letter lies outside Latin-1, so the fixed distance of 0x20 does not
    // apply.
    if (c == 0xFF) {
        return 0x178;
    }
    // In these ranges the capital is the even number and its small letter the next odd one, so
    // clearing the lowest bit maps both to the capital: 0x101 and 0x100 both give 0x100.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return c & ~1u;
    }
    // Here the pairs are the other way round, with capitals on odd numbers: 0x13A gives 0x139, and
    // 0x139 stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c % 2 == 0) ? c - 1 : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9) {
        // Final sigma shares its capital with ordinary sigma. Subtracting 0x20 would give 0x3A2,
        // which is not a letter.
        return c == 0x3C2 ? 0x3A3 : c - 0x20;
    }
    if (c >= 0x430 && c <= 0x44F) {
        return c - 0x20;
    }
    if (c >= 0x450 && c <= 0x45F) {
        return c - 0x50;
    }
    if (c >= 0xFF41 && c <= 0xFF5A) {
        return c - 0x20;
    }
    return c;
}

bool IsScalarValue(std::uint32_t cp) {
    return cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Characters allowed in key and value names: no line breaks or other control characters, which
// could not be written back on one line.
bool IsNameChar(std::uint32_t cp) {
    return IsScalarValue(cp) && (cp >= 0x20 || cp == '\t');
}

// True when every character of the text passes `accept`. A unit of a surrogate pair standing
// alone is no character and fails.
bool EveryChar(std::wstring_view text, bool (*accept)(std::uint32_t)) {
    // NextCodePoint moves i forward itself, so the loop has no step of its own. Empty text passes,
    // which is what lets the empty value name count as valid.
    for (std::size_t i = 0; i < text.size();) {
        if (!accept(cf::NextCodePoint(text, i))) {
            return false;
        }
    }
    return true;
}

// Empty components are kept: a doubled, leading or trailing backslash yields an empty part, which
// IsValidKeyPath then refuses. The parts are views into `path` and must not outlive it.
std::vector<std::wstring_view> SplitKeyPath(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find(L'\\', start);
        // For the last component `slash` is npos, and substr cuts the oversized count down to the
        // end of the path.
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::wstring_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

// Compares unit by unit after upper-casing and puts the shorter name first when one begins the
// other. Equality and key order both come from here, so a change to UpperCase affects lookups and
// sorting alike.
int CompareNames(std::wstring_view a, std::wstring_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x = UpperCase(CodePoint(a[i]));
        std::uint32_t y = UpperCase(CodePoint(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Orders keys component by component, so every parent comes right before its children.
bool KeyPathLess(std::wstring_view a, std::wstring_view b) {
    // The root has the empty path and sorts before every other key.
    if (a.empty() || b.empty()) {
        return a.empty() && !b.empty();
    }
    // Comparing whole strings would put "A B" between "A" and "A\C", since a space is below a
    // backslash. By component, "A" is less than "A B", so "A\C" stays next to its parent.
    auto left = SplitKeyPath(a);
    auto right = SplitKeyPath(b);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        int order = CompareNames(left[i], right[i]);
        if (order != 0) {
            return order < 0;
        }
    }
    return left.size() < right.size();
}

// Text counts as valid when converting it to wide characters and back gives the same bytes.
bool IsValidUtf8(std::string_view text) {
    return cf::WideToUtf8(cf::Utf8ToWide(text)) == text;
}

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    return s;
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view Trim(std::string_view s) {
    return TrimRight(TrimLeft(s));
}

// Only `s` is folded, and only for ASCII letters, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 1 to 8 hexadecimal digits.
std::optional<std::uint32_t> ParseHex32(std::string_view digits) {
    // With at most eight digits the shifts below cannot push a set bit out of the 32-bit result.
    if (digits.empty() || digits.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return value;
}

// Reads a quoted text whose opening quote is at s[0]; only \\ and \" are escapes. Advances `s`
// past the closing quote.
std::optional<std::string> ParseQuoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                return std::nullopt;
            }
            // Steps over the backslash and takes the escaped character, so an escaped quote does
            // not end the text.
            c = s[++i];
        }
        out.push_back(c);
    }
    return std::nullopt;
}

void AppendQuoted(std::string& out, std::wstring_view text) {
    out.push_back('"');
    // Escaping byte by byte works on UTF-8, because bytes of multi-byte characters are all 0x80 or
    // above and never equal a quote or a backslash.
    for (char c : cf::WideToUtf8(text)) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// Writes the low byte first whatever the machine's byte order. "A" with its terminator becomes 41
// 00 00 00.
std::vector<std::uint8_t> Utf16Bytes(std::wstring_view text, bool terminate) {
    std::u16string units = cf::WideToUtf16(text);
    if (terminate) {
        units.push_back(u'\0');
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

std::u16string Utf16Units(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    units.reserve(data.size() / 2);
    // A last odd byte has no partner and is dropped, so callers that need an exact copy must check
    // the size first, as QuotableText does.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return units;
}

// The text of a REG_SZ that can be written as "name"="text" and read back to the same bytes: one
// terminator at the end, no other NUL, well-formed UTF-16, no control characters but tabs.
std::optional<std::wstring> QuotableText(const Entry& entry) {
    // The minimum of two bytes guarantees at least one unit, which back() below needs. An odd size
    // is refused because Utf16Units would lose the last byte.
    if (entry.type != kTypeString || entry.data.size() < 2 || entry.data.size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string units = Utf16Units(entry.data);
    if (units.back() != u'\0') {
        return std::nullopt;
    }
    units.pop_back();
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        // The first test also catches an inner NUL. A low surrogate seen here has no high one
        // before it, since valid pairs are skipped whole further down.
        if ((u < 0x20 && u != u'\t') || (u >= 0xDC00 && u <= 0xDFFF)) {
            return std::nullopt;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            ++i;
        }
    }
    return cf::Utf16ToWide(units);
}

void AppendHexValue(std::string& out, const Entry& entry) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Finds where the current line begins, so the value name already written counts towards the
    // wrap. Without any newline, npos + 1 wraps to 0, the start of the text.
    std::size_t lineStart = out.rfind('\n') + 1;
    // Type 3 is written without its number, and ParseData gives a bare "hex:" type 3 again.
    if (entry.type == 3) {
        out += "hex:";
    } else {
        out += "hex(";
        std::string type;
        // Puts hexadecimal digits in front, lowest first, without leading zeros. The second
        // condition makes type 0 come out as "0" rather than empty.
        for (std::uint32_t t = entry.type; t != 0 || type.empty(); t >>= 4) {
            type.insert(type.begin(), kDigits[t & 0xF]);
        }
        out += type + "):";
    }
    // Long lists wrap like an export does: a trailing backslash, then two spaces on the next line.
    for (std::size_t i = 0; i < entry.data.size(); ++i) {
        out.push_back(kDigits[entry.data[i] >> 4]);
        out.push_back(kDigits[entry.data[i] & 0xF]);
        if (i + 1 == entry.data.size()) {
            break;
        }
        out.push_back(',');
        // The break comes after a comma, so joining the lines restores the list. A continuation
        // line holds 25 bytes: 2 spaces and 25 times 3 characters make 77, which is over 76.
        if (out.size() - lineStart > 76) {
            out += "\\\n  ";
            // Starts the count at the two spaces just added.
            lineStart = out.size() - 2;
        }
    }
}

// Hands out the text line by line without the line ending, LF or CRLF. Parse and ParseData share
// one reader, so the lines a hex list takes up are not seen again by Parse. A last line without a
// newline is still returned, and a final newline adds no empty line.
struct LineReader {
    std::string_view text;
    bool Next(std::string_view& line) {
        if (text.empty()) {
            return false;
        }
        std::size_t end = text.find('\n');
        line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return true;
    }
};

std::optional<std::vector<std::uint8_t>> ParseHexList(std::string_view list) {
    std::vector<std::uint8_t> bytes;
    list = Trim(list);
    // An empty list is a value with no data, which is how AppendHexValue writes one.
    if (list.empty()) {
        return bytes;
    }
    for (;;) {
        std::size_t comma = list.find(',');
        std::string_view token = Trim(list.substr(0, comma));
        // At most two digits keeps the number within a byte. An empty token means a doubled or
        // trailing comma and fails the whole list.
        if (token.empty() || token.size() > 2) {
            return std::nullopt;
        }
        auto value = ParseHex32(token);
        if (!value || bytes.size() >= kMaxValueDataBytes) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(*value));
        if (comma == std::string_view::npos) {
            return bytes;
        }
        list.remove_prefix(comma + 1);
    }
}

// Parses the data after "=" into an entry's type and bytes; hex lists may continue on the
// following lines after a trailing backslash.
bool ParseData(std::string_view data, LineReader& lines, Entry& entry) {
    if (data.starts_with('"')) {
        auto text = ParseQuoted(data);
        // ParseQuoted has moved `data` past the closing quote, and only blanks may follow it.
        if (!text || !Trim(data).empty()) {
            return false;
        }
        entry.type = kTypeString;
        entry.data = Utf16Bytes(cf::Utf8ToWide(*text), true);
        return entry.data.size() <= kMaxValueDataBytes;
    }
    if (StartsWithNoCase(data, "dword:")) {
        auto value = ParseHex32(Trim(data.substr(6)));
        if (!value) {
            return false;
        }
        entry.type = kTypeDword;
        // Stored lowest byte first: dword:0000002a becomes 2A 00 00 00.
        entry.data = {static_cast<std::uint8_t>(*value), static_cast<std::uint8_t>(*value >> 8),
                      static_cast<std::uint8_t>(*value >> 16),
                      static_cast<std::uint8_t>(*value >> 24)};
        return true;
    }
    if (!StartsWithNoCase(data, "hex")) {
        return false;
    }
    data.remove_prefix(3);
    entry.type = 3;
    if (data.starts_with('(')) {
        std::size_t close = data.find(')');
        if (close == std::string_view::npos) {
            return false;
        }
        auto type = ParseHex32(data.substr(1, close - 1));
        if (!type) {
            return false;
        }
        entry.type = *type;
        data.remove_prefix(close + 1);
    }
    if (!data.starts_with(':')) {
        return false;
    }
    data.remove_prefix(1);
    std::string list;
    // Joins the lines of a list, dropping each trailing backslash and the indentation after it.
    // Blank lines and comments are not skipped in here: either one after a backslash becomes the
    // last part, and the list then fails if it ends in a comma or holds other characters.
    for (std::string_view part = TrimRight(data);; part = TrimRight(part)) {
        bool continues = part.ends_with('\\');
        if (continues) {
            part.remove_suffix(1);
        }
        list.append(part);
        // Bounds the joined text before it is decoded. A byte normally takes three characters, two
        // digits and a comma, so a fourth leaves room for blanks.
        if (list.size() > kMaxValueDataBytes * 4) {
            return false;
        }
        if (!continues) {
            break;
        }
        // A backslash on the last line of the text promises data that never comes, so the value is
        // refused.
        if (!lines.Next(part)) {
            return false;
        }
        part = TrimLeft(part);
    }
    auto bytes = ParseHexList(list);
    if (!bytes) {
        return false;
    }
    entry.data = std::move(*bytes);
    return true;
}

// Returns the number of keys when none matches, and callers compare against that.
std::size_t FindKeyIndex(const Document& document, std::wstring_view key) {
    for (std::size_t i = 0; i < document.keys.size(); ++i) {
        if (NamesEqual(document.keys[i].path, key)) {
            return i;
        }
    }
    return document.keys.size();
}

// The key's index, inserting it (in key order) when missing.
std::size_t EnsureKey(Document& document, std::wstring_view key) {
    std::size_t index = FindKeyIndex(document, key);
    if (index < document.keys.size()) {
        return index;
    }
    // Inserts before the first key that sorts later, which keeps a sorted list sorted. Keys behind
    // that place move up by one, so indexes and references obtained earlier may no longer fit.
    auto at = std::find_if(document.keys.begin(), document.keys.end(),
                           [&](const Key& k) { return KeyPathLess(key, k.path); });
    auto inserted = document.keys.insert(at, Key{std::wstring(key), {}});
    return static_cast<std::size_t>(inserted - document.keys.begin());
}

// Like EnsureKey, and also creates the missing parents; a component that names an existing key
// in another case takes that key's spelling, so every name keeps the case it was first written in.
std::size_t EnsureKeyPath(Document& document, std::wstring_view key) {
    if (key.empty()) {
        return EnsureKey(document, key);
    }
    std::size_t index = 0;
    std::wstring path;
    // Goes down from the top component. With "Software" stored, "SOFTWARE\App" first finds
    // "Software", then looks for or adds "Software\App".
    for (std::wstring_view part : SplitKeyPath(key)) {
        std::wstring candidate =
            path.empty() ? std::wstring(part) : path + L"\\" + std::wstring(part);
        index = EnsureKey(document, candidate);
        // Copies the stored spelling instead of keeping a reference, because the next insertion
        // can move the keys in memory.
        path = document.keys[index].path;
    }
    return index;
}

// An existing value keeps its name's spelling and its place, and only type and data change. When a
// file repeats a name, the later data therefore wins.
void PutEntry(Key& key, Entry entry) {
    for (Entry& existing : key.values) {
        if (NamesEqual(existing.name, entry.name)) {
            existing.type = entry.type;
            existing.data = std::move(entry.data);
            return;
        }
    }
    key.values.push_back(std::move(entry));
}

} // namespace

std::wstring_view RootName(RegRoot root) {
    switch (root) {
    case RegRoot::CurrentUser:
        return L"HKEY_CURRENT_USER";
    case RegRoot::LocalMachine:
        return L"HKEY_LOCAL_MACHINE";
    case RegRoot::ClassesRoot:
        return L"HKEY_CLASSES_ROOT";
    }
    return L"";
}

bool NamesEqual(std::wstring_view a, std::wstring_view b) {
    return CompareNames(a, b) == 0;
}

// The empty path is the root and is valid. Lengths are counted in wchar_t units, and the
// components are checked after the split.
bool IsValidKeyPath(std::wstring_view path) {
    if (path.empty()) {
        return true;
    }
    if (path.size() > kMaxKeyPathLength) {
        return false;
    }
    for (std::wstring_view part : SplitKeyPath(path)) {
        if (part.empty() || part.size() > kMaxKeyNameLength ||
            !EveryChar(part, IsNameChar)) {
            return false;
        }
    }
    return true;
}

bool IsValidValueName(std::wstring_view name) {
    return name.size() <= kMaxValueNameLength && EveryChar(name, IsNameChar);
}

std::optional<Document> Parse(std::string_view text, std::wstring_view rootName) {
    // Checked first, so that oversized text is not scanned or converted.
    if (text.size() > kMaxFileBytes) {
        return std::nullopt;
    }
    if (text.starts_with(kUtf8Bom)) {
        text.remove_prefix(kUtf8Bom.size());
    }
    // UTF-16 text is refused here too, since its ASCII characters contain zero bytes.
    if (text.find('\0') != std::string_view::npos || !IsValidUtf8(text)) {
        return std::nullopt;
    }
    LineReader lines{text};
    std::string_view line;
    if (!lines.Next(line) || TrimRight(line) != kHeader) {
        return std::nullopt;
    }
    Document document;
    // Index of the key that value lines belong to, unset until the first bracketed line. Storing a
    // value never inserts a key, so it stays right until the next bracketed line sets it anew.
    std::optional<std::size_t> current;
    while (lines.Next(line)) {
        line = Trim(line);
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // The size test refuses a lone "[". Only the last character has to be the closing
            // bracket, so a key name may contain "]" itself.
            if (line.size() < 2 || line.back() != ']') {
                return std::nullopt;
            }
            std::wstring full = cf::Utf8ToWide(line.substr(1, line.size() - 2));
            // The root's name must come first, in any case. A line starting "[-" fails here, so an
            // export that deletes keys is refused as a whole.
            if (full.size() < rootName.size() ||
                !NamesEqual(std::wstring_view(full).substr(0, rootName.size()), rootName)) {
                return std::nullopt;
            }
            std::wstring_view rest = std::wstring_view(full).substr(rootName.size());
            if (!rest.empty()) {
                // A backslash must separate the root from the path: "HKEY_CURRENT_USERS" is
                // another name, not a key below HKEY_CURRENT_USER. A backslash with nothing after
                // it is refused too.
                if (rest.front() != L'\\' || rest.size() == 1) {
                    return std::nullopt;
                }
                rest.remove_prefix(1);
            }
            if (!IsValidKeyPath(rest)) {
                return std::nullopt;
            }
            // A key that appears twice is found again, so the values of both sections end up
            // together.
            current = EnsureKeyPath(document, rest);
            continue;
        }
        if (!current || (line.front() != '@' && line.front() != '"')) {
            return std::nullopt;
        }
        Entry entry;
        // "@" is the key's default value, and its entry keeps the empty name.
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            auto name = ParseQuoted(line);
            if (!name) {
                return std::nullopt;
            }
            entry.name = cf::Utf8ToWide(*name);
            // A quoted empty name is refused, so the default value has only one spelling, "@".
            if (entry.name.empty() || !IsValidValueName(entry.name)) {
                return std::nullopt;
            }
        }
        line = TrimLeft(line);
        if (!line.starts_with('=')) {
            return std::nullopt;
        }
        line = TrimLeft(line.substr(1));
        // May read further lines for a long hex list. A deletion, written as "-" after the equals
        // sign, matches no data form and fails the parse.
        if (!ParseData(line, lines, entry) || entry.data.size() > kMaxValueDataBytes) {
            return std::nullopt;
        }
        PutEntry(document.keys[*current], std::move(entry));
    }
    return document;
}

std::string Format(const Document& document, std::wstring_view rootName) {
    std::string out(kHeader);
    out += "\n";
    for (const Key& key : document.keys) {
        out += "\n[";
        out += cf::WideToUtf8(rootName);
        if (!key.path.empty()) {
            out += "\\";
            out += cf::WideToUtf8(key.path);
        }
        out += "]\n";
        for (const Entry& entry : key.values) {
            if (entry.name.empty()) {
                out += "@";
            } else {
                AppendQuoted(out, entry.name);
            }
            out += "=";
            // The readable forms are used only where they give back the same bytes. A string
            // without a terminator goes out as "hex(1):" and a DWORD of three bytes as "hex(4):".
            if (auto text = QuotableText(entry)) {
                AppendQuoted(out, *text);
            } else if (entry.type == kTypeDword && entry.data.size() == 4) {
                static constexpr char kDigits[] = "0123456789abcdef";
                out += "dword:";
                // The bytes are stored lowest first but the number is written highest first, so 2A
                // 00 00 00 gives 0000002a.
                for (int i = 3; i >= 0; --i) {
                    out.push_back(kDigits[entry.data[i] >> 4]);
                    out.push_back(kDigits[entry.data[i] & 0xF]);
                }
            } else {
                AppendHexValue(out, entry);
            }
            out += "\n";
        }
    }
    out += "\n";
    return out;
}

bool KeyExists(const Document& document, std::wstring_view key) {
    if (!IsValidKeyPath(key)) {
        return false;
    }
    if (key.empty()) {
        return true;
    }
    // A key also exists when only something below it is stored: "A\B" makes "A" exist. The
    // backslash test keeps "Soft" from matching "Software".
    for (const Key& k : document.keys) {
        std::wstring_view path = k.path;
        if (path.size() >= key.size() && NamesEqual(path.substr(0, key.size()), key) &&
            (path.size() == key.size() || path[key.size()] == L'\\')) {
            return true;
        }
    }
    return false;
}

// The result points into `document`, so use it before the document is changed or destroyed.
const Entry* FindValue(const Document& document, std::wstring_view key, std::wstring_view name) {
    std::size_t index = FindKeyIndex(document, key);
    if (index == document.keys.size()) {
        return nullptr;
    }
    for (const Entry& entry : document.keys[index].values) {
        if (NamesEqual(entry.name, name)) {
            return &entry;
        }
    }
    return nullptr;
}

bool SetValue(Document& document, std::wstring_view key, std::wstring_view name, std::uint32_t type,
              std::vector<std::uint8_t> data) {
    // All checks come before EnsureKeyPath, because that may already add parent keys that a later
    // failure would leave behind.
    if (!IsValidKeyPath(key) || !IsValidValueName(name) || data.size() > kMaxValueDataBytes) {
        return false;
    }
    std::size_t index = EnsureKeyPath(document, key);
    PutEntry(document.keys[index], Entry{std::wstring(name), type, std::move(data)});
    return true;
}

bool DeleteValue(Document& document, std::wstring_view key, std::wstring_view name) {
    std::size_t index = FindKeyIndex(document, key);
    if (index == document.keys.size()) {
        return false;
    }
    auto& values = document.keys[index].values;
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const Entry& e) { return NamesEqual(e.name, name); });
    if (it == values.end()) {
        return false;
    }
    // The key stays even when this was its last value, so KeyExists still finds it.
    values.erase(it);
    return true;
}

// The name is copied without a check, which SetValue makes when the entry is stored.
std::optional<Entry> EncodeValue(std::wstring_view name, const RegValue& value) {
    Entry entry;
    entry.name = std::wstring(name);
    // The RegType numbers equal the stored type numbers (1, 2 and 4), so the cast is enough.
    entry.type = static_cast<std::uint32_t>(value.type);
    switch (value.type) {
    case RegType::String:
    case RegType::ExpandString:
        // Line breaks and other control characters are accepted here. Format then writes such text
        // as a hex list, because QuotableText refuses it.
        if (!EveryChar(value.text, IsScalarValue)) {
            return std::nullopt;
        }
        entry.data = Utf16Bytes(value.text, true);
        break;
    case RegType::Dword:
        entry.data = {static_cast<std::uint8_t>(value.dword),
                      static_cast<std::uint8_t>(value.dword >> 8),
                      static_cast<std::uint8_t>(value.dword >> 16),
                      static_cast<std::uint8_t>(value.dword >> 24)};
        break;
    default:
        return std::nullopt;
    }
    // The limit includes the two bytes of the terminator.
    if (entry.data.size() > kMaxValueDataBytes) {
        return std::nullopt;
    }
    return entry;
}

std::optional<RegValue> DecodeValue(const Entry& entry) {
    RegValue value;
    if (entry.type == kTypeString || entry.type == kTypeExpandString) {
        std::u16string units = Utf16Units(entry.data);
        // Cuts the text at the first NUL. Without one, find returns npos and the minimum keeps the
        // full length, so data lacking a terminator is read too.
        units.resize(std::min(units.size(), units.find(u'\0')));
        value.type = entry.type == kTypeString ? RegType::String : RegType::ExpandString;
        value.text = cf::Utf16ToWide(units);
        return value;
    }
    if (entry.type == kTypeDword && entry.data.size() == 4) {
        value.type = RegType::Dword;
        // Each byte is widened to unsigned before shifting. As a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        value.dword = static_cast<std::uint32_t>(entry.data[0]) |
                      static_cast<std::uint32_t>(entry.data[1]) << 8 |
                      static_cast<std::uint32_t>(entry.data[2]) << 16 |
                      static_cast<std::uint32_t>(entry.data[3]) << 24;
        return value;
    }
    return std::nullopt;
}

} // namespace platform::reg
