#pragma once
// Downloads a short list of files one after another, each through "<path>.tmp" that is moved into
// place only once its transfer succeeded, and reports one combined figure for the whole list.
// Before the first byte the whole batch is sized with header-only requests so that the combined
// figure has a fixed total.
//
// A file is accepted only when exactly the announced number of bytes arrived, and it is on the
// disk before it takes its final name. "<path>.tmp" keeps its name between runs, with the ETag it
// is a copy of in "<path>.tmp.etag": when the server offers byte ranges and still has that ETag,
// the next run continues the partial file instead of fetching it again from the start.
//
// Run blocks on the caller's thread; Cancel may be called from any other thread and takes effect
// at the next progress report of the transfer under way (at least once a second) and before the
// next file.

#include "engine/net.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct BatchDownloadItem {
    std::wstring url;
    std::wstring path;  // final target file
    int timeout = 3600; // seconds for the item's whole transfer
    bool followRedirects = false; // https redirects (publishers' download addresses)
    double sizeHint = 0; // the size the configuration gives, counted when the server names none
};

class BatchDownloadCallback {
public:
    // Combined bytes received and size of the whole batch; the result is ignored.
    virtual int OnDownloadProgress(double done, double total) = 0;

protected:
    ~BatchDownloadCallback() = default;
};

class BatchDownload : public net::IDownloadProgress {
public:
    static constexpr int kItemTimeoutSeconds = 3600;

    // Asked once the batch is sized, before any byte is written: the bytes still to fetch and
    // the whole size of the batch's files. False ends the run as failed.
    using SpaceCheck = std::function<bool(double fetchBytes, double batchBytes)>;

    BatchDownload() = default;
    BatchDownload(const BatchDownload&) = delete;
    BatchDownload& operator=(const BatchDownload&) = delete;

    // Queues a file; ignored while a run is under way.
    void AddItem(const std::wstring& url, const std::wstring& path, bool followRedirects = false,
                 double sizeHint = 0);

    // Downloads every queued file in order. True when all arrived and were moved into place (and
    // at once for an empty list, without calling the listener). The list is empty afterwards
    // whatever the outcome. False at once when another run is under way.
    bool Run(BatchDownloadCallback* listener);

    void Cancel();

    // Set before Run, from the thread that runs it; kept for later runs.
    void SetSpaceCheck(SpaceCheck check) { spaceCheck_ = std::move(check); }

    // Progress of the transfer under way; 1 aborts it.
    int OnProgress(double now, double total) override;

private:
    // What the size pass learnt about one item.
    struct Sizing {
        double length = 0;         // announced length; -1 none, 0 when the query failed
        double counted = 0;        // what the figures count: the length, else the size hint
        std::string etag;          // strong ETag of the server's copy, empty when none
        bool ranges = false;       // the server offers byte ranges
        std::int64_t resumeAt = 0; // bytes of the partial file worth keeping
    };

    bool RunItems();
    bool TransferItem(const BatchDownloadItem& item, const Sizing& sizing);
    static std::int64_t ResumePoint(const std::wstring& path, const Sizing& sizing);
    void Reset();

    std::mutex itemsLock_; // guards items_ against AddItem racing the start of a run
    std::vector<BatchDownloadItem> items_;
    std::atomic<bool> idle_{true};
    std::atomic<bool> cancel_{false};
    // Touched only by the running thread.
    double current_ = 0;
    double completed_ = 0;
    double total_ = 0;
    BatchDownloadCallback* listener_ = nullptr;
    SpaceCheck spaceCheck_;
};

// Where BatchDownload keeps the ETag of a partial file.
std::wstring PartialValidatorPath(const std::wstring& path);
