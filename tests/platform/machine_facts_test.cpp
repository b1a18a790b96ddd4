// The machine's cores, memory and graphics memory, read from system files laid out below a
// folder of the test's own.

#include "platform/machine_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets an empty folder that stands in for the root of the system, so the results depend
// only on what the test writes and not on the machine.
class MachineFactsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ can
        // be taken from pattern only afterwards.
        std::string pattern = (fs::temp_directory_path() / "pelorin-facts-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // The path must be relative: joining an absolute path to root_ would replace it and write to
    // the real system.
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path) << text;
    }
    platform::MachineFacts Read() { return platform::ReadMachineFacts(root_.wstring()); }

    fs::path root_;
};

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST_F(MachineFactsTest, CoresMemoryAndTheLargestCardsMemory) {
    // Three processor lines give 3 cores, and 16777216 kB * 1024 is 16 GiB.
    Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n\nprocessor\t: 2\n");
    Write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
    // An AMD card with 8 GiB, its connector (not a card), and an NVIDIA card with 12 GiB.
    Write("sys/class/drm/card0/device/mem_info_vram_total", std::to_string(8 * kGiB) + "\n");
    // The largest value on purpose: if the connector counted as a card, the answer would be 64 GiB
    // instead of 12.
    Write("sys/class/drm/card0-HDMI-A-1/device/mem_info_vram_total", std::to_string(64 * kGiB));
    Write("proc/driver/nvidia/gpus/0000:01:00.0/information",
          "Model: \t\t Some Card\nVideo Memory: \t 12288 MB\n");
    const platform::MachineFacts facts = Read();
    EXPECT_EQ(facts.cpuCores, 3);
    EXPECT_EQ(facts.memoryBytes, 16 * kGiB);
    EXPECT_EQ(facts.gpuMemoryBytes, 12 * kGiB);
}

TEST_F(MachineFactsTest, WhatTheSystemDoesNotTellIsUnknown) {
    // Both system files lack the wanted entries and cpuinfo is missing altogether; each must give
    // an empty optional, not zero.
    Write("proc/meminfo", "MemFree: 5 kB\n");
    Write("sys/class/drm/card0/device/vendor", "0x8086\n"); // a card that shares main memory
    const platform::MachineFacts facts = Read();
    EXPECT_FALSE(facts.cpuCores);
    EXPECT_FALSE(facts.memoryBytes);
    EXPECT_FALSE(facts.gpuMemoryBytes);
}

TEST(CurrentMachineFactsTest, AFedSourceAnswersAndThisMachineIsReadOtherwise) {
    {
        // The fixed facts hold for the life of this object, so the block must end before the real
        // machine is read.
        platform::ScopedMachineFacts fixed({7, 3 * kGiB, std::nullopt});
        EXPECT_EQ(platform::CurrentMachineFacts().cpuCores, 7);
    }
    const platform::MachineFacts real = platform::CurrentMachineFacts();
    ASSERT_TRUE(real.cpuCores);
    EXPECT_GE(*real.cpuCores, 1);
    ASSERT_TRUE(real.memoryBytes);
    EXPECT_GT(*real.memoryBytes, 0u);
}

} // namespace
