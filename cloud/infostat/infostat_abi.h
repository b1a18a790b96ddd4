#pragma once
// The binary interface of the usage-event library (libinfostat.so beside the program), shared by
// the program, which loads the library at run time, and our own implementation of it.
//
// The library exports two C functions. Everything else is reached through tables of operations:
// each object starts with a pointer to its table, and every operation takes the object as its first
// argument. Positions in the tables are fixed; unnamed positions are reserved and do nothing.
// Texts cross this boundary as NUL-terminated UTF-16.

#include <cstddef>
#include <cstdint>

extern "C" {

struct InfostatGuid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

struct InfostatInstance;
struct InfostatProperties;

struct InfostatInstanceOps {
    void (*reserved0)(InfostatInstance* self);
    // 1: project identifier, receiver address, data folder, database name, debug flag.
    // Negative: the instance cannot be used.
    std::int32_t (*initialise)(InfostatInstance* self, const char16_t* project,
                               const char16_t* receiver, const char16_t* dataFolder,
                               const char16_t* databaseName, std::uint8_t debug);
    // 2: frees the instance.
    void (*release)(InfostatInstance* self);
    // 3: queues one event with the common properties and the given ones.
    void (*track)(InfostatInstance* self, const char16_t* eventName,
                  InfostatProperties* properties);
    // 4: replaces the common properties that every later event carries.
    void (*setCommonProperties)(InfostatInstance* self, InfostatProperties* properties);
    void (*reserved5)(InfostatInstance* self);
    void (*reserved6)(InfostatInstance* self);
    void (*reserved7)(InfostatInstance* self);
    // 8: sends the queued events to the receiver now.
    void (*flush)(InfostatInstance* self);
};

struct InfostatInstance {
    const InfostatInstanceOps* ops;
};

struct InfostatPropertiesOps {
    void (*reserved0)(InfostatProperties* self);
    // 1: frees the object.
    void (*release)(InfostatProperties* self);
    // 2: prefix of the properties the library adds itself (which library sent the event).
    void (*setPresetPrefix)(InfostatProperties* self, const char16_t* prefix);
    // 3: sets (or replaces) an integer property.
    void (*setInt)(InfostatProperties* self, const char16_t* name, std::int32_t value);
    void (*reserved4)(InfostatProperties* self);
    void (*reserved5)(InfostatProperties* self);
    // 6: sets (or replaces) a text property.
    void (*setText)(InfostatProperties* self, const char16_t* name, const char16_t* value);
};

struct InfostatProperties {
    const InfostatPropertiesOps* ops;
};

// Export "GetInterface": a new instance for kInfostatInterfaceId, null for any other identifier.
using InfostatGetInterfaceFn = InfostatInstance* (*)(const InfostatGuid* interfaceId);
// Export "NewTDJsonObject": a new, empty properties object (the argument is reserved: pass 0).
using InfostatNewPropertiesFn = InfostatProperties* (*)(std::int32_t reserved);

} // extern "C"

// The only interface GetInterface hands out: {2C14B686-5925-45E2-A3AA-12F87FAE181C}.
inline constexpr InfostatGuid kInfostatInterfaceId = {
    0x2C14B686, 0x5925, 0x45E2, {0xA3, 0xAA, 0x12, 0xF8, 0x7F, 0xAE, 0x18, 0x1C}};

inline constexpr char kInfostatGetInterfaceExport[] = "GetInterface";
inline constexpr char kInfostatNewPropertiesExport[] = "NewTDJsonObject";

// The positions are part of the interface.
static_assert(offsetof(InfostatInstanceOps, initialise) == 1 * sizeof(void*));
static_assert(offsetof(InfostatInstanceOps, release) == 2 * sizeof(void*));
static_assert(offsetof(InfostatInstanceOps, track) == 3 * sizeof(void*));
static_assert(offsetof(InfostatInstanceOps, setCommonProperties) == 4 * sizeof(void*));
static_assert(offsetof(InfostatInstanceOps, flush) == 8 * sizeof(void*));
static_assert(offsetof(InfostatPropertiesOps, release) == 1 * sizeof(void*));
static_assert(offsetof(InfostatPropertiesOps, setPresetPrefix) == 2 * sizeof(void*));
static_assert(offsetof(InfostatPropertiesOps, setInt) == 3 * sizeof(void*));
static_assert(offsetof(InfostatPropertiesOps, setText) == 6 * sizeof(void*));
