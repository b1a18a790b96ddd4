#pragma once
// Which Windows release runs (as a small code number), whether the system is 64-bit, and the
// number that usage reporting sends for the operating system. The rules are pure functions of the
// version facts the platform reports; the Get* calls feed them and cache the answers.

#include "platform/system_info.h"

#include <cstdint>
#include <optional>

// Release codes.
enum OsKind : std::int32_t {
    kOsUnknown = 0, // unrecognised, a server from 6.2 on, a 5.x with minor above 2, not Windows
    kOsWin9598 = 1,
    kOsWinMe = 2,
    kOsWin2000 = 3,
    kOsWinNt4 = 4,
    kOsWin2003 = 5, // Server 2003, XP 64-bit
    kOsWinXp = 6,
    kOsWinVista = 7,
    kOsWin7 = 8,
    kOsWin2008 = 9, // Server 2008 and 2008 R2
    kOsWin8 = 10,   // and any later release not listed
    kOsWin81 = 11,
    kOsWin10 = 12,
    kOsWin11 = 13,
};

inline constexpr std::int32_t kBitness32 = 1;
inline constexpr std::int32_t kBitness64 = 2;

// Release code from the version query (nothing: the query failed) and the kernel's own version.
std::int32_t OsKindFromFacts(const std::optional<platform::OsVersionFacts>& facts,
                             const platform::NtVersion& trueVersion);
// Release code of a workstation from the kernel's own version (6.2 and later).
std::int32_t OsKindFromTrueVersion(const platform::NtVersion& trueVersion);
// 2 for IA-64, x64 and Alpha 64; 1 for anything else, ARM64 included, and when unknown.
std::int32_t BitnessFromArchitecture(std::optional<std::uint16_t> architecture);
// The reported number; 0 for every release code without a row, whatever the bitness.
std::int32_t ReportedOsVersionFor(std::int32_t osKind, std::int32_t bitness);

// Computed on the first call and kept once it is non-zero.
std::int32_t GetOsKind();
// Computed once per process.
std::int32_t GetNativeBitness();
std::int32_t GetReportedOsVersion();
platform::NtVersion GetTrueNtVersion();
