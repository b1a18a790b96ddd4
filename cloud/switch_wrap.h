#pragma once
// The program's remote switches: the store, the background downloader that keeps the downloaded
// copy fresh, and a watcher that reloads the store whenever any running instance of this user
// announces a new file.
//
//     KSwitchWrap::Instance().Init(DefaultDownloadedSwitchPath(), ReadSwitchIdentity());
//     if (KSwitchWrap::Instance().IsOn(L"report", L"main_page_detail_report_switch")) ...
//     KSwitchWrap::Instance().Uninit(); // at shutdown

#include "cloud/cloud_ctrl.h"
#include "cloud/switch_config.h"
#include "cloud/switch_store.h"
#include "platform/named_event.h"
#include "support/simple_thread.h"

#include <atomic>
#include <cstdint>
#include <string>

// The event every instance watches; signalled after a download put a new file in place.
inline constexpr wchar_t kSwitchRefreshEventName[] =
    L"Global\\SwitchUpdate{9D01ABC3-1848-4f4d-BE12-F763D99621F2}";
// The package variant file beside the program, and the built-in switch file.
inline constexpr wchar_t kPackageVariantFile[] = L"ressrc/chs/uplive.svr";
inline constexpr wchar_t kSwitchFileName[] = L"switch_config.dat";

class KSwitchWrap : public KCloudCtrlUpdateListener {
public:
    // The process-wide instance, made on first use and ended at process exit.
    static KSwitchWrap& Instance();

    explicit KSwitchWrap(CloudCtrlTiming timing = {});
    ~KSwitchWrap(); // Uninit
    KSwitchWrap(const KSwitchWrap&) = delete;
    KSwitchWrap& operator=(const KSwitchWrap&) = delete;

    // Reads the package variant, loads the switches, starts the watcher and the downloader. False,
    // doing nothing, when already initialised.
    bool Init(const std::wstring& downloadedPath, const SwitchIdentity& identity);
    // Stops the downloader and the watcher and waits for both; nothing when not initialised.
    void Uninit();
    bool IsInitialized() const { return initialized_; }

    // Whether the named switch of the group is on; false when it is not there. Any thread.
    bool IsOn(const std::wstring& group, const std::wstring& name) const;
    // The switch's percent; 0 when it is not there. Any thread.
    std::int32_t GetPercent(const std::wstring& group, const std::wstring& name) const;

    // Tells every watching instance (this one included) to reload.
    void OnCloudConfigUpdated() override;

    SwitchStore& Store() { return store_; }
    KCloudCtrl& Downloader() { return cloudCtrl_; }
    // Whether the watcher thread runs (it does once Init could open the refresh event).
    bool IsWatching() const { return watcherThread_.IsRunning(); }

private:
    // Body of the watcher thread: reload on every refresh signal until stopped.
    class WatcherBody : public cf::thread::ISimpleThreatCallback {
    public:
        explicit WatcherBody(KSwitchWrap& owner) : owner_(owner) {}
        void Run(void* parameter) override;

    private:
        KSwitchWrap& owner_;
    };

    SwitchStore store_;
    KCloudCtrl cloudCtrl_;
    platform::NamedEventWatcher refreshEvent_;
    WatcherBody watcherBody_{*this};
    cf::thread::SimpleThread watcherThread_;
    std::atomic<bool> initialized_{false};
};

// Section "Common", key "TryNo" of the package variant file; 0 when the file or key is missing.
std::int32_t ReadPackageVariant(const std::wstring& variantFilePath);
// The downloaded copy's place: the product data folder (made when missing) + "switch_config.dat",
// or the bare file name when the folder cannot be made.
std::wstring DefaultDownloadedSwitchPath();
// The install channel values of this installation; the other fields stay empty.
SwitchIdentity ReadSwitchIdentity();
