#include "engine/batch_download.h"

#include "engine/install_layout.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/utf.h"

#include <algorithm>

namespace {

// Folder part of a file path: up to its last separator (one at the very end is dropped first);
// a path without one is its own parent.
std::wstring ParentOf(std::wstring path) {
    if (!path.empty() && path.back() == platform::kPathSeparator)
        path.pop_back();
    const auto cut = path.find_last_of(platform::kPathSeparator);
    if (cut == std::wstring::npos)
        return path;
    return cut == 0 ? std::wstring(1, platform::kPathSeparator) : path.substr(0, cut);
}

constexpr int kRangeError = 33;           // the server sent another range than asked
constexpr int kRangeNotSatisfiable = 416; // the partial file no longer fits the server's copy

bool OffersRanges(const net::HeaderMap& headers) {
    const auto found = headers.find("accept-ranges");
    return found != headers.end() && found->second.find("bytes") != std::string::npos;
}

// Only a strong ETag may validate a range (a weak one does not promise equal bytes).
std::string StrongEtag(const net::HeaderMap& headers) {
    const auto found = headers.find("etag");
    if (found == headers.end() || found->second.empty() || found->second.rfind("W/", 0) == 0)
        return {};
    return found->second;
}

} // namespace

std::wstring PartialValidatorPath(const std::wstring& path) {
    return path + L".tmp.etag";
}

void BatchDownload::AddItem(const std::wstring& url, const std::wstring& path,
                            bool followRedirects, double sizeHint) {
    std::lock_guard<std::mutex> hold(itemsLock_);
    if (!idle_.load())
        return;
    items_.push_back(
        BatchDownloadItem{url, path, kItemTimeoutSeconds, followRedirects, sizeHint});
}

bool BatchDownload::Run(BatchDownloadCallback* listener) {
    {
        std::lock_guard<std::mutex> hold(itemsLock_);
        if (!idle_.load())
            return false;
        if (items_.empty())
            return true;
        idle_.store(false);
    }
    // From here on items_ is ours alone: AddItem refuses while not idle.
    cancel_.store(false);
    listener_ = listener;
    if (listener_)
        listener_->OnDownloadProgress(0, 0);

    const bool ok = RunItems();
    Reset();
    return ok;
}

bool BatchDownload::RunItems() {
    // Size pass. A failed query adds nothing, an answer without a length adds -1.
    total_ = 0;
    // During the size pass only a cancel matters.
    net::CancelOnFlag watch(cancel_);
    std::vector<Sizing> sizes(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        if (cancel_.load())
            break;
        net::HeaderMap headers;
        double size = 0;
        net::QueryContentLength(items_[i].url, size, items_[i].timeout, &watch, &headers,
                                items_[i].followRedirects);
        // A length the server does not name is taken from the configuration, for the figures
        // only: the file is not held to it.
        const double counted = size <= 0 && items_[i].sizeHint > 0 ? items_[i].sizeHint : size;
        total_ += counted;
        sizes[i].counted = counted;
        sizes[i].length = size;
        sizes[i].etag = StrongEtag(headers);
        sizes[i].ranges = OffersRanges(headers);
        sizes[i].resumeAt = ResumePoint(items_[i].path, sizes[i]);
    }
    if (!(total_ > 0))
        return false;

    if (spaceCheck_) {
        double fetch = 0;
        double batch = 0;
        for (const Sizing& sizing : sizes) {
            if (sizing.counted > 0) {
                batch += sizing.counted;
                fetch += sizing.counted - static_cast<double>(sizing.resumeAt);
            }
        }
        if (!spaceCheck_(fetch, batch))
            return false;
    }

    size_t done = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (cancel_.load())
            break;
        if (!TransferItem(items_[i], sizes[i]))
            break;
        ++done;
    }
    return done == items_.size();
}

std::int64_t BatchDownload::ResumePoint(const std::wstring& path, const Sizing& sizing) {
    if (!sizing.ranges || sizing.etag.empty() || !(sizing.length > 0))
        return 0;
    const std::optional<std::uint64_t> have = platform::FileSize(path + L".tmp");
    if (!have || *have == 0 || static_cast<double>(*have) >= sizing.length)
        return 0;
    const std::optional<std::string> stored =
        platform::ReadWholeFile(PartialValidatorPath(path), 1024);
    if (!stored || *stored != sizing.etag)
        return 0;
    return static_cast<std::int64_t>(*have);
}

bool BatchDownload::TransferItem(const BatchDownloadItem& item, const Sizing& sizing) {
    const std::wstring temporary = item.path + L".tmp";
    const std::wstring validator = PartialValidatorPath(item.path);
    if (sizing.resumeAt == 0) {
        if (FileExists(temporary))
            DeleteFileSilent(temporary);
        if (FileExists(validator))
            DeleteFileSilent(validator);
    }
    const std::wstring parent = ParentOf(temporary);
    if (!FolderExists(parent))
        CreateFolderTree(parent);
    // Name what the bytes are a copy of before the first one arrives, so that a run cut off at
    // any point can be continued.
    if (sizing.resumeAt == 0 && !sizing.etag.empty())
        platform::WriteFileAtomic(validator, sizing.etag);

    net::DownloadOptions options;
    options.resumeFrom = sizing.resumeAt;
    options.ifRange = sizing.etag;
    options.expectedSize = sizing.length > 0 ? static_cast<std::int64_t>(sizing.length) : -1;
    options.sync = true;
    options.followRedirects = item.followRedirects;
    net::HeaderMap headers;

    // Figures of the previous item must not be counted again for this one.
    current_ = 0;
    const int result =
        net::DownloadToFile(temporary, item.url, item.timeout, options, nullptr, &headers, this);
    // The server may have sent another copy than the one it announced a moment ago.
    const std::string etag = StrongEtag(headers);
    if (!etag.empty() && etag != sizing.etag)
        platform::WriteFileAtomic(validator, etag);
    if (result != 0) {
        // A partial file the server will not continue (or that cannot be opened safely) would
        // fail every later run the same way.
        if (result == kRangeError || result == kRangeNotSatisfiable ||
            (sizing.resumeAt > 0 && result == net::kCurlFailedInit)) {
            DeleteFileSilent(temporary);
            DeleteFileSilent(validator);
        }
        DeleteFileSilent(item.path);
        return false;
    }
    if (!FileExists(temporary))
        return false;
    if (FileExists(item.path))
        DeleteFileSilent(item.path);
    if (!RenameFileSilent(temporary, item.path))
        return false;
    if (FileExists(validator))
        DeleteFileSilent(validator);
    completed_ += current_;
    return true;
}

void BatchDownload::Reset() {
    std::lock_guard<std::mutex> hold(itemsLock_);
    items_.clear();
    listener_ = nullptr;
    current_ = completed_ = total_ = 0;
    cancel_.store(false);
    idle_.store(true);
}

void BatchDownload::Cancel() {
    cancel_.store(true);
}

int BatchDownload::OnProgress(double now, double total) {
    if (cancel_.load())
        return 1;
    if (!(now > 0) || !(total > 0) || !(total_ > 0))
        return 0;
    current_ = now;
    if (listener_)
        listener_->OnDownloadProgress(now + completed_, total_);
    return 0;
}
