/*
 * Pulls and removes models by requests to the model server and judges the outcome by the model's
 * marker file on disk. Pull and Remove take the deployment lock unless the caller brings one, then
 * PullHeld or RemoveHeld starts the server if needed and sends the request. Reply bytes run
 * through DownloadResponseCallback, which cuts them into JSON lines, to MovementWatch, which
 * passes progress on and moves a give-up time. OnProgress compares the clock with that time and
 * stops a stalled transfer. Cancel sets cancel_ and wakes Pause; the waits test that flag.
 */
#include "engine/model_download.h"

#include "engine/install_layout.h"
#include "engine/model_server_runner.h"
#include "engine/process_control.h"
#include "platform/files.h"
#include "runtime/log.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace {

// Stops the model server (and its tray program) and starts it again; the start gets up to 2 s to
// come up (the unpacked form: until it answers) unless cancelled.
template <typename Cancelled> bool RestartModelServerUnless(Cancelled cancelled) {
    StopModelServerProcesses();
    const int waitMs =
        IsOllamaUnpacked() ? kOwnServerStartWaitMs : ModelDownloadEx::kTrayStartWaitMs;
    return StartModelServerProcess(waitMs, cancelled);
}

std::int64_t SteadyMs() {
    // A steady clock, as a change of the system time must not end an attempt early or stretch it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The stages after the download: the server re-hashes the blobs, writes the manifest and (older
// servers) removes unused layers, with long silences in between.
bool IsCheckingStatus(std::wstring_view status) {
    // Only the beginning is compared, so text after the verb does not matter.
    return status.starts_with(L"verifying") || status.starts_with(L"writing") ||
           status.starts_with(L"removing");
}

// What the watch of one attempt reads, and where it writes when the attempt is to be given up.
struct WatchLimits {
    int stallLimitMs;
    double verifyBytesPerSecond;
    int verifyMarginMs;
    double catalogueBytes; // 0 when the catalogue does not say
};

// Holds references to fields of the ModelDownloadEx, which OnProgress and Attempt read, so a watch
// must not outlive that object.
struct WatchOutput {
    std::atomic<std::int64_t>& giveUpAtMs;
    std::atomic<int>& waitLimitMs;
    std::atomic<bool>& waitIsVerify;
};

// Passes progress lines on and moves the attempt's give-up time at every change of the byte
// counts or of the status text: the stall limit while downloading, a wait that fits the model's
// size while the server checks and writes it.
class MovementWatch : public ModelDownloadProgressEx, public PullStatusListener {
public:
    MovementWatch(ModelDownloadProgressEx* listener, const WatchLimits& limits,
                  const WatchOutput& output)
        : listener_(listener), limits_(limits), output_(output) {
        // Starts the wait at construction, so a server that never sends a line is given up as
        // well.
        Moved();
    }

    int OnModelProgress(const wchar_t* name, double completed, double total) override {
        // Any difference counts as movement, a fall too, for instance when the counts start over
        // for another part. The initial -1 makes even a first 0 of 0 count.
        if (completed != completed_ || total != total_) {
            completed_ = completed;
            total_ = total;
            Moved();
        }
        return listener_ ? listener_->OnModelProgress(name, completed, total) : 0;
    }
    int OnModelRetry(int attempt) override {
        return listener_ ? listener_->OnModelRetry(attempt) : 0;
    }

    void OnPullStatus(std::wstring_view status, std::wstring_view digest,
                      std::int64_t total) override {
        // Keyed by digest: repeated lines for one part overwrite its size and do not add to the
        // sum.
        if (!digest.empty() && total > 0)
            partBytes_[std::wstring(digest)] = total;
        // A repeated status is no movement by itself, so a server that sends the same line with
        // standing counts still runs into the limit.
        if (status == status_)
            return;
        status_ = status;
        // Must be set before Moved, which chooses the limit by it.
        checking_ = IsCheckingStatus(status);
        Moved();
    }

private:
    // The model's size: its parts as the server announced them, or the catalogue's figure when
    // that is larger (a resumed pull may not announce every part).
    double ModelBytes() const {
        // Parts of 4.0 GB and 0.7 GB give 4.7 GB. If a resumed pull announces only the 0.7 GB
        // part, a catalogue figure of 4.7 GB takes over.
        double bytes = 0;
        for (const auto& [digest, size] : partBytes_)
            bytes += static_cast<double>(size);
        return std::max(bytes, limits_.catalogueBytes);
    }

    void Moved() {
        const int limit =
            checking_ ? VerifyWaitLimitMs(ModelBytes(), limits_.stallLimitMs,
                                          limits_.verifyBytesPerSecond, limits_.verifyMarginMs)
                      : limits_.stallLimitMs;
        // The limit and its kind are kept beside the give-up time so that Attempt can report after
        // a stall which wait ran out.
        output_.waitLimitMs = limit;
        output_.waitIsVerify = checking_;
        output_.giveUpAtMs = SteadyMs() + limit;
    }

    ModelDownloadProgressEx* listener_;
    WatchLimits limits_;
    WatchOutput output_;
    double completed_ = -1;
    double total_ = -1;
    std::wstring status_;
    bool checking_ = false;
    std::map<std::wstring, std::int64_t> partBytes_;
};

} // namespace

// ---- DownloadResponseCallback

DownloadResponseCallback::DownloadResponseCallback(ModelDownloadProgressEx* listener,
                                                   std::wstring modelName,
                                                   PullStatusListener* statusListener)
    : listener_(listener), statusListener_(statusListener), modelName_(std::move(modelName)) {}

// Chunks may end anywhere in a line. After {"a":1}, a newline and {"b" the first object is handled
// at once and {"b" waits in pending_ until a later chunk brings :2} and a newline. A line is
// handled only once its newline has come.
void DownloadResponseCallback::OnData(const char* data, int size) {
    if (data == nullptr || size <= 0)
        return;
    std::string_view chunk(data, static_cast<std::size_t>(size));
    while (!chunk.empty()) {
        const std::size_t feed = chunk.find('\n');
        // Skips the rest of an over-long line; handling resumes behind its newline.
        if (discarding_) {
            if (feed == std::string_view::npos)
                return;
            discarding_ = false;
            chunk.remove_prefix(feed + 1);
            continue;
        }
        if (feed == std::string_view::npos) {
            // Limits what a reply without newlines can pile up in pending_. The swap gives the
            // memory back, which clear() need not do.
            if (pending_.size() + chunk.size() > kMaxLineBytes) {
                std::string().swap(pending_);
                discarding_ = true;
                return;
            }
            pending_.append(chunk);
            return;
        }
        const std::string_view rest = chunk.substr(0, feed);
        chunk.remove_prefix(feed + 1);
        // The newline of this over-long line is already consumed, so dropping the text is enough
        // and discarding_ stays false.
        if (pending_.size() + rest.size() > kMaxLineBytes) {
            std::string().swap(pending_);
            continue;
        }
        if (pending_.empty()) {
            HandleLine(rest); // the common case: the whole line sits in this chunk
        } else {
            pending_.append(rest);
            HandleLine(pending_);
            pending_.clear();
        }
    }
}

void DownloadResponseCallback::HandleLine(std::string_view line) {
    if (line.empty())
        return;
    cf::BkJson::Document document;
    // A line that is not a JSON object is skipped and does not end the pull.
    if (!document.Parse(cf::Utf8ToWide(line)) || document.GetKind() != cf::BkJson::kObject)
        return;
    // The status goes out before the counts, so the watch already knows the stage and the part's
    // size when the progress arrives.
    if (statusListener_) {
        const wchar_t* status = document.Find(L"status").GetString();
        if (status != nullptr) {
            const wchar_t* digest = document.Find(L"digest").GetString();
            const cf::BkJson::Handle size = document.Find(L"total");
            const cf::BkJson::Kind kind = size.GetKind();
            const bool counted = kind == cf::BkJson::kLong || kind == cf::BkJson::kLongLong;
            // -1 stands for a total that is missing or not an integer; the watch leaves it out of
            // its sum.
            statusListener_->OnPullStatus(status, digest ? digest : L"",
                                          counted ? size.GetInt64() : -1);
        }
    }
    const cf::BkJson::Handle completed = document.Find(L"completed");
    const cf::BkJson::Handle total = document.Find(L"total");
    if (completed.IsEmpty() || total.IsEmpty())
        return;
    // The listener's return value is not used here; a running pull is stopped through OnProgress.
    if (listener_)
        listener_->OnModelProgress(modelName_.c_str(), static_cast<double>(completed.GetInt64()),
                                   static_cast<double>(total.GetInt64()));
}

// ---- ModelDownloadEx

ModelDownloadEx::ModelDownloadEx() : catalogue_(LoadModelCatalogue()) {}

ModelDownloadEx::ModelDownloadEx(std::vector<ModelEntry> catalogue)
    : catalogue_(std::move(catalogue)) {}

bool ModelDownloadEx::Contains(const std::wstring& name) const {
    ModelEntry ignored;
    return Find(name, ignored);
}

// The first entry of that name wins if the catalogue holds duplicates. `entry` stays untouched
// when nothing is found.
bool ModelDownloadEx::Find(const std::wstring& name, ModelEntry& entry) const {
    if (name.empty())
        return false;
    for (const ModelEntry& candidate : catalogue_) {
        if (candidate.name == name) {
            entry = candidate;
            return true;
        }
    }
    return false;
}

bool ModelDownloadEx::IsPresent(const std::wstring& name) const {
    ModelEntry entry;
    if (!Find(name, entry) || entry.local.empty())
        return false;
    // Asks the disk each time, so a model that another program fetched or deleted is seen as well.
    return FileExists(platform::JoinPath(GetOllamaModelsDir(), entry.local));
}

bool ModelDownloadEx::Pull(const std::wstring& name, ModelDownloadProgressEx* listener) {
    {
        // Clears the reason of an earlier refusal, which would otherwise make IsBusy true after
        // this call too.
        std::lock_guard guard(busyLock_);
        busyReason_.clear();
    }
    if (!Contains(name) || !IsOllamaInstalled())
        return false;
    // Tested before the lock, so a model that is already there succeeds even while something else
    // holds the folder.
    if (IsPresent(name))
        return true;
    DeploymentLock lock;
    if (!lock.Acquire(GetInstallDir(), DeploymentLock::Use::Pull)) {
        std::lock_guard guard(busyLock_);
        // Only a refused lock fills the reason, which lets the caller tell a busy folder from a
        // failed pull.
        busyReason_ = lock.Reason();
        return false;
    }
    return PullHeld(name, listener);
}

// The lock parameter is not used; it makes the caller show that it has one. Whether it is really
// held is not checked.
bool ModelDownloadEx::Pull(const std::wstring& name, ModelDownloadProgressEx* listener,
                           const DeploymentLock& /*held*/) {
    {
        std::lock_guard guard(busyLock_);
        busyReason_.clear();
    }
    return PullHeld(name, listener);
}

bool ModelDownloadEx::Remove(const std::wstring& name) {
    {
        std::lock_guard guard(busyLock_);
        busyReason_.clear();
    }
    if (!Contains(name) || !IsOllamaInstalled())
        return false;
    if (!IsPresent(name))
        return true;
    DeploymentLock lock;
    if (!lock.Acquire(GetInstallDir(), DeploymentLock::Use::Pull)) {
        std::lock_guard guard(busyLock_);
        busyReason_ = lock.Reason();
        return false;
    }
    return RemoveHeld(name);
}

bool ModelDownloadEx::Remove(const std::wstring& name, const DeploymentLock& /*held*/) {
    {
        std::lock_guard guard(busyLock_);
        busyReason_.clear();
    }
    if (!Contains(name) || !IsOllamaInstalled())
        return false;
    if (!IsPresent(name))
        return true;
    return RemoveHeld(name);
}

bool ModelDownloadEx::RemoveHeld(const std::wstring& name) {
    {
        std::lock_guard guard(wakeLock_);
        // Clears a cancel left from an earlier operation, which would end this one at once.
        cancel_ = false;
    }
    // Every wait of a removal gives way to a cancel: the window that asked may be closing.
    const int startWaitMs = IsOllamaUnpacked() ? kOwnServerStartWaitMs : kTrayStartWaitMs;
    if (!IsModelServerProcessUp() &&
        !StartModelServerProcess(startWaitMs, [this] { return cancel_.load(); }))
        return false;
    // Needed even when the process was already up, as it may not accept connections yet. A timeout
    // is not tested: the request is then tried anyway.
    WaitForServer();
    if (cancel_)
        return false;
    // A removal shows no progress: only a cancel matters.
    net::CancelOnFlag watch(cancel_);
    const int result =
        net::DeleteModelRequest(BuildDeleteBody(name), kDeleteTimeoutSeconds, &watch);
    // The marker file decides, not the request's result, which only goes to the log. A reply that
    // breaks off after the server deleted the model still counts as success.
    const bool removed = !IsPresent(name);
    if (KLog::IsEnabled())
        KLogLine() << L"remove " << name << L": " << (removed ? L"done" : L"failed (")
                   << (removed ? L"" : std::to_wstring(result) + L")");
    return removed;
}

bool ModelDownloadEx::IsBusy() const {
    std::lock_guard guard(busyLock_);
    return !busyReason_.empty();
}

std::wstring ModelDownloadEx::BusyReason() const {
    std::lock_guard guard(busyLock_);
    return busyReason_;
}

bool ModelDownloadEx::PullHeld(const std::wstring& name, ModelDownloadProgressEx* listener) {
    // These tests repeat those in Pull because the overload with a held lock comes here directly,
    // and because another process may have finished the model before the lock was acquired.
    if (!Contains(name))
        return false;
    if (!IsOllamaInstalled())
        return false;
    if (IsPresent(name))
        return true;
    bool expected = true;
    // Lets one pull run at a time on this object; a second caller gets false at once. From here on
    // each return has to set idle_ back, or later pulls would be refused.
    if (!idle_.compare_exchange_strong(expected, false))
        return false;

    // The model lands in the model store; a disk without room for it fails the pull before the
    // server writes a byte.
    ModelEntry entry;
    Find(name, entry);
    const std::optional<double> size = ParseSizeText(entry.size);
    // Stays empty when the size text cannot be parsed; the pull then goes ahead without a space
    // check.
    std::optional<DiskShortage> shortage;
    if (size)
        shortage = CheckDiskSpace(GetOllamaModelsDir(), *size * kPullSpaceFactor);
    {
        std::lock_guard guard(shortageLock_);
        // Written also when there is no shortage, so SpaceShortage does not show one from an
        // earlier pull.
        shortage_ = shortage;
    }
    if (shortage) {
        idle_ = true;
        return false;
    }
    {
        std::lock_guard guard(wakeLock_);
        cancel_ = false;
    }
    attempts_ = 0;
    stalledAttempts_ = 0;
    givenUpAfterMs_ = 0;
    if (listener)
        listener->OnModelProgress(name.c_str(), 0, 0);

    bool ok = Attempt(name, listener, true);
    while (!ok && !cancel_) {
        // Counts failures. If kAttempts were 3, the server would be asked three times: retries 1
        // and 2 are announced, and the third failure ends the loop.
        const int attempt = ++attempts_;
        if (attempt >= kAttempts)
            break;
        // Only the first failure brings a restart. Later attempts rely on Attempt, which starts
        // the server if its process is gone.
        if (attempt == 1)
            RestartModelServerUnless([this] { return cancel_.load(); });
        if (listener)
            listener->OnModelRetry(attempt);
        ok = Attempt(name, listener, false);
    }

    if (!ok && !cancel_) {
        // The server may still be writing the model out after a broken reply.
        for (int look = 0; look < kPresencePolls && !cancel_; ++look) {
            ok = IsPresent(name);
            if (ok)
                break;
            Pause(kPresencePollIntervalMs);
        }
    }
    idle_ = true;
    return ok;
}

std::optional<DiskShortage> ModelDownloadEx::SpaceShortage() const {
    std::lock_guard guard(shortageLock_);
    return shortage_;
}

void ModelDownloadEx::Cancel() {
    {
        std::lock_guard guard(wakeLock_);
        // Set under the lock: otherwise Pause could test the flag, miss a notification sent just
        // before it sleeps, and wait its full time.
        cancel_ = true;
    }
    wake_.notify_all();
}

int ModelDownloadEx::OnProgress(double /*now*/, double /*total*/) {
    // Returning 1 asks for the transfer to end. The cancel is tested first, so it is not counted
    // as a stall.
    if (cancel_)
        return 1;
    // A pull that has not moved within its wait is given up as a failed attempt; the restart
    // before the next one keeps what the server fetched so far.
    if (SteadyMs() > giveUpAtMs_) {
        stalled_ = true;
        return 1;
    }
    return 0;
}

void ModelDownloadEx::SetStallLimitMs(int milliseconds) {
    // Takes effect with the next attempt, as Attempt copies the limits into its watch.
    stallLimitMs_ = milliseconds;
}

void ModelDownloadEx::SetVerifyPace(double bytesPerSecond, int marginMs) {
    verifyBytesPerSecond_ = bytesPerSecond;
    verifyMarginMs_ = marginMs;
}

int ModelDownloadEx::StalledAttempts() const {
    return stalledAttempts_;
}

int ModelDownloadEx::GivenUpAfterMs() const {
    return givenUpAfterMs_;
}

bool ModelDownloadEx::Attempt(const std::wstring& name, ModelDownloadProgressEx* listener,
                              bool first) {
    const int startWaitMs = IsOllamaUnpacked() ? kOwnServerStartWaitMs : kTrayStartWaitMs;
    if (!IsModelServerProcessUp() &&
        !StartModelServerProcess(startWaitMs, [this] { return cancel_.load(); }))
        return false;
    // A tray program started a moment ago (here or by the deployment) brings the server up a
    // little later; a request sent before would be refused and spend an attempt. Later attempts
    // follow failures that had their own waits.
    if (first)
        WaitForServer();
    if (cancel_)
        return false;

    // Cleared for each attempt, else a retry after a stall would be counted as stalled again.
    stalled_ = false;
    ModelEntry entry;
    Find(name, entry);
    const WatchLimits limits{stallLimitMs_, verifyBytesPerSecond_, verifyMarginMs_,
                             ParseSizeText(entry.size).value_or(0)};
    // Has to exist before the request: its constructor sets a fresh give-up time, while the one
    // left by a stalled attempt has already passed and would end this one at once. It serves the
    // callback as both progress and status listener, so it is declared first and destroyed last.
    MovementWatch watch(listener, limits, {giveUpAtMs_, waitLimitMs_, waitIsVerify_});
    DownloadResponseCallback callback(&watch, name, &watch);
    const std::string body = BuildPullBody(name);
    std::string unused; // every chunk goes to the callback
    const int result =
        net::PostPullRequest(body, net::ResponseSink{&unused, &callback}, this, &callback);
    if (stalled_) {
        ++stalledAttempts_;
        // Copied because the next attempt's watch overwrites waitLimitMs_.
        givenUpAfterMs_ = waitLimitMs_.load();
        if (KLog::IsEnabled())
            KLogLine() << L"pull of " << name
                       << (waitIsVerify_ ? L": the server's check of the model did not end within "
                                         : L": no progress for ")
                       << givenUpAfterMs_ / 1000 << L" s; the attempt is given up";
    }
    // Both are needed, as a transfer can end well without the model having arrived. For the
    // opposite case, a broken reply with the model still being written, PullHeld polls afterwards.
    return result == 0 && IsPresent(name);
}

bool ModelDownloadEx::WaitForServer() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReadyWaitMs);
    // The look comes before the deadline test, so there is at least one unless the operation is
    // already cancelled.
    while (!cancel_) {
        if (net::ModelServerAccepts(kServerReadyLookMs))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        Pause(kServerReadyLookMs);
    }
    return false;
}

bool ModelDownloadEx::Pause(int milliseconds) {
    std::unique_lock lock(wakeLock_);
    // True after the full time, false when cancelled. The predicate is tested before sleeping, so
    // an earlier cancel returns at once.
    return !wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return cancel_.load(); });
}

// ---- free functions

bool RestartModelServer() {
    return RestartModelServerUnless([] { return false; });
}

int VerifyWaitLimitMs(double modelBytes, int stallLimitMs, double bytesPerSecond, int marginMs) {
    // Written as !(x > 0) so that NaN ends up here too; x <= 0 would let it through to the cast
    // below.
    if (!(modelBytes > 0) || !(bytesPerSecond > 0))
        return std::max(stallLimitMs, marginMs);
    // For 4.7e9 bytes at 1e8 bytes per second and a margin of 60000 ms this is 47000 + 60000 =
    // 107000 ms. A stall limit of 90000 gives way to it, one of 120000 stays.
    const double wait = modelBytes / bytesPerSecond * 1000.0 + marginMs;
    const double longest = std::numeric_limits<int>::max();
    // Capped before the cast, as converting a double beyond the range of int is undefined.
    return std::max(stallLimitMs, static_cast<int>(std::min(std::ceil(wait), longest)));
}

namespace {

std::string JsonString(const std::wstring& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped = "\"";
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char, pass the test
    // for control characters and index kHex out of range. As it is, they are copied unchanged.
    for (const unsigned char c : cf::WideToUtf8(text)) {
        switch (c) {
        case '"':
            escaped += "\\\"";
            break;
        case '\\':
            escaped += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                escaped += "\\u00";
                escaped += kHex[c >> 4];
                escaped += kHex[c & 0xf];
            } else {
                escaped += static_cast<char>(c);
            }
        }
    }
    return escaped + "\"";
}

} // namespace

std::string BuildPullBody(const std::wstring& name) {
    return "{\"name\":" + JsonString(name) + ",\"stream\":true}";
}

std::string BuildDeleteBody(const std::wstring& name) {
    // Quoted once, as the same name goes under both keys.
    const std::string quoted = JsonString(name);
    return "{\"model\":" + quoted + ",\"name\":" + quoted + "}";
}
