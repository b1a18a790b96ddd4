#include "engine/batch_download.h"

#include "engine/install_layout.h"
#include "platform/folders.h"

namespace {

// Answers libcurl's progress calls during the size pass: only a cancel matters there.
class CancelWatch : public net::IDownloadProgress {
public:
    explicit CancelWatch(const std::atomic<bool>& cancel) : cancel_(cancel) {}
    int OnProgress(double, double) override { return cancel_.load() ? 1 : 0; }

private:
    const std::atomic<bool>& cancel_;
};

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

} // namespace

void BatchDownload::AddItem(const std::wstring& url, const std::wstring& path) {
    std::lock_guard<std::mutex> hold(itemsLock_);
    if (!idle_.load())
        return;
    items_.push_back(BatchDownloadItem{url, path, kItemTimeoutSeconds});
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
    CancelWatch watch(cancel_);
    for (const BatchDownloadItem& item : items_) {
        if (cancel_.load())
            break;
        double size = 0;
        net::QueryContentLength(item.url, size, item.timeout, &watch);
        total_ += size;
    }
    if (!(total_ > 0))
        return false;

    size_t done = 0;
    for (const BatchDownloadItem& item : items_) {
        if (cancel_.load())
            break;
        if (!TransferItem(item))
            break;
        ++done;
    }
    return done == items_.size();
}

bool BatchDownload::TransferItem(const BatchDownloadItem& item) {
    const std::wstring temporary = item.path + L".tmp";
    if (FileExists(temporary))
        DeleteFileSilent(temporary);
    const std::wstring parent = ParentOf(temporary);
    if (!FolderExists(parent))
        CreateFolderTree(parent);

    // Figures of the previous item must not be counted again for this one.
    current_ = 0;
    const int result =
        net::DownloadToFile(temporary, item.url, item.timeout, nullptr, nullptr, this);
    if (result != 0) {
        DeleteFileSilent(item.path);
        return false;
    }
    if (!FileExists(temporary))
        return false;
    if (FileExists(item.path))
        DeleteFileSilent(item.path);
    if (!RenameFileSilent(temporary, item.path))
        return false;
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
