/*
 * Checks the two steps from raw version facts to the number that is reported: OsKindFromFacts
 * reduces the facts and the true NT version to a release code, and ReportedOsVersionFor turns that
 * code and a bitness into the number. Both are driven by tables of made-up facts, so all releases
 * can be tested on any machine. The tests at the end ask the real machine instead and expect
 * different answers on Windows and elsewhere.
 */
#include "cloud/system_info.h"

#include <gtest/gtest.h>

namespace {

using platform::NtVersion;
using platform::OsPlatform;
using platform::OsVersionFacts;

// The product type tells releases with equal version numbers apart: 6.1 is code 8 for a
// workstation but 9 for a server. Domain controllers count as servers.
constexpr std::uint8_t kWorkstation = 1;
constexpr std::uint8_t kDomainController = 2;
constexpr std::uint8_t kServer = 3;

struct ReleaseCase {
    const char* label;
    // nullopt stands for a failed version query, which gives code 0. It differs from facts that
    // were read but name no Windows platform, although those give 0 as well.
    std::optional<OsVersionFacts> facts;
    NtVersion trueVersion;
    std::int32_t kind;
    std::int32_t reported32;
    std::int32_t reported64;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReleaseCase. Failures then show the label instead of raw bytes.
void PrintTo(const ReleaseCase& c, std::ostream* out) {
    *out << c.label;
}

OsVersionFacts Nt(std::uint32_t major, std::uint32_t minor, std::uint8_t product,
                  std::uint32_t build = 0) {
    return OsVersionFacts{OsPlatform::WindowsNt, major, minor, build, product};
}

// Major and minor are 4 and 10 in every case, so the build alone decides. Its high word carries
// the version: 0x045A is 4 and 90, Windows Me, and 0x0459 still counts as Windows 98.
OsVersionFacts Win9x(std::uint32_t build) {
    return OsVersionFacts{OsPlatform::Windows9x, 4, 10, build, 0};
}

// A told version of 6.2 or 10.0 on a workstation is settled by the true version: 6.3 gives 11, and
// 10.0 gives 12 up to build 21995 and 13 from 21996. A true version that is unknown or not
// recognised falls back to 10. Servers of these versions give 0.
class ReleaseTableTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseTableTest, ReleaseCodeAndReportedNumber) {
    const ReleaseCase& c = GetParam();
    const std::int32_t kind = OsKindFromFacts(c.facts, c.trueVersion);
    EXPECT_EQ(kind, c.kind);
    // From code 6 on, each code has an odd number for 32-bit and the next even one for 64-bit:
    // code 8 gives 5 and 6. Codes 0 to 5 report 0 for both.
    EXPECT_EQ(ReportedOsVersionFor(kind, kBitness32), c.reported32);
    EXPECT_EQ(ReportedOsVersionFor(kind, kBitness64), c.reported64);
}

// Shimmed 6.2 is what an unmanifested program is told on Windows 8.1 and later.
INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseTableTest,
    ::testing::Values(
        ReleaseCase{"query_failed", std::nullopt, {}, 0, 0, 0},
        ReleaseCase{"not_windows", OsVersionFacts{}, {}, 0, 0, 0},
        ReleaseCase{"win95", Win9x(0x03B6'03B6), {}, 1, 0, 0},
        ReleaseCase{"win98", Win9x(0x040A'08AE), {}, 1, 0, 0},
        ReleaseCase{"win98_last_build_below_me", Win9x(0x0459'0000), {}, 1, 0, 0},
        ReleaseCase{"win_me", Win9x(0x045A'0BB8), {}, 2, 0, 0},
        ReleaseCase{"win2000", Nt(5, 0, kWorkstation), {}, 3, 0, 0},
        ReleaseCase{"nt4", Nt(4, 0, kWorkstation), {}, 4, 0, 0},
        ReleaseCase{"nt3", Nt(3, 51, kServer), {}, 4, 0, 0},
        ReleaseCase{"server2003", Nt(5, 2, kServer), {}, 5, 0, 0},
        ReleaseCase{"xp_64", Nt(5, 2, kWorkstation), {}, 5, 0, 0},
        ReleaseCase{"xp", Nt(5, 1, kWorkstation), {}, 6, 1, 2},
        ReleaseCase{"five_three", Nt(5, 3, kWorkstation), {}, 0, 0, 0},
        ReleaseCase{"vista", Nt(6, 0, kWorkstation), {}, 7, 3, 4},
        ReleaseCase{"win7", Nt(6, 1, kWorkstation), {}, 8, 5, 6},
        ReleaseCase{"server2008", Nt(6, 0, kServer), {}, 9, 7, 8},
        ReleaseCase{"server2008_r2", Nt(6, 1, kDomainController), {}, 9, 7, 8},
        ReleaseCase{"win8", Nt(6, 2, kWorkstation), {6, 2, 9200}, 10, 9, 10},
        ReleaseCase{"win81_shimmed", Nt(6, 2, kWorkstation), {6, 3, 9600}, 11, 11, 12},
        ReleaseCase{"win10_preview_6_4", Nt(6, 2, kWorkstation), {6, 4, 9841}, 12, 13, 14},
        ReleaseCase{"win10_19045", Nt(6, 2, kWorkstation), {10, 0, 19045}, 12, 13, 14},
        ReleaseCase{"win10_21995", Nt(10, 0, kWorkstation), {10, 0, 21995}, 12, 13, 14},
        ReleaseCase{"win11_21996", Nt(10, 0, kWorkstation), {10, 0, 21996}, 13, 15, 16},
        ReleaseCase{"win11_22000", Nt(10, 0, kWorkstation), {10, 0, 22000}, 13, 15, 16},
        ReleaseCase{"future_6_9", Nt(6, 2, kWorkstation), {6, 9, 1}, 10, 9, 10},
        ReleaseCase{"future_10_1", Nt(10, 0, kWorkstation), {10, 1, 30000}, 10, 9, 10},
        ReleaseCase{"future_11", Nt(10, 0, kWorkstation), {11, 0, 30000}, 10, 9, 10},
        ReleaseCase{"true_version_unknown", Nt(6, 2, kWorkstation), {0, 0, 0}, 10, 9, 10},
        ReleaseCase{"server2012", Nt(6, 2, kServer), {6, 2, 9200}, 0, 0, 0},
        ReleaseCase{"server2019", Nt(10, 0, kServer), {10, 0, 17763}, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct ArchitectureCase {
    // nullopt means that the architecture could not be found out; it is treated like x86 and gives
    // 1.
    std::optional<std::uint16_t> architecture;
    std::int32_t bitness;
};

void PrintTo(const ArchitectureCase& c, std::ostream* out) {
    if (c.architecture)
        *out << "architecture " << *c.architecture;
    else
        *out << "no architecture";
}

class BitnessTest : public ::testing::TestWithParam<ArchitectureCase> {};

TEST_P(BitnessTest, OnlyIa64X64AndAlpha64Are64Bit) {
    EXPECT_EQ(BitnessFromArchitecture(GetParam().architecture), GetParam().bitness);
}

// Arm64 is expected to give 1, the same as x86, and not the 2 of x64. Changing that would change
// the version number reported for such machines.
INSTANTIATE_TEST_SUITE_P(Architectures, BitnessTest,
                         ::testing::Values(ArchitectureCase{std::nullopt, 1},
                                           ArchitectureCase{platform::kArchitectureX86, 1},
                                           ArchitectureCase{platform::kArchitectureArm, 1},
                                           ArchitectureCase{platform::kArchitectureIa64, 2},
                                           ArchitectureCase{platform::kArchitectureAlpha64, 2},
                                           ArchitectureCase{platform::kArchitectureAmd64, 2},
                                           ArchitectureCase{platform::kArchitectureArm64, 1},
                                           ArchitectureCase{platform::kArchitectureUnknown, 1}));

#if defined(_WIN32)
TEST(SystemInfoTest, ThisWindowsIsAKnownRelease) {
    // Wine and the Windows releases we run on are all past Windows 7.
    EXPECT_NE(GetOsKind(), kOsUnknown);
    // Stricter than the check above, because codes 1 to 5 are known releases that still report 0.
    EXPECT_NE(GetReportedOsVersion(), 0);
    EXPECT_NE(GetTrueNtVersion(), NtVersion{});
}
#else
// Without Windows there are no facts to classify, so the code, the reported number and the true
// version all keep their zero values.
TEST(SystemInfoTest, ThisMachineIsNoWindowsReleaseAndReportsZero) {
    EXPECT_EQ(GetOsKind(), kOsUnknown);
    EXPECT_EQ(GetOsKind(), kOsUnknown); // a 0 is asked again and stays 0
    EXPECT_EQ(GetReportedOsVersion(), 0);
    EXPECT_EQ(GetTrueNtVersion(), NtVersion{});
}
#endif

TEST(SystemInfoTest, BitnessIsTheMachines) {
    // Compares the function with the parts it should be made of, which holds on any machine but
    // would miss a mistake in those parts. The x86-64 check below adds a fixed answer.
    EXPECT_EQ(GetNativeBitness(), BitnessFromArchitecture(platform::QueryNativeArchitecture()));
#if defined(__x86_64__)
    EXPECT_EQ(GetNativeBitness(), kBitness64);
#endif
}

} // namespace
