#pragma once
// An INI document: sections of key = value lines, names kept in lower case and ordered by their
// UTF-16 code units. Files are UTF-8 with a byte-order mark and CR LF line ends.

#include "support/utf.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace cf::ini {

class KIniWrapper {
public:
    static constexpr std::uintmax_t kMaxFileSize = 0x200000; // 2 MiB

    using Section = std::map<std::wstring, std::wstring, Utf16OrdinalLess>;
    using Sections = std::map<std::wstring, Section, Utf16OrdinalLess>;

    // With `create` set and no file at `path`: creates an empty file (and its missing folders) and
    // returns whether that worked, leaving the document as it is. Otherwise clears the document and
    // reads the file (at most kMaxFileSize bytes): true whenever the file was read, whatever the
    // parse of its text gave.
    bool Load(const std::wstring& path, bool create = false);

    // Reads INI text from its first "[" on. False at the first line that is neither a section
    // name nor a key = value line (values read before it stay), or when there is no "[" at all.
    bool Parse(std::wstring_view text);

    // Writes the byte-order mark and ToText() as UTF-8. The file is replaced as a whole: a failed
    // save leaves the previous file untouched.
    bool Save(const std::wstring& path) const;

    std::wstring ToText() const;

    // The value, empty when absent; names are compared in lower case.
    std::wstring GetString(std::wstring_view section, std::wstring_view key) const;
    void SetString(std::wstring_view section, std::wstring_view key, std::wstring_view value);

    // The decimal value of key "time" of the section; 1 when it is absent.
    int GetTime(std::wstring_view section) const;
    void SetTime(std::wstring_view section, int seconds);

    void Clear();

    bool HasKey(std::wstring_view section, std::wstring_view key) const;
    const Sections& GetSections() const { return sections_; }

private:
    std::wstring current_; // section that key lines of Parse go to
    Sections sections_;
};

// One integer read the way the Windows profile API (GetPrivateProfileInt) reads it, for INI files
// written by hand or by other programs: blank and comment lines are skipped, section and key names
// compare ignoring case, the first section of the name is the one searched and its first line of
// the key counts, a value in matching quotes loses them, and the value's leading decimal digits
// (after blanks and a sign) are the number. `fallback` when the section, key or value is missing.
int ReadProfileInt(std::wstring_view text, std::wstring_view section, std::wstring_view key,
                   int fallback);
// The same from a file (UTF-8 with or without byte-order mark, or UTF-16LE with one; at most
// KIniWrapper::kMaxFileSize bytes); `fallback` when it cannot be read.
int ReadProfileIntFile(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                       int fallback);

} // namespace cf::ini
