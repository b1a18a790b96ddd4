#pragma once
// What this machine offers a local model: processor cores, memory and graphics memory. Each
// figure is nothing when the system does not tell.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

struct MachineFacts {
    std::optional<int> cpuCores;
    std::optional<std::uint64_t> memoryBytes;
    // The largest graphics memory of one card; nothing when no card reports it (cards that
    // share the main memory, or drivers that do not say).
    std::optional<std::uint64_t> gpuMemoryBytes;
};

// Reads the facts from the system files below `root` ("/" for this machine; tests pass a folder
// laid out the same way): the processors listed in proc/cpuinfo, MemTotal of proc/meminfo, and
// mem_info_vram_total of sys/class/drm/card*/device (AMD cards) or the total memory line of
// proc/driver/nvidia/gpus/*/information where the driver writes one.
// On Windows `root` is not used: the processors are the active logical processors of every group,
// the memory the physical memory GlobalMemoryStatusEx reports, and the graphics memory is unknown.
MachineFacts ReadMachineFacts(const std::wstring& root = L"/");

// The facts of this machine, read once; a source set with SetMachineFactsSource answers instead
// (tests feed fixed facts).
MachineFacts CurrentMachineFacts();
void SetMachineFactsSource(std::function<MachineFacts()> source);

class ScopedMachineFacts {
public:
    explicit ScopedMachineFacts(MachineFacts facts) {
        SetMachineFactsSource([facts] { return facts; });
    }
    ~ScopedMachineFacts() { SetMachineFactsSource(nullptr); }
    ScopedMachineFacts(const ScopedMachineFacts&) = delete;
    ScopedMachineFacts& operator=(const ScopedMachineFacts&) = delete;
};

} // namespace platform
