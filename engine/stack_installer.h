#pragma once
// The deployment itself, on one worker thread: refresh the package configuration, point the model
// server's model store into the install folder, download whichever installers are missing,
// install the model server silently, make sure its tray program runs, pull the catalogue's first
// model, and install the chat client silently. Every step is skipped when its result is already
// on disk, so a run after a failure resumes where the previous one stopped.
//
// Progress and the single final report go to a StackInstallerProgress listener, from the
// deployment thread (and, for installer ticks, from the installer runner's ticker thread).
//
// A run holds the install folder's deployment lock throughout, so a second deployment into the
// same folder ends at once with kDeployFailedBusy instead of disturbing the first.
//
// Cancel stops a run promptly from another thread: the transfer under way aborts at its next
// progress report, a running installer is killed, the pull is cancelled and every pause wakes;
// then the deployment thread is waited for, so nothing of the run is left behind.

#include "engine/batch_download.h"
#include "engine/batch_run_process.h"
#include "engine/model_download.h"
#include "engine/package_install.h"
#include "engine/package_source.h"
#include "support/simple_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class StackInstallerProgress {
public:
    // Combined bytes done and total of the installer downloads.
    virtual int OnDownloadProgress(double done, double total) = 0;
    // Elapsed and estimated milliseconds of the installer being run (installer ticker thread).
    virtual int OnInstallProgress(int elapsedMs, int estimateMs) = 0;
    // Bytes completed and total of the current part of the model pull.
    virtual int OnModelProgress(double completed, double total) = 0;
    // A pull retry starts (1 or 2); the result is handed back to the puller.
    virtual int OnModelRetry(int attempt) = 0;
    // The end of the run: ok 1 or 0, and the failure code (0 when no step failed).
    virtual int OnFinished(int ok, int code) = 0;
    // Which program the install progress that follows is for (the model server, else the chat
    // client); before its first OnInstallProgress.
    virtual int OnInstallStep(bool /*modelServer*/) { return 0; }
    // The run holds the install folder and begins its steps; before every other report. A run
    // refused because another deployment holds the folder never says it.
    virtual int OnStarted() { return 0; }

protected:
    ~StackInstallerProgress() = default;
};

// Failure codes of OnFinished.
inline constexpr int kDeployFailedDownload = 1001;      // installer downloads
inline constexpr int kDeployFailedServerInstall = 1002; // model server installer run
inline constexpr int kDeployFailedChatInstall = 1003;   // chat client installer run
inline constexpr int kDeployFailedPull = 1004;          // model pull
inline constexpr int kDeployFailedServerStart = 1005;   // model server tray program start
inline constexpr int kDeployFailedBusy = 1006; // another deployment holds the install folder

class StackInstaller : private cf::thread::ISimpleThreatCallback,
                       private BatchDownloadCallback,
                       private BatchRunProcessCallback,
                       private ModelDownloadProgressEx {
public:
    static constexpr std::uint32_t kServerInstallEstimateMs = 120000;
    static constexpr std::uint32_t kChatInstallEstimateMs = 10000;
    static constexpr int kTrayLooks = 21;
    static constexpr int kTrayLookIntervalMs = 100;
    // Installers are compressed: what they unpack takes a few times their own size.
    static constexpr double kInstalledSizePerInstallerByte = 4;
    // The longest Cancel (and so the destructor) waits for the deployment thread.
    static constexpr std::uint32_t kCancelWaitMs = 3000;

    // The catalogue comes from the program's data folder.
    StackInstaller();
    explicit StackInstaller(std::vector<ModelEntry> catalogue);
    StackInstaller(const StackInstaller&) = delete;
    StackInstaller& operator=(const StackInstaller&) = delete;
    // Cancels a run still under way (see Cancel).
    ~StackInstaller() override;

    // Starts a deployment of the catalogue's first model. False for an empty catalogue or first
    // name, or while a deployment runs.
    bool Start(StackInstallerProgress* listener);
    // Stops a running deployment and waits up to `waitMs` for its thread; the listener is
    // dropped either way (once no report to it is under way), so a thread still finishing a step
    // reports nothing more. Always true.
    bool Cancel(std::uint32_t waitMs = kCancelWaitMs);

    bool IsRunning() const { return thread_.IsRunning(); }
    // An installer program is being run.
    bool IsInstalling() const { return !runner_.IsIdle(); }
    // The catalogue's first model is in the model store.
    bool IsFirstModelPresent() const;

    // Why the last run failed for want of disk space (code 1001 before the installers download,
    // 1004 before the model pull): the bytes the step needed and the free bytes of the install
    // folder's disk. Nothing when the last run did not stop for space.
    std::optional<DiskShortage> SpaceShortage() const;
    // The last run was refused at once because another deployment holds the install folder
    // (code kDeployFailedBusy); the text says so for the user, empty otherwise.
    std::wstring BusyReason() const;

    // Why the last run failed, beyond its code: nothing, or the problem with its detail in
    // English (checksum mismatch, a Windows program, an unsafe archive, a stalled pull, ...).
    DeployFailure Failure() const;

    // The pull client with the catalogue this installer deploys from.
    const ModelDownloadEx& Models() const { return models_; }

private:
    // Deployment thread.
    void Run(void* parameter) override;
    int OnDownloadProgress(double done, double total) override;
    std::int32_t OnRunTick(int elapsedMs, int estimateMs) override;
    int OnModelProgress(const wchar_t* name, double completed, double total) override;
    int OnModelRetry(int attempt) override;

    void Deploy();
    void DeployLocked(const DeploymentLock& lock);
    void TakePackageConfig();
    // Queues the installer for the run when its digest (if announced) matches and it is a
    // program this system runs; a refused file is deleted. False when refused.
    bool QueueInstaller(const std::wstring& setup, const std::wstring& folder,
                        const std::wstring& argumentTemplate, const std::wstring& sha256,
                        const wchar_t* what);
    bool StartModelServer(bool justInstalled);
    // Where the package's download lands.
    std::wstring DownloadPath(const PackageSource& source, bool server) const;
    // Learns the digest of a package from its checksum list when only a list is given. False
    // (with the failure noted) when the list has no line for the file.
    bool ResolveDigest(PackageSource& source, const std::wstring& fileName, const wchar_t* what);
    // Checks a downloaded package against its digest; a mismatching file is deleted.
    bool VerifyDownload(const std::wstring& path, const std::wstring& sha256, const wchar_t* what);
    bool InstallModelServer(bool& justInstalled);
    bool InstallChatClient();
    void NoteFailure(DeployProblem problem, const std::wstring& detail);
    // True when `needed` bytes fit in the install folder's file system; else remembers why not.
    bool HasRoomFor(double needed);
    bool Pause(int milliseconds);
    void Finish(bool ok, int code);
    // Calls `report` with the listener, if there is one.
    template <typename Report> int Tell(Report report);
    // Passes a cancel on to the parts again: each of them clears its own flag when it starts.
    void RepeatCancel();

    cf::thread::SimpleThread thread_;
    std::atomic<bool> cancel_{false};
    std::wstring modelName_;
    BatchDownload downloader_;
    BatchRunProcess runner_;
    ModelDownloadEx models_;
    std::atomic<StackInstallerProgress*> listener_{nullptr};
    // Held through every report, so that once Cancel has dropped the listener none reaches it.
    std::mutex listenerLock_;
    // Where the packages come from, as the configuration of this run says.
    PackageSource chatbox_;
    PackageSource ollama_;
    PackageSource chatboxDefaults_;
    PackageSource ollamaDefaults_;

    std::mutex wakeLock_; // pauses of the deployment thread wake on cancel
    std::condition_variable wake_;
    std::mutex cancelLock_; // one Cancel at a time
    mutable std::mutex shortageLock_;
    std::optional<DiskShortage> shortage_;
    mutable std::mutex busyLock_;
    std::wstring busyReason_;
    mutable std::mutex failureLock_;
    DeployFailure failure_;
};
