/*
 * Checks the host facts the platform layer reports on a non-Windows system. Architecture and host
 * name are compared with what uname and gethostname say on the same machine, so those tests hold
 * on different hosts.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(SystemInfoTest, ReportsAPlatformOtherThanWindows) {
    const auto facts = QueryOsVersion();
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->platform, OsPlatform::Other);
    EXPECT_EQ(QueryTrueNtVersion(), NtVersion{});
}

TEST(SystemInfoTest, NativeArchitectureFollowsTheKernel) {
    struct utsname name {};
    ASSERT_EQ(::uname(&name), 0);
    const std::string machine = name.machine;
    const auto architecture = QueryNativeArchitecture();
    ASSERT_TRUE(architecture.has_value());
    // Two machine names have an exact answer; another, such as "riscv64", only must not be
    // reported as Amd64.
    if (machine == "x86_64")
        EXPECT_EQ(*architecture, kArchitectureAmd64);
    else if (machine == "aarch64")
        EXPECT_EQ(*architecture, kArchitectureArm64);
    else
        EXPECT_NE(*architecture, kArchitectureAmd64) << machine;
}

TEST(SystemInfoTest, HostNameIsTheComputersName) {
    // The extra zeroed byte is never offered to gethostname, so the text stays terminated even at
    // full length.
    char expected[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(expected, HOST_NAME_MAX), 0);
    EXPECT_EQ(HostName(), std::string(expected));
    EXPECT_FALSE(HostName().empty());
}

TEST(SystemInfoTest, ProgramFileNameIsTheRunningProgramWithoutFolder) {
    // Tied to the test binary's name: renaming the executable breaks this.
    EXPECT_EQ(ProgramFileName(), L"platform_tests");
}

} // namespace
} // namespace platform
