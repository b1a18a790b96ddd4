/*
 * Runs an unpack directly on Windows, and elsewhere through a library loaded on demand. On that
 * second path strings cross as UTF-8, and the library calls back into the small functions at the
 * top for progress, free space and detail text. The job struct carries the request in and the
 * outcome back, from which UnpackArchive builds its result.
 */
#include "engine/archive_unpack.h"

#include "engine/disk_space.h"
#include "engine/unpack/leftover_names.h"

#include <optional>
#include <string>
#include <utility>

#ifdef _WIN32
#include "engine/unpack/archive_unpacker.h"
#else
#include "engine/unpack/unpack_module.h"
#include "platform/dynamic_library.h"
#include "platform/folders.h"
#include "support/utf.h"
#endif

#ifndef _WIN32
namespace {

constexpr wchar_t kUnpackLibraryName[] = L"pelorin-unpack";

struct JobContext {
    UnpackProgress* progress;
    std::wstring detail;
};

// Installed only when there is a listener, so progress is not null here.
int ReportProgress(void* context, double readBytes, double totalBytes) {
    return static_cast<JobContext*>(context)->progress->OnUnpackProgress(readBytes, totalBytes);
}

int FreeSpace(const char* path, std::uint64_t* bytes) {
    // When the free space is unknown, returns 0 and leaves *bytes untouched.
    const std::optional<std::uint64_t> free = FreeSpaceAt(cf::Utf8ToWide(path));
    if (free)
        *bytes = *free;
    return free ? 1 : 0;
}

void KeepDetail(void* context, const char* text) {
    // Converts the text into a string of our own, so nothing refers to the library's buffer
    // afterwards; a later call replaces it.
    static_cast<JobContext*>(context)->detail = cf::Utf8ToWide(text);
}

} // namespace
#endif

UnpackResult UnpackArchive(const std::wstring& archive, const std::wstring& target,
                           UnpackProgress* progress, const std::atomic<bool>* cancel) {
#ifdef _WIN32
    return UnpackArchiveHere(archive, target, progress, cancel);
#else
    // The archive library and what it needs stay out of memory until something is unpacked;
    // once loaded they stay, as unloading them is not something they are made for.
    const std::wstring path =
        platform::PrivateLibraryPath(platform::SharedLibraryFileName(kUnpackLibraryName));
    std::optional<platform::DynamicLibrary> library = platform::DynamicLibrary::Open(path);
    const PelorinUnpackFn unpack =
        library ? library->Find<PelorinUnpackFn>(kPelorinUnpackExport) : nullptr;
    if (!unpack) {
        UnpackResult result;
        result.error = UnpackError::NoUnpacker;
        result.detail = L"cannot load the unpacking library " + path;
        return result;
    }
    library->KeepLoaded();

    JobContext context{progress, {}};
    // The job holds bare pointers into these strings and the context, so they must be locals that
    // outlive the unpack call.
    const std::string archiveText = cf::WideToUtf8(archive);
    const std::string targetText = cf::WideToUtf8(target);
    PelorinUnpackJob job{};
    job.archive = archiveText.c_str();
    job.target = targetText.c_str();
    job.context = &context;
    job.progress = progress ? &ReportProgress : nullptr;
    job.cancel = cancel;
    job.freeSpace = &FreeSpace;
    job.detail = &KeepDetail;
    unpack(&job);

    UnpackResult result;
    // The library's number is taken as an UnpackError unchecked, so the enumerators' order is part
    // of the interface: 4 means DiskFull on both sides.
    result.error = static_cast<UnpackError>(job.error);
    result.detail = std::move(context.detail);
    result.bytesWritten = job.bytesWritten;
    return result;
#endif
}

const char* UnpackErrorName(UnpackError error) {
    switch (error) {
    case UnpackError::None:
        return "unpacked";
    case UnpackError::Cancelled:
        return "cancelled";
    case UnpackError::Unreadable:
        return "unreadable archive";
    case UnpackError::UnsafeEntry:
        return "unsafe entry";
    case UnpackError::DiskFull:
        return "disk full";
    case UnpackError::WriteFailed:
        return "write failed";
    case UnpackError::NoUnpacker:
        return "unpacking library missing";
    }
    // Reached by a value outside the enum, which the cast in UnpackArchive can produce.
    return "unknown";
}

bool IsUnpackLeftover(const std::wstring& targetName, const std::wstring& fileName) {
    // An empty tag means the name does not belong to this target.
    return !unpack_names::LeftoverTag(targetName, fileName).empty();
}
