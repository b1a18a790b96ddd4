#pragma once
// What views that show remote pictures share with the image loader: the decoded picture with its
// reference count, the request a view makes, the loader's interface, and the view context through
// which a window hands its views the loader. The loader itself lives in cloud/image_loader.h.

#include "ui/paint/image.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ui {

// A decoded picture of exactly the size it was asked for, shared between the loader's memory
// cache and the views that show it. It frees itself when the last reference goes.
class LoadedImage {
public:
    explicit LoadedImage(BkImage bitmap) : bitmap_(std::move(bitmap)) {}
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    const BkImage& Bitmap() const { return bitmap_; }

private:
    ~LoadedImage() = default;

    std::atomic<int> refs_{1};
    BkImage bitmap_;
};

struct ImageRequest;

class IImageLoader {
public:
    class IResultListener {
    public:
        // On the UI thread. `image` is null when the picture could not be had; a listener that
        // keeps the picture adds its own reference.
        virtual void OnResult(LoadedImage* image) = 0;

    protected:
        ~IResultListener() = default;
    };

    class IUiThreadDetector {
    public:
        // Any thread: arranges for the loader's Deliver(key) to run on the UI thread.
        virtual void PostToUiThread(std::uint32_t key) = 0;

    protected:
        ~IUiThreadDetector() = default;
    };

    // UI thread. Queues the request; the listener hears once about it unless it cancels first.
    // 0 when queued.
    virtual int Request(const ImageRequest& request) = 0;
    // UI thread. The listener is never called again for anything it asked before.
    virtual void Cancel(IResultListener* listener) = 0;

protected:
    ~IImageLoader() = default;
};

struct ImageRequest {
    IImageLoader::IResultListener* listener = nullptr;
    std::wstring source; // an http(s) address or a local file path
    int width = 0;
    int height = 0;
    bool useCache = true; // false: a cached file of the address is fetched again
};

// What a window offers its views: the program's image loader (null when there is none).
class IUiViewContext {
public:
    virtual IImageLoader* GetImageLoader() = 0;

protected:
    ~IUiViewContext() = default;
};

// Decodes the picture file at `path` to exactly `size`: scaled to cover the box with its aspect
// ratio kept, then the middle cut out. A picture of that very size is used as it is. Null when
// the file is missing, larger than `maxBytes`, not a picture, or the size is empty.
BkImage DecodeImageFileToSize(const std::wstring& path, Size size,
                              std::uint64_t maxBytes = 16 * 1024 * 1024);

// The same for picture bytes already in memory.
BkImage DecodeImageToSize(std::string_view bytes, Size size);

} // namespace ui
