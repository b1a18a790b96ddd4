#include "platform/machine_facts.h"

#include <windows.h>

namespace platform {

namespace {

std::optional<int> Cores() {
    // Every processor group counts; GetSystemInfo alone sees only this process's group.
    const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (active > 0) {
        return static_cast<int>(active);
    }
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0
               ? std::optional<int>(static_cast<int>(info.dwNumberOfProcessors))
               : std::nullopt;
}

std::optional<std::uint64_t> Memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) {
        return std::nullopt;
    }
    return status.ullTotalPhys;
}

} // namespace

MachineFacts ReadMachineFacts(const std::wstring&) {
    MachineFacts facts;
    facts.cpuCores = Cores();
    facts.memoryBytes = Memory();
    // Graphics memory is not asked for here: the cards' own figures need DXGI, and a card that
    // shares the main memory reports a small reserve there that would mislead more than help.
    return facts;
}

} // namespace platform
