#include "platform/system_info.h"

#include <windows.h>

#include "win_test_env.h"

namespace platform {
namespace {

TEST(SystemInfoTest, ReportsAnNtReleaseAndTheKernelsOwnVersion) {
    const auto facts = QueryOsVersion();
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->platform, OsPlatform::WindowsNt);
    EXPECT_GE(facts->major, 5u);
    EXPECT_NE(facts->productType, 0u);
    const NtVersion kernel = QueryTrueNtVersion();
    EXPECT_GE(kernel.major, 6u);
    // Flags are gone from the build; shims never make the kernel look older than reported.
    EXPECT_LT(kernel.build, 0x10000u);
    EXPECT_GE(kernel.major * 100 + kernel.minor, facts->major * 100 + facts->minor);
}

TEST(SystemInfoTest, NativeArchitectureIsOneThisProgramRunsOn) {
    const auto architecture = QueryNativeArchitecture();
    ASSERT_TRUE(architecture.has_value());
    // This test program is x86-64: the system is x64, or ARM64 emulating it.
    EXPECT_TRUE(*architecture == kArchitectureAmd64 || *architecture == kArchitectureArm64);
}

TEST(SystemInfoTest, HostNameIsTheComputersNetBiosName) {
    const DWORD length = ::GetEnvironmentVariableA("COMPUTERNAME", nullptr, 0);
    ASSERT_GT(length, 1u);
    std::string expected(length - 1, '\0');
    ::GetEnvironmentVariableA("COMPUTERNAME", expected.data(), length);
    EXPECT_EQ(HostName(), expected);
}

TEST(SystemInfoTest, ProgramFileIsThisTestProgram) {
    EXPECT_EQ(ProgramFileName(), L"platform_tests.exe");
    const std::wstring dir = ProgramFileDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'\\');
    EXPECT_NE(::GetFileAttributesW((dir + ProgramFileName()).c_str()), INVALID_FILE_ATTRIBUTES);
}

} // namespace
} // namespace platform
