/*
 * Turns platform version facts into a release code, then that code and the bitness into the number
 * reported. The reported major and minor decide up to 6.1; above that a workstation is judged by
 * the kernel's version. GetReportedOsVersion joins the two cached getters, which need no set-up
 * call.
 */
#include "cloud/system_info.h"

#include <atomic>

namespace {

constexpr std::uint8_t kWorkstation = 1;
// High word of a 9x build number from which on the system is Windows Me.
constexpr std::uint32_t kWinMeBuildHigh = 0x045A;
constexpr std::uint32_t kFirstWin11Build = 21996;

} // namespace

std::int32_t OsKindFromTrueVersion(const platform::NtVersion& v) {
    if (v.major == 6) {
        if (v.minor == 3)
            return kOsWin81;
        // Early Windows 10 previews had kernel version 6.4, before it became 10.0.
        if (v.minor == 4)
            return kOsWin10;
        return kOsWin8;
    }
    // Windows 11 still has version 10.0, so the build decides: 19045 gives kOsWin10, 22000 gives
    // kOsWin11.
    if (v.major == 10 && v.minor == 0)
        return v.build >= kFirstWin11Build ? kOsWin11 : kOsWin10;
    return kOsWin8;
}

std::int32_t OsKindFromFacts(const std::optional<platform::OsVersionFacts>& facts,
                             const platform::NtVersion& trueVersion) {
    if (!facts)
        return kOsUnknown;
    // Must precede the major <= 4 test, since 9x also reports major 4. The build's high word holds
    // the version there: 4.10 is 0x040A, so kOsWin9598; 4.90 is 0x045A, so kOsWinMe.
    if (facts->platform == platform::OsPlatform::Windows9x)
        return (facts->build >> 16) < kWinMeBuildHigh ? kOsWin9598 : kOsWinMe;
    if (facts->platform != platform::OsPlatform::WindowsNt)
        return kOsUnknown;

    const bool workstation = facts->productType == kWorkstation;
    if (facts->major <= 4)
        return kOsWinNt4;
    if (facts->major == 5) {
        switch (facts->minor) {
        case 0:
            return kOsWin2000;
        case 1:
            return kOsWinXp;
        case 2:
            return kOsWin2003;
        default:
            return kOsUnknown;
        }
    }
    if (facts->major == 6 && facts->minor == 0)
        return workstation ? kOsWinVista : kOsWin2008;
    if (facts->major == 6 && facts->minor == 1)
        return workstation ? kOsWin7 : kOsWin2008;
    // From 6.2 on the reported version may be shimmed; only the kernel's own one is trusted.
    return workstation ? OsKindFromTrueVersion(trueVersion) : kOsUnknown;
}

std::int32_t BitnessFromArchitecture(std::optional<std::uint16_t> architecture) {
    if (!architecture)
        return kBitness32;
    switch (*architecture) {
    case platform::kArchitectureIa64:
    case platform::kArchitectureAmd64:
    case platform::kArchitectureAlpha64:
        return kBitness64;
    default:
        return kBitness32;
    }
}

std::int32_t ReportedOsVersionFor(std::int32_t osKind, std::int32_t bitness) {
    // XP .. Windows 11 map to 1, 3, 5, ... for 32-bit; the 64-bit number is one more.
    if (osKind < kOsWinXp || osKind > kOsWin11)
        return 0;
    // Relies on consecutive codes from XP on: kOsWin7 is 8, so (8 - 6) * 2 + 1 = 5, or 6 on
    // 64-bit.
    const std::int32_t base = (osKind - kOsWinXp) * 2 + 1;
    return bitness == kBitness64 ? base + 1 : base;
}

std::int32_t GetOsKind() {
    // A 0 is not kept: the next call asks again.
    static std::atomic<std::int32_t> cached{kOsUnknown};
    std::int32_t kind = cached.load(std::memory_order_relaxed);
    if (kind != kOsUnknown)
        return kind;
    kind = OsKindFromFacts(platform::QueryOsVersion(), GetTrueNtVersion());
    if (kind != kOsUnknown)
        cached.store(kind, std::memory_order_relaxed);
    return kind;
}

std::int32_t GetNativeBitness() {
    // Unlike the release code, a failed query is kept too, as 32-bit.
    static const std::int32_t bitness =
        BitnessFromArchitecture(platform::QueryNativeArchitecture());
    return bitness;
}

std::int32_t GetReportedOsVersion() {
    return ReportedOsVersionFor(GetOsKind(), GetNativeBitness());
}

platform::NtVersion GetTrueNtVersion() {
    return platform::QueryTrueNtVersion();
}
