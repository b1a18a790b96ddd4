#pragma once
// Where each outside program comes from and what kind of package it is, as the package
// configuration says (sections "ollama" and "chatbox"):
//   kind             setup (a program run with install_cmd), archive (a .tar.zst, .tgz or .tar.xz
//                    unpacked into the program's folder) or appimage (one self-contained program
//                    placed into the program's folder)
//   pkg_url          the download
//   install_cmd      the silent argument template of a setup program
//   pkg_sha256       the download's SHA-256
//   pkg_sha256_list  a publisher's checksum list ("HEX  ./NAME" or "HEX  NAME" lines) holding the
//                    digest of the download's file name; pkg_sha256 wins when both are given
//   pkg_size         the download's size in bytes where known
// Each key may be given per machine as "key.<machine>" (key.x86_64, key.aarch64), which wins over
// the plain key on that machine; "kind.<machine>=none" says there is no build for that machine.

#include "engine/package_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class PackageKind { Setup, Archive, AppImage, None };

struct PackageSource {
    PackageKind kind = PackageKind::Setup;
    std::wstring url;
    std::wstring installArguments;
    std::wstring sha256;
    std::wstring sha256List;
    std::uint64_t size = 0; // 0: unknown
    // The kind text when it names no kind this program knows (the package is then refused).
    std::wstring unknownKind;

    // The download's file name: the last segment of the address's path, when it is a plain file
    // name; else `fallback`.
    std::wstring FileName(const std::wstring& fallback) const;
};

// The kind a configuration text names; nothing for an unknown text. Empty means setup.
std::optional<PackageKind> ParsePackageKind(std::wstring_view text);
const wchar_t* PackageKindName(PackageKind kind);

// The section's values over `defaults`, machine-specific keys first.
PackageSource ReadPackageSource(const PackageConfig& config, std::wstring_view section,
                                PackageSource defaults, const std::wstring& machine);

// The digest a checksum list gives for `fileName` (lower case), or nothing when no line names it
// or its digest is not 64 hexadecimal digits.
std::optional<std::wstring> FindListedDigest(std::string_view list, std::wstring_view fileName);

// What a downloaded program file is, by its first bytes.
enum class ProgramFormat { Unreadable, WindowsExecutable, Elf, Other };
ProgramFormat InspectProgramFile(const std::wstring& path);
