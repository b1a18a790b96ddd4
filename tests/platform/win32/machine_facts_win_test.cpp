/*
 * Compares what ReadMachineFacts reports about the real machine with values known from elsewhere,
 * then feeds made-up facts through a ScopedMachineFacts and expects the earlier ones back when its
 * block ends.
 */
#include "platform/machine_facts.h"

#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(MachineFactsTest, ThisMachinesProcessorsAndMemory) {
    const MachineFacts facts = ReadMachineFacts();
    ASSERT_TRUE(facts.cpuCores.has_value());
    EXPECT_EQ(*facts.cpuCores, static_cast<int>(std::thread::hardware_concurrency()));
    ASSERT_TRUE(facts.memoryBytes.has_value());
    EXPECT_GE(*facts.memoryBytes, 256ull << 20);
    EXPECT_FALSE(facts.gpuMemoryBytes.has_value());
}

TEST(MachineFactsTest, AFedSourceAnswersUntilItGoes) {
    const MachineFacts real = CurrentMachineFacts();
    {
        // Shifting by 30 gives GiB, so this feeds 2 cores, 8 GiB of memory and 4 GiB of GPU
        // memory.
        ScopedMachineFacts fed(MachineFacts{2, 8ull << 30, 4ull << 30});
        EXPECT_EQ(CurrentMachineFacts().cpuCores, 2);
        EXPECT_EQ(CurrentMachineFacts().gpuMemoryBytes, 4ull << 30);
    }
    EXPECT_EQ(CurrentMachineFacts().cpuCores, real.cpuCores);
    EXPECT_EQ(CurrentMachineFacts().memoryBytes, real.memoryBytes);
}

} // namespace
} // namespace platform
