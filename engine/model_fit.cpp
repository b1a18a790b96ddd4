/*
 * Rates a catalogue model for this machine by comparing the machine's facts, in GiB, with the
 * model's needs. Only memory can rule a model out, and an unknown core count is not held against
 * it.
 */
#include "engine/model_fit.h"

#include <algorithm>

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

} // namespace

ModelFit FitOf(const ModelEntry& entry, const platform::MachineFacts& facts) {
    if (!facts.memoryBytes)
        return ModelFit::Unknown;
    const double memory = static_cast<double>(*facts.memoryBytes) / kGiB;
    // An entry asking for 16 is ruled out below 8 and is tight from 8 up to 16.
    if (memory < entry.memory * kMemoryFloorShare)
        return ModelFit::DoesNotFit;
    ModelFit fit = ModelFit::Fits;
    if (memory < entry.memory)
        fit = ModelFit::Tight;
    if (facts.cpuCores && *facts.cpuCores < entry.cpu)
        fit = ModelFit::Tight;
    // A model that wants graphics memory runs on the processor without it, only slower.
    if (entry.gpu > 0 &&
        (!facts.gpuMemoryBytes || static_cast<double>(*facts.gpuMemoryBytes) / kGiB < entry.gpu))
        fit = ModelFit::Tight;
    return fit;
}
