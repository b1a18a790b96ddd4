#pragma once
// The background downloader of the switch file. Five seconds after Start, and every six hours
// after that, it asks the resource server for the file, revalidating with the ETag of the copy it
// already has. A new file replaces the downloaded copy and the listener is told; anything else
// (a failure, 304 Not Modified, the same ETag again, an empty or unreadable body) leaves the copy
// and the ETag cache as they were.
//
// The ETag cache ("http_etag.dat" beside the downloaded copy) is an INI document with one section
// per download address (lower case) holding "etag" and "time" (seconds since 1970, when stored).
// An ETag older than a day is not sent.

#include "engine/kevent.h"
#include "support/simple_thread.h"

#include <atomic>
#include <cstdint>
#include <string>

class KCloudCtrlUpdateListener {
public:
    // Called on the downloader's thread after a new file has been put in place.
    virtual void OnCloudConfigUpdated() = 0;

protected:
    ~KCloudCtrlUpdateListener() = default;
};

struct CloudCtrlTiming {
    std::uint32_t firstWaitMs = 5000;    // from Start to the first attempt
    std::uint32_t periodMs = 21'600'000; // between attempts: 6 hours
    long downloadTimeoutSeconds = 10;    // whole transfer
};

// What one attempt did.
enum class CloudAttempt {
    Failed,        // transfer failed or answered other than 200 (304 Not Modified included)
    SameEtag,      // 200 with the ETag we already have: nothing replaced
    EmptyBody,     // 200 without a body
    Unreadable,    // 200 with a body that is no switch file: refused, the copy is kept
    Replaced,      // the new file is in place and its ETag stored
    ReplaceFailed, // the new file could not be moved over the copy
};

inline constexpr wchar_t kSwitchConfigRemotePath[] =
    L"/client/pc-pelor/cloud-config/switch_config.dat";
inline constexpr wchar_t kEtagCacheFileName[] = L"http_etag.dat";
inline constexpr std::int64_t kEtagFreshSeconds = 86'400;

// The resource server's address of the switch file.
std::wstring SwitchConfigUrl();
// Folder of the downloaded copy + "http_etag.dat".
std::wstring EtagCachePath(const std::wstring& downloadedPath);
// The ETag to send for `url`: empty when the cache cannot be read, has none for the address, or
// its entry is a day old or older (an entry from the future still counts). `now` is in seconds
// since 1970.
std::wstring ReadStoredEtag(const std::wstring& cachePath, const std::wstring& url,
                            std::int64_t now);
// Records the ETag with the time, creating the cache when missing. False when it cannot be saved.
bool StoreEtag(const std::wstring& cachePath, const std::wstring& url, const std::wstring& etag,
               std::int64_t now);

class KCloudCtrl : public cf::thread::ISimpleThreatCallback {
public:
    explicit KCloudCtrl(CloudCtrlTiming timing = {});
    ~KCloudCtrl() override;
    KCloudCtrl(const KCloudCtrl&) = delete;
    KCloudCtrl& operator=(const KCloudCtrl&) = delete;

    // Starts the downloader for the downloaded copy at `localPath`. True at once when already
    // started; false for an empty path or when no thread could be made.
    bool Start(const std::wstring& localPath, KCloudCtrlUpdateListener* listener);
    // Wakes the downloader at once, ends a transfer in progress within about a second, and waits
    // for the thread to end.
    void Stop();
    bool IsStarted() const { return started_; }

    // Waits up to `milliseconds` for the end of an attempt of the running downloader (an attempt
    // that ended before the call counts once).
    bool WaitAttemptDone(std::uint32_t milliseconds);

    // Sets the address (from the settings), the downloaded copy's path and the listener, as Start
    // does, without starting anything; false for an empty path. Not while started.
    bool Configure(const std::wstring& localPath, KCloudCtrlUpdateListener* listener);
    // One download attempt on the calling thread, for the configured copy.
    CloudAttempt DownloadOnce();

    const std::wstring& Url() const { return url_; }
    const std::wstring& LocalPath() const { return localPath_; }

    void Run(void* parameter) override;

private:
    class StopCheck;

    const CloudCtrlTiming timing_;
    std::wstring url_;
    std::wstring localPath_;
    cf::thread::SimpleThread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopRequested_{false};
    KEvent wake_;
    KEvent attemptDone_;
    KCloudCtrlUpdateListener* listener_ = nullptr;
};
