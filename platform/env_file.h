#pragma once
// The user's persistent environment file (systemd environment.d format: NAME=VALUE lines, '#'
// comments, quoting as in shell, $NAME references expanded by the reader, "$$" for a dollar).
// Pure text functions, so the file logic is testable without a session manager.

#include <optional>
#include <string>
#include <string_view>

namespace platform::envfile {

// A name the file format accepts: a letter or '_' first, then letters, digits and '_'.
bool IsValidName(std::wstring_view name);

// The line NAME="VALUE" (no line break) that reads back as exactly `value`; nothing for an invalid
// name or a value holding a line break, NUL or another control character except tab.
std::optional<std::string> FormatAssignment(std::wstring_view name, std::wstring_view value);

// The value the last assignment of `name` in the file gives, with quotes and escapes removed and
// "$$" read as "$" (references to other variables are returned as written).
std::optional<std::wstring> Lookup(std::string_view fileText, std::wstring_view name);

// The file text with `name` set to `value`: the first assignment of it is replaced, later ones
// dropped, every other line kept as it was; appended when absent. Nothing when FormatAssignment
// refuses the pair.
std::optional<std::string> Assign(std::string_view fileText, std::wstring_view name,
                                  std::wstring_view value);

// The file text without any assignment of `name`; every other line kept as it was.
std::string Remove(std::string_view fileText, std::wstring_view name);

} // namespace platform::envfile
