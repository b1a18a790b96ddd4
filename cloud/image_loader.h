#pragma once
// The image loader: fetches a remote picture once into the on-disk cache, decodes it to the size a
// view asks for on its one worker thread, keeps the result in memory and hands it to the views that
// asked, on the UI thread. Local picture files are decoded the same way.
//
// Cache folder: "<user cache>/Pelorin/imagecache/". A remote picture is kept as the MD5 of its
// address (UTF-16LE) with the address's ".png" or ".jpg" suffix; a download goes to that name +
// "_temp" and is renamed into place only once it decodes as a picture (one over the decoder's pixel
// budget counts as none, and a cached file that no longer decodes is dropped). Beside it
// "<name>.meta" keeps the answer's ETag and Last-Modified and when the file was last checked: a
// cached picture is shown at once, and one checked longer ago than the revalidation age is asked
// for again in the background with If-None-Match / If-Modified-Since (304 keeps the file, a new
// picture replaces it and reaches the views still listening).
//
// Threads: Request, Cancel and Deliver on the UI thread; tasks on the worker; the memory cache is
// shared under the loader's lock. A key that ends without a picture is delivered as null.

#include "support/mutex.h"
#include "support/runnable_pool.h"
#include "ui/controls/remote_image.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class KImageLoaderTask;

class KImageLoader : public ui::IImageLoader {
public:
    static constexpr long kDownloadTimeoutSeconds = 10;
    // A picture answer larger than this is not a picture we show.
    static constexpr std::int64_t kMaxImageBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kDefaultRevalidateAfter{6 * 60 * 60};

    KImageLoader();
    ~KImageLoader();
    KImageLoader(const KImageLoader&) = delete;
    KImageLoader& operator=(const KImageLoader&) = delete;

    // `cacheFolder` ends with the path separator; empty: remote pictures are never shown.
    void Start(IUiThreadDetector* uiThread, const std::wstring& cacheFolder);
    // Queued tasks are dropped, a running transfer is cut short and the worker is joined.
    void Stop();

    int Request(const ui::ImageRequest& request) override;
    void Cancel(IResultListener* listener) override;
    // UI thread: tells the key's listeners what the memory cache holds for it.
    void Deliver(std::uint32_t key);

    // How long a cached file is shown without asking the server whether it changed.
    void SetRevalidateAfter(std::chrono::seconds age) { revalidateAfter_ = age; }

    // "<user cache>/Pelorin/imagecache/", created with its parents; empty when it cannot be.
    static std::wstring DefaultCacheFolder();
    // The request's key: source + ":<width>_<height>", hashed over its UTF-16 units.
    static std::uint32_t RequestKey(const ui::ImageRequest& request);
    // http... (exact case) or https in any case; anything else is a local path.
    static bool IsRemoteSource(const std::wstring& source);
    // Cache file of a remote source under `cacheFolder`.
    static std::wstring CacheFilePath(const std::wstring& cacheFolder, const std::wstring& source);

private:
    friend class KImageLoaderTask;

    enum class Fetch { Replaced, NotModified, Failed };

    void RunTask(std::uint32_t key, const ui::ImageRequest& request);
    void LoadRemote(std::uint32_t key, const ui::ImageRequest& request);
    // Downloads the source into its cache file; with `conditional`, asks with the validators kept
    // beside the file. On Replaced, `decoded` holds the new picture at the request's size.
    Fetch Download(const ui::ImageRequest& request, const std::wstring& path, bool conditional,
                   ui::BkImage& decoded);
    void Store(std::uint32_t key, ui::BkImage bitmap);
    void Post(std::uint32_t key);

    cf::KMutex lock_; // the memory cache and the keys under revalidation
    std::map<std::uint32_t, ui::LoadedImage*> cache_;
    std::set<std::uint32_t> revalidating_;
    std::map<std::uint32_t, std::set<IResultListener*>> listeners_; // UI thread only
    IUiThreadDetector* uiThread_ = nullptr;
    std::wstring cacheFolder_;
    std::unique_ptr<cf::KRunnablePool> pool_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::seconds> revalidateAfter_{kDefaultRevalidateAfter};
};
