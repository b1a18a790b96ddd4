#pragma once
// Pulling models through the local model server. The program never downloads a model itself: it
// asks the model server to pull it (POST /api/pull), reads the server's newline-delimited JSON
// progress lines and forwards the byte counts. A pull counts as done only when the model's marker
// file (the catalogue's "local") exists in the model store.
//
// ModelDownloadEx owns a copy of the model catalogue, answers the catalogue look-ups, and runs a
// pull with up to three attempts: the model server's tray program is started when it is not
// running, the server is restarted before the second attempt, and after the last failed attempt
// the marker file is looked for a little longer. An attempt whose download stops moving is given
// up; while the server checks and writes what it fetched it may stay silent longer, in proportion
// to the model's size. Cancel, from any thread, aborts the request under way and wakes every
// pause, so a cancelled pull ends promptly.

#include "engine/deploy_lock.h"
#include "engine/disk_space.h"
#include "engine/model_catalogue.h"
#include "engine/net.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ModelDownloadProgressEx {
public:
    // A progress line of the model server for the named model: bytes of the current part received
    // and bytes of that part. (0, 0) when a pull starts. The result is ignored by the puller.
    virtual int OnModelProgress(const wchar_t* name, double completed, double total) = 0;
    // A retry starts: 1 for the second try, 2 for the third. The result is ignored by the puller.
    virtual int OnModelRetry(int attempt) = 0;

protected:
    ~ModelDownloadProgressEx() = default;
};

// What a reply line says about the stage of the pull: its "status" text and, for a part being
// downloaded, the part's "digest" and "total" (empty, and below 0, on lines without them).
class PullStatusListener {
public:
    virtual void OnPullStatus(std::wstring_view status, std::wstring_view digest,
                              std::int64_t total) = 0;

protected:
    ~PullStatusListener() = default;
};

// Splits the pull reply into lines and reports each line that carries both "completed" and
// "total"; a status listener, when given, also hears every line that has a "status". Bytes after
// the last line feed wait for the next chunk; a last line without a line feed is never read. A line
// longer than kMaxLineBytes is dropped rather than collected: everything up to its line feed is
// discarded, so a misbehaving server cannot make the buffer grow without end.
class DownloadResponseCallback : public net::IResponseCallback {
public:
    static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

    DownloadResponseCallback(ModelDownloadProgressEx* listener, std::wstring modelName,
                             PullStatusListener* statusListener = nullptr);

    void OnData(const char* data, int size) override;

    // Bytes held back waiting for their line feed.
    std::size_t PendingBytes() const { return pending_.size(); }

private:
    void HandleLine(std::string_view line);

    ModelDownloadProgressEx* listener_;
    PullStatusListener* statusListener_;
    std::string pending_;
    std::wstring modelName_;
    bool discarding_ = false; // inside an over-long line: skip up to its line feed
};

class ModelDownloadEx : private net::IDownloadProgress {
public:
    static constexpr int kAttempts = 3;
    static constexpr int kTrayStartWaitMs = 2000;
    static constexpr int kPresencePolls = 26;
    static constexpr int kPresencePollIntervalMs = 200;
    // Room a pull asks for beyond the catalogue's size of the model: the size is rounded and the
    // server keeps a partial blob beside the finished one while it verifies it.
    static constexpr double kPullSpaceFactor = 1.1;
    // How long the first attempt waits for a model server that is still starting to accept
    // connections, and how often it looks.
    static constexpr int kServerReadyWaitMs = 15000;
    static constexpr int kServerReadyLookMs = 100;
    // A download that shows no progress for two minutes is stuck (the server's own pulls can hang
    // at some percent for ever). Any change of the byte counts or of the status text is progress.
    static constexpr int kStallLimitMs = 120000;
    // Once everything is fetched the server re-hashes the whole model and then writes it out,
    // saying nothing meanwhile. That gets as long as reading the model at a slow disk's pace
    // takes, plus a margin, and never less than the stall limit.
    static constexpr double kVerifyBytesPerSecond = 30.0 * 1000 * 1000;
    static constexpr int kVerifyMarginMs = 60000;
    // How long the model server gets to delete a model.
    static constexpr long kDeleteTimeoutSeconds = 30;

    // Loads the catalogue from the program's data folder.
    ModelDownloadEx();
    explicit ModelDownloadEx(std::vector<ModelEntry> catalogue);
    ModelDownloadEx(const ModelDownloadEx&) = delete;
    ModelDownloadEx& operator=(const ModelDownloadEx&) = delete;
    ~ModelDownloadEx() = default;

    // The catalogue in file order.
    std::vector<ModelEntry> Entries() const { return catalogue_; }
    // Whether an entry has exactly this name (case-sensitive); false for an empty name.
    bool Contains(const std::wstring& name) const;
    // A copy of the first entry with exactly this name.
    bool Find(const std::wstring& name, ModelEntry& entry) const;
    // The name is in the catalogue, its marker is not empty and the marker file exists in the
    // model store.
    bool IsPresent(const std::wstring& name) const;

    // Pulls a catalogue model; blocks for the whole pull. True when the model is present at the
    // end (at once, without a request, when it already is). False for an unknown name, when the
    // model server is not installed, while another pull of this object runs, after a cancel, and
    // while a deployment holds the install folder (IsBusy, BusyReason). Pulls of other objects and
    // processes may run at the same time.
    bool Pull(const std::wstring& name, ModelDownloadProgressEx* listener);
    // The same for a caller that already holds the install folder's deployment lock.
    bool Pull(const std::wstring& name, ModelDownloadProgressEx* listener,
              const DeploymentLock& held);

    // Deletes a present catalogue model through the model server (started when it is not
    // running), so its files leave the model store. True when the model is no longer present
    // (at once, without a request, when it was not). False for an unknown name, without an
    // installed model server, while a deployment holds the install folder (IsBusy), when the
    // server refused or did not answer, and after a cancel, which aborts the request under way.
    bool Remove(const std::wstring& name);
    // The same for a caller that already holds the install folder's lock.
    bool Remove(const std::wstring& name, const DeploymentLock& held);

    // The last pull was refused because another deployment holds the install folder; the text
    // says so for the user.
    bool IsBusy() const;
    std::wstring BusyReason() const;

    // Stops a pull or removal under way: aborts its request at libcurl's next progress report
    // and wakes its pauses. Stays in effect until the next pull or removal starts.
    void Cancel();

    // Why the last pull was refused before it started: the bytes the model needs and the free
    // bytes of the model store's disk. Nothing when the last pull was not refused for space.
    std::optional<DiskShortage> SpaceShortage() const;

    // A download whose progress has not moved for this long (by default kStallLimitMs) is
    // cancelled and counts as a failed attempt. Set before a pull.
    void SetStallLimitMs(int milliseconds);
    // The pace and margin of the wait while the server checks and writes the model (by default
    // kVerifyBytesPerSecond and kVerifyMarginMs). Set before a pull.
    void SetVerifyPace(double bytesPerSecond, int marginMs);
    // Attempts of the last pull that were given up for want of progress.
    int StalledAttempts() const;
    // The wait without progress after which the last attempt given up was cut.
    int GivenUpAfterMs() const;

    bool IsIdle() const { return idle_; }
    bool IsCancelled() const { return cancel_; }

private:
    int OnProgress(double now, double total) override;

    bool PullHeld(const std::wstring& name, ModelDownloadProgressEx* listener);
    bool RemoveHeld(const std::wstring& name);
    bool Attempt(const std::wstring& name, ModelDownloadProgressEx* listener, bool first);
    // Waits (up to kServerReadyWaitMs, cut short by a cancel) until the model server accepts
    // connections; true when it does.
    bool WaitForServer();
    // Sleeps unless cancelled; false when the sleep was cut short by a cancel.
    bool Pause(int milliseconds);

    std::vector<ModelEntry> catalogue_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> idle_{true};
    std::atomic<int> attempts_{0};
    std::atomic<int> stallLimitMs_{kStallLimitMs};
    std::atomic<double> verifyBytesPerSecond_{kVerifyBytesPerSecond};
    std::atomic<int> verifyMarginMs_{kVerifyMarginMs};
    // Set by the running attempt's watch at every movement: when it is given up, and why.
    std::atomic<std::int64_t> giveUpAtMs_{0};
    std::atomic<int> waitLimitMs_{kStallLimitMs};
    std::atomic<bool> waitIsVerify_{false};
    std::atomic<int> givenUpAfterMs_{0};
    std::atomic<bool> stalled_{false};
    std::atomic<int> stalledAttempts_{0};
    std::mutex wakeLock_;
    std::condition_variable wake_;
    mutable std::mutex shortageLock_;
    std::optional<DiskShortage> shortage_;
    mutable std::mutex busyLock_;
    std::wstring busyReason_; // empty unless the last pull was refused for the lock
};

// How long a pull may stay silent while the server checks and writes a model of this many bytes:
// the bytes at the given pace plus the margin, never less than the stall limit.
int VerifyWaitLimitMs(double modelBytes, int stallLimitMs, double bytesPerSecond, int marginMs);

// Stops the model server and its tray program, then starts the tray program again (which starts
// the server) and gives it up to 2 s. True when the tray program was started.
bool RestartModelServer();

// The pull request's body: {"name":"<name>","stream":true} with the name in UTF-8, escaped as a
// JSON string so that no name can change the request's meaning.
std::string BuildPullBody(const std::wstring& name);
// The delete request's body: {"model":"<name>","name":"<name>"} (current servers read "model",
// older ones "name"), escaped the same way.
std::string BuildDeleteBody(const std::wstring& name);
