#pragma once
// The registry store's file format: the Windows .reg export text ("Windows Registry Editor Version
// 5.00"), held as a document of keys and raw typed values. Parsing and formatting are pure
// functions so they can be tested and fuzzed without touching the disk.
//
// Values keep their Windows type number and data bytes, so a value of a type this program does not
// use (binary, multi-string, ...) added by hand survives our writes unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::reg {

// Limits of the Windows registry; longer names and values are refused.
inline constexpr std::size_t kMaxKeyNameLength = 255;   // one component of a key path
inline constexpr std::size_t kMaxKeyPathLength = 32767; // a whole key path below the root
inline constexpr std::size_t kMaxValueNameLength = 16383;
inline constexpr std::size_t kMaxValueDataBytes = 1 << 20;
// A store file larger than this is not taken as a store file.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

inline constexpr std::uint32_t kTypeString = 1;
inline constexpr std::uint32_t kTypeExpandString = 2;
inline constexpr std::uint32_t kTypeDword = 4;

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

struct Entry {
    std::wstring name; // empty: the key's default value
    std::uint32_t type = kTypeString;
    std::vector<std::uint8_t> data; // as Windows stores it (strings: UTF-16LE with terminator)
};

struct Key {
    std::wstring path; // below the root, components joined by backslashes; empty: the root
    std::vector<Entry> values;
};

struct Document {
    std::vector<Key> keys;
};

// "HKEY_CURRENT_USER" and friends.
std::wstring_view RootName(RegRoot root);

// Case-insensitive comparison of key and value names (simple upper-case mapping of the common
// alphabets, independent of the process locale).
bool NamesEqual(std::wstring_view a, std::wstring_view b);

// Whether a key path (below the root) or a value name can be stored and written back unchanged.
bool IsValidKeyPath(std::wstring_view path);
bool IsValidValueName(std::wstring_view name);

// The document of one root's file; nothing when the text is not a well-formed export of that root.
std::optional<Document> Parse(std::string_view text, std::wstring_view rootName);
// The file text for a document; Parse(Format(d, r), r) gives back d's keys and values.
std::string Format(const Document& document, std::wstring_view rootName);

bool KeyExists(const Document& document, std::wstring_view key);
const Entry* FindValue(const Document& document, std::wstring_view key, std::wstring_view name);
// Sets a value, creating the key and its parents; existing names keep the case first written.
// False (document unchanged) for an invalid key path, name or over-long data.
bool SetValue(Document& document, std::wstring_view key, std::wstring_view name, std::uint32_t type,
              std::vector<std::uint8_t> data);
// False when there was no such value.
bool DeleteValue(Document& document, std::wstring_view key, std::wstring_view name);

// Conversions between the program's typed values and stored entries. Encoding fails for text
// with an embedded NUL or characters that are not Unicode scalar values; decoding gives nothing
// for types other than the three the program uses (and for a DWORD that is not four bytes).
std::optional<Entry> EncodeValue(std::wstring_view name, const RegValue& value);
std::optional<RegValue> DecodeValue(const Entry& entry);

} // namespace platform::reg
