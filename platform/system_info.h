#pragma once
// Facts about the machine and the running program that the system information and the install
// identity are computed from. The rules that turn them into release codes live above this layer;
// this layer only reports what the operating system says.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Which family of operating system runs, in the terms the release code is defined in.
enum class OsPlatform {
    Other,     // not Windows (or an unknown Windows platform)
    Windows9x, // Windows 95, 98, Me
    WindowsNt, // every NT release
};

// What the version query of the operating system reports (possibly shimmed for compatibility).
struct OsVersionFacts {
    OsPlatform platform = OsPlatform::Other;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;      // 9x: the whole build field, high word included
    std::uint8_t productType = 0; // 1: workstation; 2, 3: server kinds
};

// The version the kernel itself reports, free of compatibility shims; flags already removed from
// the build number.
struct NtVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    bool operator==(const NtVersion&) const = default;
};

// Processor architecture codes of the native system, as Windows numbers them.
inline constexpr std::uint16_t kArchitectureX86 = 0;
inline constexpr std::uint16_t kArchitectureArm = 5;
inline constexpr std::uint16_t kArchitectureIa64 = 6;
inline constexpr std::uint16_t kArchitectureAlpha64 = 7;
inline constexpr std::uint16_t kArchitectureAmd64 = 9;
inline constexpr std::uint16_t kArchitectureArm64 = 12;
inline constexpr std::uint16_t kArchitectureUnknown = 0xFFFF;

// Nothing when the version query itself failed.
std::optional<OsVersionFacts> QueryOsVersion();
// 0.0.0 when the kernel version cannot be learnt (always so off Windows).
NtVersion QueryTrueNtVersion();
// Architecture of the operating system (not of this process); nothing when the system cannot
// tell, which callers take as a 32-bit system.
std::optional<std::uint16_t> QueryNativeArchitecture();

// The computer's name as the network knows it; empty when it cannot be read.
std::string HostName();
// File name of the running program, without its folder.
std::wstring ProgramFileName();
// Folder of the running program's file, ending in the separator, whatever folder stands in for
// the program's own data; empty when it cannot be read. Companion programs are found here.
std::wstring ProgramFileDir();

} // namespace platform
