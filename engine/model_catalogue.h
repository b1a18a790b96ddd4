#pragma once
// The model catalogue: the DeepSeek models the model server can pull, with the texts and hardware
// figures the windows show. It ships as data/model_config.dat (a JSON array of objects in the
// scrambled container) and is only ever read from there.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ModelEntry {
    std::wstring name;       // the model server's name; sent in pull requests, key of every lookup
    std::wstring display;    // shown in the windows
    std::wstring tips;       // badge text on the model's list item; empty for none
    std::wstring size;       // download size as display text
    std::int32_t cpu = 0;    // minimum processor cores
    std::int32_t memory = 0; // minimum main memory, GB
    std::int32_t gpu = 0;    // minimum graphics memory, GB; 0 = none needed
    std::wstring local;      // marker file below the model store that shows the model is present;
                             // empty: never present
    std::wstring update;     // kept with the entry, nothing depends on it
};

// Reads data/model_config.dat; empty when the file is missing, unreadable or not a catalogue.
std::vector<ModelEntry> LoadModelCatalogue();

// The entries of a catalogue text (UTF-8 JSON) in file order. A root that is not an array gives
// no entries; elements that are not objects are skipped; a missing or non-text text key gives an
// empty text; a number key that is not an integer gives 0 (integers are cut to 32 bits).
std::vector<ModelEntry> ParseModelCatalogue(std::string_view utf8Text);

inline constexpr wchar_t kModelCatalogueFileName[] = L"model_config.dat";
