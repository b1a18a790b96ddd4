#pragma once
// How well a catalogue model suits this machine, from the model's needs (processor cores, memory,
// graphics memory in GB) and the machine's facts. Memory decides whether a model runs at all; too
// few cores or too little graphics memory make it slow (the model server then computes on the
// processor), not impossible.

#include "engine/model_catalogue.h"
#include "platform/machine_facts.h"

enum class ModelFit {
    Fits,       // runs comfortably
    Tight,      // runs, slowly or with little memory to spare
    DoesNotFit, // far too little memory: it would not load, or the machine would swap
    Unknown,    // the machine's memory is not known
};

ModelFit FitOf(const ModelEntry& entry, const platform::MachineFacts& facts);

// Below this share of the memory a model asks for, it does not fit at all.
inline constexpr double kMemoryFloorShare = 0.5;
