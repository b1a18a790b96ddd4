#pragma once
// File system primitives. Paths are wide strings; every function reports failure by its result
// and never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool PathExists(const std::wstring& path);
bool IsFile(const std::wstring& path);    // exists and is not a folder
bool IsFolder(const std::wstring& path);  // exists and is a folder
std::optional<std::uint64_t> FileSize(const std::wstring& path);

// Creates one folder; true when it exists afterwards.
bool MakeFolder(const std::wstring& path);
bool RemoveFile(const std::wstring& path);           // a file or an empty folder
bool RemoveTree(const std::wstring& path);           // a folder and everything in it
bool MoveReplace(const std::wstring& from, const std::wstring& to);  // rename, replacing `to`
bool CopyReplace(const std::wstring& from, const std::wstring& to);  // copy, replacing `to`

std::optional<std::string> ReadWholeFile(const std::wstring& path,
                                         std::uint64_t maxBytes = UINT64_MAX);
// Writes through a temporary file in the same folder and renames it over the target.
bool WriteFileAtomic(const std::wstring& path, std::string_view bytes);

// Joins with exactly one separator between the parts.
std::wstring JoinPath(const std::wstring& a, const std::wstring& b);

// Native (UTF-8) form of a wide path, for the few places that call the OS directly.
std::string NativePath(const std::wstring& path);

} // namespace platform
