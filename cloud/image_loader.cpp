/*
 * Loads pictures for the user interface on a worker pool and keeps the decoded ones in memory, one
 * per source and size. Request files the listener under a key and queues a task; the task decodes
 * a local file, or takes a remote picture from the disk cache or the server, then stores it and
 * posts the key. Deliver turns the key back into the picture and tells the listeners still
 * registered. The worker and Deliver share cache_ and revalidating_ under lock_, while listeners_
 * has no lock, so Request, Cancel and Deliver must run on one thread. Start must come before
 * Request.
 */
#include "cloud/image_loader.h"

#include "runtime/log.h"
#include "cloud/install_identity.h"
#include "engine/install_layout.h"
#include "engine/net.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/utf.h"

#include <algorithm>
#include <cwctype>
#include <sstream>
#include <vector>

namespace {

// Both suffixes go after the whole cache path, extension included: "x.png" is downloaded as
// "x.png_temp" and described by "x.png.meta".
constexpr wchar_t kTempSuffix[] = L"_temp";
constexpr wchar_t kMetaSuffix[] = L".meta";

} // namespace

// One request on the worker; freed by the pool after it ran (or when the pool drops it).
class KImageLoaderTask final : public cf::KRunnable {
public:
    KImageLoaderTask(KImageLoader* loader, std::uint32_t key, ui::ImageRequest request)
        : cf::KRunnable(true), loader_(loader), key_(key), request_(std::move(request)) {}
    void Run() override { loader_->RunTask(key_, request_); }

private:
    // Not owned. The loader outlives its tasks because its destructor stops the pool first.
    KImageLoader* loader_;
    std::uint32_t key_;
    // A copy, since the task runs after Request has returned to its caller.
    ui::ImageRequest request_;
};

namespace {

bool EndsWithNoCase(const std::wstring& text, std::wstring_view suffix) {
    // Keeps text.end() - suffix.size() below from pointing before the start of the text.
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

// What the cache keeps beside a picture: its validators and when the server was last asked.
struct CacheMeta {
    std::string etag;
    std::string lastModified;
    long long checked = 0; // seconds since 1970; 0: never
};

// Wall-clock time, because the value is written to disk and compared in later runs.
long long NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A header value from a server goes back into a request: nothing that could end the line.
std::string CleanHeaderValue(std::string value) {
    // The unsigned parameter matters: where char is signed, bytes from 0x80 up would be negative,
    // count as below 0x20 and be dropped.
    value.erase(std::remove_if(value.begin(), value.end(),
                               [](unsigned char c) { return c < 0x20 || c == 0x7F; }),
                value.end());
    return value.substr(0, 256);
}

// Reads the "name=value" lines that WriteMeta writes. A missing file, a missing line or an
// unreadable number leaves the defaults, so checked stays 0 and LoadRemote treats the picture as
// stale.
CacheMeta ReadMeta(const std::wstring& picture) {
    CacheMeta meta;
    const auto text = platform::ReadWholeFile(picture + kMetaSuffix, 4096);
    if (!text)
        return meta;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first '=' splits the line, so a value may hold more of them: etag="a=b" gives
        // the name etag and the value "a=b" with its quotes.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = CleanHeaderValue(line.substr(equals + 1));
        if (name == "etag")
            meta.etag = value;
        else if (name == "last-modified")
            meta.lastModified = value;
        else if (name == "checked")
            meta.checked = std::atoll(value.c_str());
    }
    return meta;
}

// Empty validators are left out. With values cut to 256 characters the text is at most 262 + 271 +
// 29 = 562 bytes, well within the 4096 that ReadMeta asks for.
void WriteMeta(const std::wstring& picture, const CacheMeta& meta) {
    std::string text;
    if (!meta.etag.empty())
        text += "etag=" + CleanHeaderValue(meta.etag) + "\n";
    if (!meta.lastModified.empty())
        text += "last-modified=" + CleanHeaderValue(meta.lastModified) + "\n";
    text += "checked=" + std::to_string(meta.checked) + "\n";
    platform::WriteFileAtomic(picture + kMetaSuffix, text);
}

// A missing header gives an empty string, which WriteMeta then omits and Download does not send
// back.
std::string HeaderOf(const net::HeaderMap& headers, const char* name) {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

// Whether a PNG or JPEG file reaches its end marker. A decoder takes a picture cut short without
// complaint and draws what it got; such a file is an answer broken on the way, not the picture.
bool LooksComplete(std::string_view bytes) {
    constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
    constexpr std::size_t kTail = 64; // room for padding after the end marker
    // The size test avoids an unsigned wrap-around: 100 bytes start the tail at 36, while 40 bytes
    // are taken whole.
    const std::string_view tail = bytes.substr(bytes.size() > kTail ? bytes.size() - kTail : 0);
    if (bytes.substr(0, kPngSignature.size()) == kPngSignature) {
        const std::size_t end = tail.rfind("IEND");
        // In a whole PNG without padding, IEND starts 8 bytes before the end. With the last byte
        // missing only 7 remain, and the file is refused.
        return end != std::string_view::npos && tail.size() - end >= 8; // type + CRC
    }
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8')
        return tail.rfind("\xFF\xD9") != std::string_view::npos;
    // Other formats are not checked here; whether they are pictures is left to the decoder.
    return true;
}

// The two files go together: validators left behind would describe a picture that is gone.
void RemoveCached(const std::wstring& picture) {
    DeleteFileSilent(picture);
    DeleteFileSilent(picture + kMetaSuffix);
}

// Cuts a transfer short once the loader stops, so that teardown never waits for a slow server.
class StopWatch final : public net::IDownloadProgress {
public:
    explicit StopWatch(const std::atomic<bool>& stopping) : stopping_(stopping) {}
    int OnProgress(double, double) override { return stopping_.load() ? 1 : 0; }

private:
    const std::atomic<bool>& stopping_;
};

} // namespace

KImageLoader::KImageLoader() : lock_(true) {}

KImageLoader::~KImageLoader() {
    // Must come first: the loop below releases the images without the lock, so no task may still
    // be using cache_.
    Stop();
    for (auto& [key, image] : cache_)
        image->Release();
}

void KImageLoader::Start(IUiThreadDetector* uiThread, const std::wstring& cacheFolder) {
    // Both values are set before the pool exists, because tasks read them without a lock. A second
    // call keeps the running pool.
    uiThread_ = uiThread;
    cacheFolder_ = cacheFolder;
    if (!pool_)
        pool_ = std::make_unique<cf::KRunnablePool>(1);
}

void KImageLoader::Stop() {
    if (!pool_)
        return;
    // Tasks still queued see the flag and end at once; a running transfer is aborted.
    stopping_ = true;
    pool_->Stop();
    pool_.reset();
    // Cleared only after the pool is gone, so that no queued task misses the flag and a later
    // Start works again.
    stopping_ = false;
}

// Empty when there is no folder or it cannot be created; LoadRemote then answers remote requests
// without a picture.
std::wstring KImageLoader::DefaultCacheFolder() {
    const std::wstring folder = GetImageCacheDir();
    return !folder.empty() && CreateFolderTree(folder) ? folder : std::wstring();
}

// Hashes "source:width_height" from the last UTF-16 unit to the first, wrapping at 32 bits. The
// units 'a', 'b' alone would give 98 * 33 + 97 = 3331. As the size is part of the text, one source
// in two sizes has two keys.
std::uint32_t KImageLoader::RequestKey(const ui::ImageRequest& request) {
    const std::wstring text = request.source + L":" + std::to_wstring(request.width) + L"_" +
                              std::to_wstring(request.height);
    const std::u16string units = cf::WideToUtf16(text);
    std::uint32_t hash = 0;
    for (auto unit = units.rbegin(); unit != units.rend(); ++unit)
        hash = hash * 33 + *unit;
    return hash;
}

bool KImageLoader::IsRemoteSource(const std::wstring& source) {
    if (source.rfind(L"http", 0) == 0)
        return true;
    // The text is cut to 5 characters first, so this ending test is really a comparison of the
    // whole prefix, in any case.
    return source.size() >= 5 && EndsWithNoCase(source.substr(0, 5), L"https");
}

// The name is the MD5 of the source's UTF-16 units, low byte first, so the files stay valid only
// while this byte order does. The size is not in it: one file serves all sizes. The folder is
// joined as it is and must end with a separator.
std::wstring KImageLoader::CacheFilePath(const std::wstring& cacheFolder,
                                         const std::wstring& source) {
    const std::u16string units = cf::WideToUtf16(source);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    std::wstring path = cacheFolder + cf::Utf8ToWide(Md5Hex(bytes));
    if (EndsWithNoCase(source, L".png"))
        path += L".png";
    else if (EndsWithNoCase(source, L".jpg"))
        path += L".jpg";
    return path;
}

int KImageLoader::Request(const ui::ImageRequest& request) {
    if (!request.listener || !pool_)
        return -1;
    const std::uint32_t key = RequestKey(request);
    // Registered before the task is posted, so that a quick result already finds its listener.
    listeners_[key].insert(request.listener);
    const int posted = pool_->Post(new KImageLoaderTask(this, key, request));
    if (posted != 0)
        Cancel(request.listener);
    return posted;
}

// Removes the listener from every key it waits for, and drops keys left without listeners. Deliver
// relies on this when a listener cancels during a callback.
void KImageLoader::Cancel(IResultListener* listener) {
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        it->second.erase(listener);
        it = it->second.empty() ? listeners_.erase(it) : std::next(it);
    }
}

void KImageLoader::Deliver(std::uint32_t key) {
    const auto found = listeners_.find(key);
    if (found == listeners_.end())
        return;
    ui::LoadedImage* image = nullptr;
    bool more = false;
    {
        cf::KMutexGuard guard(lock_);
        if (const auto cached = cache_.find(key); cached != cache_.end()) {
            image = cached->second;
            // Taken under the lock: the worker's Store may release the cached reference at any
            // moment after it, and this one keeps the picture alive until all are told.
            image->AddRef();
        }
        more = image && revalidating_.count(key) != 0;
    }
    // A listener may cancel others (or itself) while it is told: each one is looked up again.
    const std::vector<IResultListener*> told(found->second.begin(), found->second.end());
    for (IResultListener* listener : told) {
        const auto live = listeners_.find(key);
        if (live == listeners_.end() || live->second.count(listener) == 0)
            continue;
        // The picture is null when loading failed, so listeners must expect that.
        listener->OnResult(image);
    }
    if (image)
        image->Release();
    // While the server is asked whether the picture changed, its listeners keep listening.
    if (!more)
        listeners_.erase(key);
}

void KImageLoader::Post(std::uint32_t key) {
    if (uiThread_)
        uiThread_->PostToUiThread(key);
}

void KImageLoader::Store(std::uint32_t key, ui::BkImage bitmap) {
    auto* image = new ui::LoadedImage(std::move(bitmap));
    cf::KMutexGuard guard(lock_);
    auto& slot = cache_[key];
    // Drops only the cache's own reference; a picture that Deliver is handing out lives on through
    // the one taken there.
    if (slot)
        slot->Release();
    slot = image;
}

void KImageLoader::RunTask(std::uint32_t key, const ui::ImageRequest& request) {
    if (stopping_)
        return;
    {
        cf::KMutexGuard guard(lock_);
        // A picture in memory is answered at once, whatever useCache says, and its age is not
        // checked again.
        if (cache_.count(key) != 0) {
            Post(key);
            return;
        }
    }
    if (IsRemoteSource(request.source)) {
        LoadRemote(key, request);
        return;
    }
    if (ui::BkImage bitmap =
            ui::DecodeImageFileToSize(request.source, {request.width, request.height}))
        Store(key, std::move(bitmap));
    // Posted even when decoding failed, so that the listeners hear of it and are removed.
    Post(key);
}

void KImageLoader::LoadRemote(std::uint32_t key, const ui::ImageRequest& request) {
    if (cacheFolder_.empty()) {
        Post(key);
        return;
    }
    const std::wstring path = CacheFilePath(cacheFolder_, request.source);
    if (!request.useCache)
        RemoveCached(path);
    const ui::Size size{request.width, request.height};
    if (FileExists(path)) {
        if (ui::BkImage cached = ui::DecodeImageFileToSize(path, size, kMaxImageBytes)) {
            const CacheMeta meta = ReadMeta(path);
            const long long age = NowSeconds() - meta.checked;
            // A negative age means the clock was set back: checked 1000 with now 900 gives -100,
            // and the server is asked again.
            const bool stale =
                meta.checked == 0 || age < 0 || age >= revalidateAfter_.load().count();
            Store(key, std::move(cached));
            if (stale) {
                cf::KMutexGuard guard(lock_);
                // Must precede the Post below: otherwise Deliver could drop the listeners before
                // the newer picture arrives.
                revalidating_.insert(key);
            }
            // The cached picture is shown at once; a stale one is checked behind it.
            Post(key);
            if (!stale)
                return;
            ui::BkImage fresh;
            if (Download(request, path, true, fresh) == Fetch::Replaced)
                Store(key, std::move(fresh));
            {
                cf::KMutexGuard guard(lock_);
                // Erased before the last Post, so that this delivery ends the listening, whether
                // or not the picture changed.
                revalidating_.erase(key);
            }
            Post(key);
            return;
        }
        RemoveCached(path); // not a picture after all: fetch it again
    }
    ui::BkImage fresh;
    if (Download(request, path, false, fresh) == Fetch::Replaced)
        Store(key, std::move(fresh));
    Post(key);
}

KImageLoader::Fetch KImageLoader::Download(const ui::ImageRequest& request,
                                           const std::wstring& path, bool conditional,
                                           ui::BkImage& decoded) {
    // The name depends only on the source, so two downloads of one address must not run at the
    // same time.
    const std::wstring temp = path + kTempSuffix;
    if (platform::IsFile(temp))
        DeleteFileSilent(temp);

    CacheMeta meta = conditional ? ReadMeta(path) : CacheMeta{};
    std::vector<std::string> headers;
    if (!meta.etag.empty())
        headers.push_back("If-None-Match: " + meta.etag);
    if (!meta.lastModified.empty())
        headers.push_back("If-Modified-Since: " + meta.lastModified);
    net::DownloadOptions options;
    options.maxBytes = kMaxImageBytes;
    net::HeaderMap answer;
    StopWatch stopWatch(stopping_);
    const auto started = std::chrono::steady_clock::now();
    const int result =
        net::DownloadToFile(temp, request.source, kDownloadTimeoutSeconds, options,
                            headers.empty() ? nullptr : &headers, &answer, &stopWatch);
    if (KLog::IsEnabled()) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        KLogLine() << L"[KImageLoader::DownLoadFile] nRet: " << result << L", Timecost: "
                   << static_cast<unsigned long>(elapsed.count()) << L", url：" << request.source;
    }
    // Counts only if validators were sent. The new check time is saved, so the picture is fresh
    // again for a full period; after a failure the old time stays and the next load from disk asks
    // again.
    if (result == 304 && !headers.empty()) {
        DeleteFileSilent(temp);
        meta.checked = NowSeconds();
        WriteMeta(path, meta);
        return Fetch::NotModified;
    }
    if (result != 0) {
        DeleteFileSilent(temp);
        return Fetch::Failed;
    }
    // Only a picture takes the cache file's place: an error page or a broken body leaves the
    // cache as it was.
    const auto bytes = platform::ReadWholeFile(temp, kMaxImageBytes);
    if (bytes && LooksComplete(*bytes))
        decoded = ui::DecodeImageToSize(*bytes, {request.width, request.height});
    // Relies on the caller passing an empty image, since decoded is not touched when the bytes are
    // missing or incomplete.
    if (!decoded) {
        DeleteFileSilent(temp);
        return Fetch::Failed;
    }
    // The picture goes first: new validators beside the old picture would let a later 304 confirm
    // the wrong one.
    RenameFileSilent(temp, path);
    WriteMeta(path, {HeaderOf(answer, "etag"), HeaderOf(answer, "last-modified"), NowSeconds()});
    return Fetch::Replaced;
}
