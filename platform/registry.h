#pragma once
// The registry store: roots, keys and typed values. On Linux each root is one text file in the
// .reg export format; every read reads the file anew and every write replaces it atomically under
// an advisory lock, so concurrent processes never lose each other's writes.
//
// On Windows these are the real HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, always
// through the 32-bit view (KEY_WOW64_32KEY), as the program has always seen them. Writing below
// the machine-wide roots needs an elevated process; without one the write is refused.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class RegRoot { CurrentUser, LocalMachine, ClassesRoot };

enum class RegType : std::uint32_t { String = 1, ExpandString = 2, Dword = 4 };

struct RegValue {
    RegType type = RegType::String;
    std::wstring text;        // String and ExpandString (kept literally, never expanded)
    std::uint32_t dword = 0;  // Dword
};

// Key paths use backslashes ("Software\\Pelorin"); key and value names compare without case.
// The empty value name is the key's default value.
std::optional<RegValue> RegRead(RegRoot root, const std::wstring& key, const std::wstring& name);
bool RegKeyExists(RegRoot root, const std::wstring& key);

// Creates the key (and its parents) as needed. False when the store cannot be written.
bool RegWrite(RegRoot root, const std::wstring& key, const std::wstring& name, const RegValue& value);
bool RegWriteString(RegRoot root, const std::wstring& key, const std::wstring& name,
                    const std::wstring& text);
bool RegWriteDword(RegRoot root, const std::wstring& key, const std::wstring& name,
                   std::uint32_t value);
bool RegDeleteValue(RegRoot root, const std::wstring& key, const std::wstring& name);

// Folder holding the store's files: $PELORIN_REGISTRY_DIR, else $XDG_CONFIG_HOME/Pelorin/registry/.
// Empty on Windows, where there are no such files.
std::wstring RegStoreDir();

} // namespace platform
