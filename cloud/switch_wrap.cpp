/*
 * Ties the switch store to its sources: Init loads it once, and a watcher thread reloads it
 * whenever the named refresh event is signalled. OnCloudConfigUpdated only raises that event,
 * leaving file reading and evaluation to the watcher. Queries go straight to the store, whose lock
 * lets them run during a reload.
 */
#include "cloud/switch_wrap.h"

#include "cloud/install_identity.h"
#include "engine/install_layout.h"
#include "platform/folders.h"
#include "support/ini_wrapper.h"
#include "support/text.h"

KSwitchWrap& KSwitchWrap::Instance() {
    static KSwitchWrap instance;
    return instance;
}

KSwitchWrap::KSwitchWrap(CloudCtrlTiming timing) : cloudCtrl_(timing) {}

KSwitchWrap::~KSwitchWrap() {
    Uninit();
}

bool KSwitchWrap::Init(const std::wstring& downloadedPath, const SwitchIdentity& identity) {
    if (initialized_)
        return false;
    const std::int32_t tryNo =
        ReadPackageVariant(platform::ShippedFilesDir() + kPackageVariantFile);
    store_.Configure(tryNo, downloadedPath, GetProgramDataPath(kSwitchFileName), identity);
    // The result is not checked: with no usable file the store stays empty, and queries answer off
    // and 0.
    store_.Load();

    // If the event cannot be opened, Init still succeeds, but no watcher runs to reload the
    // switches.
    if (!watcherThread_.IsRunning() && refreshEvent_.Open(kSwitchRefreshEventName))
        watcherThread_.Start(&watcherBody_, nullptr);
    cloudCtrl_.Start(downloadedPath, this);
    initialized_ = true;
    return true;
}

void KSwitchWrap::Uninit() {
    if (!initialized_)
        return;
    cloudCtrl_.Stop();
    // Stop has to precede the unbounded wait for the thread, which ends its loop once Wait returns
    // anything but Signalled. Close comes last because the thread uses the event until it exits.
    refreshEvent_.Stop();
    watcherThread_.Wait(cf::thread::SimpleThread::kWaitForever);
    watcherThread_.Kill();
    refreshEvent_.Close();
    initialized_ = false;
}

bool KSwitchWrap::IsOn(const std::wstring& group, const std::wstring& name) const {
    return store_.IsOn(group, name);
}

std::int32_t KSwitchWrap::GetPercent(const std::wstring& group, const std::wstring& name) const {
    return store_.GetPercent(group, name);
}

void KSwitchWrap::OnCloudConfigUpdated() {
    platform::SignalNamedEvent(kSwitchRefreshEventName);
}

void KSwitchWrap::WatcherBody::Run(void*) {
    using WaitResult = platform::NamedEventWatcher::WaitResult;
    while (owner_.refreshEvent_.Wait() == WaitResult::Signalled) {
        // Reset before reading the file: a signal that comes during the reload brings another
        // reload instead of being lost.
        owner_.refreshEvent_.Reset();
        owner_.store_.Load();
    }
}

std::int32_t ReadPackageVariant(const std::wstring& variantFilePath) {
    return cf::ini::ReadProfileIntFile(variantFilePath, L"Common", L"TryNo", 0);
}

std::wstring DefaultDownloadedSwitchPath() {
    // Both fallbacks give a bare file name, which resolves against the process's current folder.
    if (GetAppDataDir().empty())
        return kSwitchFileName;
    const std::wstring folder = GetProductDataDir();
    if (!CreateFolderTree(folder))
        return kSwitchFileName;
    return folder + kSwitchFileName;
}

SwitchIdentity ReadSwitchIdentity() {
    // With tod1, tod2 and ver left empty, a condition that names any of them, such as ver="5",
    // cannot match.
    SwitchIdentity identity;
    identity.tid1 = ReadTid1();
    identity.tid2 = ReadTid2();
    return identity;
}
