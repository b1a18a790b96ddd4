#pragma once
// Small Win32 helpers shared by the Windows back end: owned handles, checked conversion of program
// paths to the form the wide file APIs take, error texts, module and environment look-ups, and the
// temporary-file-then-rename write every atomic replacement goes through.

#include "platform/win32/win_handle.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// The path as the wide file APIs should be given it, or nothing when it cannot name a file: empty,
// with an embedded NUL (which would silently shorten it) or longer than the system's limit. A full
// path of MAX_PATH characters or more gets the "\\?\" form so it is not cut at MAX_PATH.
std::optional<std::wstring> OsPath(std::wstring_view path);

// The system's text for an error code, without the trailing line break; "error N" when it has none.
std::wstring ErrorText(DWORD code);

// Environment variable of this process; nothing when unset or empty.
std::optional<std::wstring> EnvText(const wchar_t* name);

// Full path of a module's file (null: the program itself); nothing when it cannot be read.
std::optional<std::wstring> ModuleFilePath(HMODULE module = nullptr);

// Everything up to and including the last backslash or slash; empty when there is none.
std::wstring FolderOf(const std::wstring& path);

// Whether the path names an existing folder (following links, as the file APIs do).
bool IsExistingFolder(const std::wstring& osPath);

// Creates the folder and its missing parents; true when it is a folder afterwards.
bool MakeFolderTree(const std::wstring& path);

// Creates a new, empty file beside `path` (same folder, so a rename onto `path` stays on one
// volume) opened for writing; its path, in the form `path` was given, is returned in `tempName`.
// Invalid handle on failure.
UniqueHandle CreateTempBeside(const std::wstring& path, std::wstring& tempName);

// Writes all bytes to a file handle; false on a short or failed write.
bool WriteAll(HANDLE file, std::string_view bytes);

// Renames a file over another one, replacing it, and returns once the change is on the disk.
bool MoveOver(const std::wstring& from, const std::wstring& to);
// Deletes a file, ignoring any failure (a temporary file left by a failed step).
void DeleteQuietly(const std::wstring& path);

// Writes `bytes` to a new temporary file beside `path`, flushes it to the disk and moves it over
// `path` (write-through). The temporary file is removed on any failure, so `path` is either old or
// new, never half written.
bool ReplaceFileAtomically(const std::wstring& path, std::string_view bytes);

// Security for named kernel objects that every process of the session may open, low-integrity
// ones included: a null DACL and the low mandatory label "S:(ML;;NW;;;LW)". Attributes() is null
// when the descriptor could not be built, which leaves the object with the default security.
class OpenToAllSecurity {
public:
    OpenToAllSecurity();
    ~OpenToAllSecurity();
    OpenToAllSecurity(const OpenToAllSecurity&) = delete;
    OpenToAllSecurity& operator=(const OpenToAllSecurity&) = delete;

    SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    SECURITY_DESCRIPTOR descriptor_{};
    PSECURITY_DESCRIPTOR label_ = nullptr; // holds the label's SACL that descriptor_ points to
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

} // namespace platform::win32
