// The unpacking library's one export.
#include "engine/unpack/unpack_module.h"

#include "engine/disk_space.h"
#include "engine/unpack/archive_unpacker.h"
#include "support/utf.h"

namespace {

class JobProgress final : public UnpackProgress {
public:
    explicit JobProgress(const PelorinUnpackJob& job) : job_(job) {}
    // Calls the job's pointer unchecked, so this object may be handed on only when `progress` is
    // set; the export passes null otherwise.
    int OnUnpackProgress(double readBytes, double totalBytes) override {
        return job_.progress(job_.context, readBytes, totalBytes);
    }

private:
    const PelorinUnpackJob& job_;
};

} // namespace

extern "C" __attribute__((visibility("default"))) void
pelorin_unpack_archive_1(PelorinUnpackJob* job) {
    // Every job brings the same function of the program's, so replacing it is harmless while
    // another job runs.
    const auto freeSpace = job->freeSpace;
    // Captures the function pointer by value, not the job: nothing here removes the source on
    // return, and the job may be gone by then.
    SetFreeSpaceSource([freeSpace](const std::wstring& path) -> std::optional<std::uint64_t> {
        std::uint64_t bytes = 0;
        // A missing function or a zero result means unknown, which stays distinct from a known
        // figure of 0 bytes.
        if (!freeSpace || !freeSpace(cf::WideToUtf8(path).c_str(), &bytes))
            return std::nullopt;
        return bytes;
    });
    JobProgress progress(*job);
    const UnpackResult result =
        UnpackArchiveHere(cf::Utf8ToWide(job->archive), cf::Utf8ToWide(job->target),
                          job->progress ? &progress : nullptr, job->cancel);
    job->error = static_cast<std::int32_t>(result.error);
    job->bytesWritten = result.bytesWritten;
    // The UTF-8 text is a temporary that dies when the callback returns, so the receiver must copy
    // what it keeps.
    if (!result.detail.empty() && job->detail)
        job->detail(job->context, cf::WideToUtf8(result.detail).c_str());
}
