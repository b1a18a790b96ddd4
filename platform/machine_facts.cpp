// The facts of this machine as the program asks for them: read once from the system, or from the
// source a test sets. Reading them is each back end's part.

#include "platform/machine_facts.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex sourceLock;
std::function<MachineFacts()> source;

} // namespace

MachineFacts CurrentMachineFacts() {
    {
        std::lock_guard guard(sourceLock);
        if (source)
            return source();
    }
    static const MachineFacts facts = ReadMachineFacts();
    return facts;
}

void SetMachineFactsSource(std::function<MachineFacts()> replacement) {
    std::lock_guard guard(sourceLock);
    source = std::move(replacement);
}

} // namespace platform
