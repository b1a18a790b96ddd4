#include "cloud/cloud_ctrl.h"

#include "cloud/switch_config.h"
#include "engine/net.h"
#include "engine/settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/ini_wrapper.h"
#include "support/scrambled_file.h"
#include "support/text.h"
#include "support/utf.h"

#include <vector>

namespace {

constexpr wchar_t kTempSuffix[] = L"_temp";
constexpr wchar_t kEtagKey[] = L"etag";

// Times are kept as their low 32 bits, and compared that way.
std::int32_t Low32(std::int64_t seconds) {
    return static_cast<std::int32_t>(seconds);
}

bool HasContent(const std::wstring& path) {
    const auto size = platform::FileSize(path);
    return size && *size > 0 && platform::IsFile(path);
}

} // namespace

// Ends a transfer soon after Stop: a server that does not answer must not hold up shutdown for
// the whole transfer time-out.
class KCloudCtrl::StopCheck final : public net::IDownloadProgress {
public:
    explicit StopCheck(const std::atomic<bool>& stop) : stop_(stop) {}
    int OnProgress(double, double) override { return stop_.load() ? 1 : 0; }

private:
    const std::atomic<bool>& stop_;
};

std::wstring SwitchConfigUrl() {
    return settings::ResourceServer() + kSwitchConfigRemotePath;
}

std::wstring EtagCachePath(const std::wstring& downloadedPath) {
    const std::size_t slash = downloadedPath.find_last_of(platform::kPathSeparator);
    if (slash == std::wstring::npos)
        return kEtagCacheFileName;
    return downloadedPath.substr(0, slash + 1) + kEtagCacheFileName;
}

std::wstring ReadStoredEtag(const std::wstring& cachePath, const std::wstring& url,
                            std::int64_t now) {
    cf::ini::KIniWrapper cache;
    if (!cache.Load(cachePath))
        return {};
    const std::wstring section = cf::ToLowerAscii(url);
    const std::int64_t age = std::int64_t{Low32(now)} - cache.GetTime(section);
    if (age >= kEtagFreshSeconds)
        return {};
    return cache.GetString(section, kEtagKey);
}

bool StoreEtag(const std::wstring& cachePath, const std::wstring& url, const std::wstring& etag,
               std::int64_t now) {
    cf::ini::KIniWrapper cache;
    // A cache that cannot be read (too large, say) is simply started afresh.
    cache.Load(cachePath, true);
    const std::wstring section = cf::ToLowerAscii(url);
    cache.SetTime(section, Low32(now));
    cache.SetString(section, kEtagKey, etag);
    return cache.Save(cachePath);
}

KCloudCtrl::KCloudCtrl(CloudCtrlTiming timing) : timing_(timing) {}

KCloudCtrl::~KCloudCtrl() {
    Stop();
}

bool KCloudCtrl::Configure(const std::wstring& localPath, KCloudCtrlUpdateListener* listener) {
    if (localPath.empty())
        return false;
    url_ = SwitchConfigUrl();
    localPath_ = localPath;
    listener_ = listener;
    return true;
}

bool KCloudCtrl::Start(const std::wstring& localPath, KCloudCtrlUpdateListener* listener) {
    if (started_)
        return true;
    if (!Configure(localPath, listener))
        return false;
    if (!wake_.Create() || !attemptDone_.Create())
        return false;
    // A stop from an earlier run must not end this one at once.
    stopRequested_ = false;
    if (!thread_.Start(this, nullptr))
        return false;
    started_ = true;
    return true;
}

void KCloudCtrl::Stop() {
    started_ = false;
    stopRequested_ = true;
    wake_.Set();
    attemptDone_.Set();
    thread_.Wait(cf::thread::SimpleThread::kWaitForever);
    thread_.Kill();
    wake_.Close();
    attemptDone_.Close();
}

bool KCloudCtrl::WaitAttemptDone(std::uint32_t milliseconds) {
    return attemptDone_.Wait(milliseconds);
}

void KCloudCtrl::Run(void*) {
    std::uint32_t wait = timing_.firstWaitMs;
    while (!stopRequested_) {
        wake_.Wait(wait);
        if (stopRequested_)
            break;
        DownloadOnce();
        attemptDone_.Set();
        wait = timing_.periodMs;
    }
}

CloudAttempt KCloudCtrl::DownloadOnce() {
    const std::wstring cachePath = EtagCachePath(localPath_);

    // Revalidate only what we still have: without a copy, ask for the whole file.
    std::wstring stored;
    if (HasContent(localPath_))
        stored = ReadStoredEtag(cachePath, url_, platform::NowUnixSeconds());
    std::vector<std::string> requestHeaders;
    if (!stored.empty())
        requestHeaders.push_back("if-none-match: " + cf::WideToUtf8(stored));

    net::HeaderMap responseHeaders;
    StopCheck stopCheck(stopRequested_);
    // A uniquely named file beside the copy (never one planted under a known name), and no more
    // bytes than a switch file can have: a longer reply fails like a broken one.
    std::wstring temp;
    net::DownloadOptions options;
    options.maxBytes = net::kConfigBodyLimit;
    options.uniqueName = true;
    options.createdPath = &temp;
    const int result = net::DownloadToFile(
        localPath_ + kTempSuffix, url_, timing_.downloadTimeoutSeconds, options,
        requestHeaders.empty() ? nullptr : &requestHeaders, &responseHeaders, &stopCheck);
    if (temp.empty())
        return CloudAttempt::Failed;
    if (result != 0) {
        platform::RemoveFile(temp);
        return CloudAttempt::Failed;
    }

    std::wstring etag;
    if (const auto found = responseHeaders.find("etag"); found != responseHeaders.end())
        etag = cf::Utf8ToWide(found->second);
    if (!stored.empty() && stored == etag) {
        platform::RemoveFile(temp);
        return CloudAttempt::SameEtag;
    }
    if (!HasContent(temp)) {
        platform::RemoveFile(temp);
        return CloudAttempt::EmptyBody;
    }
    // A body that is no switch file (an error page sent with 200, a cut transfer) would replace a
    // good copy with one that cannot be loaded; keep the copy and try again next time.
    const std::optional<std::string> text = cf::ReadScrambledFile(temp);
    if (!text || !IsSwitchDocument(*text)) {
        platform::RemoveFile(temp);
        return CloudAttempt::Unreadable;
    }

    CloudAttempt outcome = CloudAttempt::ReplaceFailed;
    // One rename replaces the copy, so a reader never finds it missing.
    if (platform::MoveReplace(temp, localPath_)) {
        StoreEtag(cachePath, url_, etag, platform::NowUnixSeconds());
        outcome = CloudAttempt::Replaced;
    } else {
        platform::RemoveFile(temp);
    }
    if (listener_)
        listener_->OnCloudConfigUpdated();
    return outcome;
}
