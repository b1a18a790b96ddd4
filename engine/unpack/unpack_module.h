#pragma once
// The binary interface of the unpacking library (libpelorin-unpack.so beside the program), shared
// by the program, which loads it on its first unpack, and the library itself. One C function
// takes one job; texts cross as NUL-terminated UTF-8.

#include <atomic>
#include <cstdint>

extern "C" {

struct PelorinUnpackJob {
    // In.
    const char* archive;
    const char* target;
    void* context;
    // May be null. Called on the unpacking thread; a non-zero result cancels.
    int (*progress)(void* context, double readBytes, double totalBytes);
    const std::atomic<bool>* cancel; // may be null
    // Free bytes of the file system holding `path`, as the program sees them (its figures can
    // be stood in for); non-zero when known.
    int (*freeSpace)(const char* path, std::uint64_t* bytes);
    // Out. `detail` is called at most once, before the function returns.
    std::int32_t error; // an UnpackError
    std::uint64_t bytesWritten;
    void (*detail)(void* context, const char* text);
};

// Runs the job to its end.
using PelorinUnpackFn = void (*)(PelorinUnpackJob* job);

} // extern "C"

// The export; its name changes with the job's layout.
constexpr char kPelorinUnpackExport[] = "pelorin_unpack_archive_1";
