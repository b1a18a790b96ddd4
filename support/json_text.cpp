/*
 * Reads and edits JSON directly in its text, with no tree: a value is a Span of byte offsets.
 * IsValid checks the whole grammar; Root, Find, Elements, Set and Append then walk without bounds
 * checks of their own and need text that it accepts. Lookups go from Root through Members and
 * FindMember one path step at a time. Set and Append build a new text with Splice, so bytes
 * outside the edited place are kept as they were, and spans taken from the old text no longer
 * apply to the new one.
 */
#include "support/json_text.h"

#include "support/text.h"
#include "support/utf.h"

#include <cstdio>

namespace cf::json_text {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void SkipSpace(std::string_view t, std::size_t& i) {
    while (i < t.size() && IsSpace(t[i]))
        ++i;
}

// Four hex digits at t[i]; -1 when they are not.
long HexUnit(std::string_view t, std::size_t i) {
    // The length is tested first, so the loop below cannot run past the end.
    if (i + 4 > t.size())
        return -1;
    long unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = HexDigitValue(static_cast<unsigned char>(t[i + k]));
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// At an opening quote: moves past the closing one. False (with `i` at the fault) when the string
// is not one.
bool ScanString(std::string_view t, std::size_t& i) {
    // The caller must already have seen the quotation mark at t[i]; it is stepped over unchecked.
    ++i;
    while (i < t.size()) {
        // Unsigned, so that UTF-8 bytes of 0x80 and up are not mistaken for control characters,
        // which must be escaped and are refused below.
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c != '\\') {
            ++i;
            continue;
        }
        if (++i >= t.size())
            return false;
        const char e = t[i];
        if (e == 'u') {
            if (HexUnit(t, i + 1) < 0)
                return false;
            // Steps over the "u" and its four digits.
            i += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
            ++i;
        } else {
            return false;
        }
    }
    return false;
}

bool IsDigit(std::string_view t, std::size_t i) {
    return i < t.size() && t[i] >= '0' && t[i] <= '9';
}

bool ScanDigits(std::string_view t, std::size_t& i) {
    if (!IsDigit(t, i))
        return false;
    while (IsDigit(t, i))
        ++i;
    return true;
}

bool ScanNumber(std::string_view t, std::size_t& i) {
    if (i < t.size() && t[i] == '-')
        ++i;
    // A leading zero stands alone. For "012" the scan succeeds after "0", and IsValid then fails
    // at the "1", where it expects a separator or the end.
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!ScanDigits(t, i))
        return false;
    // The increment steps over the point before digits are demanded, so "1." fails.
    if (i < t.size() && t[i] == '.' && !ScanDigits(t, ++i))
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!ScanDigits(t, i))
            return false;
    }
    return true;
}

bool ScanWord(std::string_view t, std::size_t& i, std::string_view word) {
    // Near the end of the text substr gives a shorter piece, so a cut-off "tru" simply compares
    // unequal.
    if (t.substr(i, word.size()) != word)
        return false;
    i += word.size();
    return true;
}

// A string, number or literal at t[i].
bool ScanScalar(std::string_view t, std::size_t& i) {
    switch (t[i]) {
    case '"':
        return ScanString(t, i);
    case 't':
        return ScanWord(t, i, "true");
    case 'f':
        return ScanWord(t, i, "false");
    case 'n':
        return ScanWord(t, i, "null");
    // Every other character lands here, and ScanNumber refuses what cannot start a number, such as
    // a stray bracket.
    default:
        return ScanNumber(t, i);
    }
}

// The end of the value starting at t[i], in valid text. Containers are walked with a depth count,
// so no nesting is too deep.
std::size_t ValueEnd(std::string_view t, std::size_t i) {
    if (t[i] != '{' && t[i] != '[') {
        ScanScalar(t, i);
        return i;
    }
    // Braces and brackets share one count, which is enough because valid text pairs them
    // correctly.
    std::size_t depth = 0;
    while (i < t.size()) {
        const char c = t[i];
        // Strings are skipped whole so that brackets inside them do not count: in ["]"] the depth
        // falls to 0 only at the last character, and the result is 5.
        if (c == '"') {
            ScanString(t, i);
            continue;
        }
        ++i;
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                break;
        }
    }
    return i;
}

struct Member {
    // Together with the key and value spans this keeps the white space around a member, which
    // AddMember copies.
    std::size_t leadBegin = 0; // just after the '{' or ',' before the key
    Span key;
    Span value;
};

// Lists the direct members in text order, duplicates included. The span must be an object in valid
// text.
std::vector<Member> Members(std::string_view t, Span object) {
    std::vector<Member> members;
    std::size_t i = object.begin + 1;
    for (;;) {
        Member member;
        member.leadBegin = i;
        SkipSpace(t, i);
        if (t[i] != '"')
            break; // the closing brace of an empty object
        member.key.begin = i;
        ScanString(t, i);
        member.key.end = i;
        SkipSpace(t, i);
        ++i; // ':'
        SkipSpace(t, i);
        member.value.begin = i;
        // A nested container is stepped over as a whole; its own members are not listed.
        i = ValueEnd(t, i);
        member.value.end = i;
        members.push_back(member);
        SkipSpace(t, i);
        if (t[i] != ',')
            break;
        ++i;
    }
    return members;
}

// The last member named `key`.
const Member* FindMember(std::string_view t, const std::vector<Member>& members,
                         std::string_view key) {
    const Member* found = nullptr;
    for (const Member& member : members) {
        if (StringValue(t, member.key) == key)
            found = &member;
    }
    return found;
}

// Writes one to four bytes by range: 0x20AC becomes E2 82 AC. A surrogate without its partner
// falls in the three-byte range and is written that way.
void PutUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// An empty span (begin equal to end) replaces nothing and makes this an insertion.
std::string Splice(std::string_view t, Span span, std::string_view with) {
    std::string out;
    out.reserve(t.size() - (span.end - span.begin) + with.size());
    out.append(t.substr(0, span.begin));
    out.append(with);
    out.append(t.substr(span.end));
    return out;
}

// {"a":{"b":value}} for the path a, b.
std::string Nested(const std::string_view* from, const std::string_view* to,
                   std::string_view value) {
    std::string out(value);
    // Wraps from the last step outwards, so the first step ends up as the outermost key. With no
    // steps the value comes back unchanged.
    for (const std::string_view* step = to; step != from;) {
        --step;
        out = "{" + Quote(*step) + ":" + out + "}";
    }
    return out;
}

// Adds a member after the object's last one, laid out as that one is.
std::string AddMember(std::string_view t, Span object, const std::vector<Member>& members,
                      std::string_view key, std::string_view value) {
    // There is no layout to copy in an empty object, so the member goes right after the brace and
    // existing white space stays behind it.
    if (members.empty())
        return Splice(t, {object.begin + 1, object.begin + 1},
                      Quote(key) + ":" + std::string(value));
    const Member& last = members.back();
    std::string text = ",";
    // Copies the white space before the last key, then that around its colon. After a member on
    // its own indented line, the new one gets its own line with the same indent, and the closing
    // brace keeps its place.
    text.append(t.substr(last.leadBegin, last.key.begin - last.leadBegin));
    text += Quote(key);
    text.append(t.substr(last.key.end, last.value.begin - last.key.end));
    text.append(value);
    return Splice(t, {last.value.end, last.value.end}, text);
}

} // namespace

bool IsValid(std::string_view t, std::size_t* errorAt) {
    // An explicit stack replaces recursion, so deep nesting uses heap memory and not the call
    // stack.
    std::vector<char> open; // the containers around the position: '{' or '['
    std::size_t i = 0;
    auto fail = [&] {
        // The position is written only on failure, and the pointer may be null.
        if (errorAt)
            *errorAt = i;
        return false;
    };
    // After '{' or ',' in an object: a key and its colon.
    auto key = [&] {
        if (i >= t.size() || t[i] != '"' || !ScanString(t, i))
            return false;
        SkipSpace(t, i);
        if (i >= t.size() || t[i] != ':')
            return false;
        ++i;
        SkipSpace(t, i);
        return true;
    };
    SkipSpace(t, i);
    for (;;) {
        // A value starts here.
        if (i >= t.size())
            return fail();
        const char c = t[i];
        if (c == '{' || c == '[') {
            ++i;
            SkipSpace(t, i);
            const char close = c == '{' ? '}' : ']';
            // Only here, right after the opening bracket, may a container close without a value.
            // After a comma a value or key is required, so "[1,]" fails at the "]".
            if (i < t.size() && t[i] == close) {
                ++i;
            } else {
                open.push_back(c);
                // For an object, the first key and colon are consumed here, so that the next round
                // of the outer loop starts at a value in both kinds of container.
                if (c == '{' && !key())
                    return fail();
                continue;
            }
        } else if (!ScanScalar(t, i)) {
            return fail();
        }
        // After a value: a separator, the end of containers, or the end of the text.
        for (;;) {
            SkipSpace(t, i);
            // With no container open the root value is complete, and after white space only the
            // end of the text is accepted; "1 2" fails at the "2".
            if (open.empty())
                return i == t.size() || fail();
            if (i >= t.size())
                return fail();
            const bool inObject = open.back() == '{';
            if (t[i] == ',') {
                ++i;
                SkipSpace(t, i);
                if (inObject && !key())
                    return fail();
                // Leaves the inner loop to read the next value. After a closing bracket the inner
                // loop runs again instead, since the closed container is itself a finished value
                // in its parent.
                break;
            }
            if (t[i] != (inObject ? '}' : ']'))
                return fail();
            ++i;
            open.pop_back();
        }
    }
}

Span Root(std::string_view text) {
    std::size_t i = 0;
    SkipSpace(text, i);
    const std::size_t begin = i;
    // Blank text gives an empty span, which IsObject, IsArray and IsString all answer with false.
    return {begin, i < text.size() ? ValueEnd(text, i) : i};
}

bool IsObject(std::string_view text, Span value) {
    return value.begin < value.end && text[value.begin] == '{';
}

bool IsArray(std::string_view text, Span value) {
    return value.begin < value.end && text[value.begin] == '[';
}

bool IsString(std::string_view text, Span value) {
    return value.begin < value.end && text[value.begin] == '"';
}

// An empty path gives the root. Steps are member names only, so a path that meets an array or a
// scalar before its end finds nothing.
std::optional<Span> Find(std::string_view text, Path path) {
    Span at = Root(text);
    for (std::string_view key : path) {
        if (!IsObject(text, at))
            return std::nullopt;
        const std::vector<Member> members = Members(text, at);
        const Member* member = FindMember(text, members, key);
        if (!member)
            return std::nullopt;
        at = member->value;
    }
    return at;
}

std::vector<Span> Elements(std::string_view text, Span array) {
    std::vector<Span> elements;
    // A value that is not an array gives the same empty list as an empty array.
    if (!IsArray(text, array))
        return elements;
    std::size_t i = array.begin + 1;
    for (;;) {
        SkipSpace(text, i);
        if (text[i] == ']')
            break;
        const std::size_t begin = i;
        // Nested containers count as one element: [1,[2,3]] gives the spans of 1 and [2,3].
        i = ValueEnd(text, i);
        elements.push_back({begin, i});
        SkipSpace(text, i);
        if (text[i] != ',')
            break;
        ++i;
    }
    return elements;
}

std::optional<std::string> StringValue(std::string_view text, Span value) {
    if (!IsString(text, value))
        return std::nullopt;
    std::string out;
    // The closing quotation mark, where the content stops.
    const std::size_t end = value.end - 1;
    for (std::size_t i = value.begin + 1; i < end;) {
        const char c = text[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        const char e = text[i + 1];
        i += 2;
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned long cp = static_cast<unsigned long>(HexUnit(text, i));
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= end && text[i] == '\\' &&
                text[i + 1] == 'u') {
                const long low = HexUnit(text, i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) +
                         (static_cast<unsigned long>(low) - 0xDC00);
                    i += 6;
                }
            }
            PutUtf8(out, cp);
            break;
        }
        default: // '"', '\\', '/'
            out += e;
        }
    }
    return out;
}

std::optional<std::string> FindString(std::string_view text, Path path) {
    const std::optional<Span> at = Find(text, path);
    // Nothing covers both cases, a path that leads nowhere and a value that is not a string.
    return at ? StringValue(text, *at) : std::nullopt;
}

std::string Quote(std::string_view utf8) {
    // The round trip through wide text means that the conversions' result is quoted, which need
    // not match malformed input byte for byte.
    const std::string clean = WideToUtf8(Utf8ToWide(utf8));
    std::string out = "\"";
    for (const char c : clean) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// `value` goes in as raw JSON text without a check, so the caller must pass one complete value;
// plain text needs Quote first.
std::optional<std::string> Set(std::string_view text, Path path, std::string_view value) {
    Span at = Root(text);
    if (path.size() == 0 || !IsObject(text, at))
        return std::nullopt;
    for (const std::string_view* step = path.begin(); step != path.end(); ++step) {
        const std::vector<Member> members = Members(text, at);
        const Member* member = FindMember(text, members, *step);
        const bool last = step + 1 == path.end();
        // Descends only while an object is there. Anything else in the way is replaced: setting
        // path a, b to 2 in {"a":1} gives {"a":{"b":2}}.
        if (!last && member && IsObject(text, member->value)) {
            at = member->value;
            continue;
        }
        const std::string with = last ? std::string(value) : Nested(step + 1, path.end(), value);
        // With duplicate names the last one is replaced, the same one that Find returns.
        if (member)
            return Splice(text, member->value, with);
        // The missing rest of the path is added as one member of the deepest object reached.
        return AddMember(text, at, members, *step, with);
    }
    return std::nullopt;
}

// `array` must be the span of an array in valid text, and `value` goes in as raw JSON.
std::string Append(std::string_view text, Span array, std::string_view value) {
    const std::vector<Span> elements = Elements(text, array);
    if (elements.empty())
        return Splice(text, {array.begin + 1, array.begin + 1}, value);
    // Laid out as the last element is: the white space between it and what came before.
    std::size_t lead = elements.back().begin;
    // Steps back over white space to the comma or the opening bracket, so elements on lines of
    // their own are followed by another such line.
    while (lead > array.begin + 1 && IsSpace(text[lead - 1]))
        --lead;
    std::string with = ",";
    with.append(text.substr(lead, elements.back().begin - lead));
    with.append(value);
    // Inserted right behind the last element, which leaves the white space before the closing
    // bracket where it was.
    return Splice(text, {elements.back().end, elements.back().end}, with);
}

} // namespace cf::json_text
