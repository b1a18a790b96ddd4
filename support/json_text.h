#pragma once
// Reading and editing JSON text in place, for files that other programs own. The reader takes
// exactly what a JavaScript JSON.parse takes (unpaired surrogate escapes, any nesting depth, raw
// bytes above 0x7F inside strings) and never builds a tree; an edit replaces or inserts the bytes
// of one value and leaves every other byte of the text as it was.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cf::json_text {

// Where a value sits in the text: bytes [begin, end).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

using Path = std::initializer_list<std::string_view>;

// True when `text` is one JSON value with only JSON white space around it. `errorAt` (may be
// null) gets the offset of the first byte that does not fit.
bool IsValid(std::string_view text, std::size_t* errorAt = nullptr);

// The rest work on text that IsValid accepts.

// The whole text's value, without the white space around it.
Span Root(std::string_view text);
bool IsObject(std::string_view text, Span value);
bool IsArray(std::string_view text, Span value);
bool IsString(std::string_view text, Span value);

// The value at the member path from the root, each step an object's key (compared decoded); of
// duplicate keys the last counts, as JSON.parse keeps it. Nothing when a step is missing or the
// value on the way is not an object.
std::optional<Span> Find(std::string_view text, Path path);
// The values of an array, in order.
std::vector<Span> Elements(std::string_view text, Span array);

// A string value's text: escapes decoded, a surrogate pair as its character, an unpaired
// surrogate in the 3-byte form UTF-8 would give it (so it equals no well-formed text), raw bytes
// as they are. Nothing when the value is not a string.
std::optional<std::string> StringValue(std::string_view text, Span value);
// The string at `path`, when there is one.
std::optional<std::string> FindString(std::string_view text, Path path);

// A JSON string for `utf8`: ill-formed sequences become U+FFFD, characters stay as they are,
// only the quote, the backslash and control characters are escaped.
std::string Quote(std::string_view utf8);

// The text with the value at `path` replaced by `value` (JSON text). Missing members are added
// at the end of their object, and a value on the way that is not an object becomes one holding
// the rest of the path. Nothing when the root is not an object or the path is empty.
std::optional<std::string> Set(std::string_view text, Path path, std::string_view value);
// The text with `value` (JSON text) added as the last element of the array at `array`.
std::string Append(std::string_view text, Span array, std::string_view value);

} // namespace cf::json_text
