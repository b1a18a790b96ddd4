/*
 * Lists the catalogue's models and downloads or removes them one after another on a background
 * thread. A click in a row is checked on the UI thread and becomes a job in PullWorker's queue;
 * the worker carries it out and posts back a row number. The handlers then ask whether the model
 * is present and set the row's views from that answer, so success, failure and cancellation share
 * one path. Row numbers double as indexes into the catalogue, which both sides copy from the same
 * entries, so its order must not change while the window lives. The worker's window handle must be
 * set before reports can arrive and cleared before the window goes.
 */
#include "windows/download_model_dlg.h"

#include "engine/disk_space.h"
#include "engine/install_layout.h"
#include "engine/model_fit.h"
#include "engine/speed_meter.h"
#include "platform/machine_facts.h"
#include "support/simple_thread.h"
#include "support/utf.h"
#include "support/worker_reaper.h"
#include "ui/controls/list_wnd.h"
#include "ui/resources/string_table.h"
#include "ui/views/bk_window.h"
#include "windows/model_row_template.h"
#include "windows/window_texts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// These two helpers treat a vector as a small set of rows waiting for a confirming click; dropping
// a row that is not in it changes nothing.
bool Contains(const std::vector<int>& rows, int row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

void Drop(std::vector<int>& rows, int row) {
    rows.erase(std::remove(rows.begin(), rows.end(), row), rows.end());
}

} // namespace

// The pull client, the queue and the meter, with the thread that works through the queue. It
// reaches the window only by posting to its handle, which is cleared when the window goes, so it
// may outlive the window while a cancelled transfer ends.
class DownloadModelDlg::PullWorker final : public ModelDownloadProgressEx,
                                           private cf::thread::ISimpleThreatCallback {
public:
    // The model is named and not numbered, since the pull client works by name; RowOf turns the
    // name back into a row for the reports.
    struct Job {
        std::wstring name;
        bool remove = false;
    };

    explicit PullWorker(std::vector<ModelEntry> catalogue)
        : pull_(std::move(catalogue)), models_(pull_.Entries()) {}
    PullWorker() : models_(pull_.Entries()) {}

    ~PullWorker() override {
        Stop();
        // A pull or removal clears the cancel as it starts; one that was just starting would
        // miss it, so repeat it until the thread has gone.
        while (!thread_.Wait(kCancelRepeatMs))
            pull_.Cancel();
    }

    const ModelDownloadEx& Models() const { return pull_; }
    SpeedMeter& Meter() { return meter_; }
    void SetWindow(platform::WindowHandle window) { window_ = window; }
    bool IsRunning() const { return thread_.IsRunning(); }
    bool Wait(std::uint32_t milliseconds) { return thread_.Wait(milliseconds); }

    // Adds the job before touching the thread, so a newly started worker finds it at once and a
    // waiting one is woken for it.
    void Queue(Job job) {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(job));
        }
        wake_.notify_all();
        if (!thread_.IsRunning()) {
            thread_.Wait(cf::thread::SimpleThread::kWaitForever); // it has ended: collects it
            // Cleared before the start, or Run would see the old stop and return without taking
            // the job.
            stop_ = false;
            thread_.Start(this, nullptr);
        }
    }

    void Stop() {
        {
            // Under the lock, so a worker about to wait cannot miss it.
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        // Comes after stop_ is set: if the cancel came first, the worker could leave its transfer
        // and begin the next job before seeing the stop.
        pull_.Cancel();
    }

    // Called during a pull on the worker thread. Once stopped it answers 1 instead of 0 and
    // neither updates the meter nor posts; a name outside the catalogue is ignored.
    int OnModelProgress(const wchar_t* name, double completed, double total) override {
        if (stop_)
            return 1;
        const int row = RowOf(name ? std::wstring(name) : std::wstring());
        if (row < 0)
            return 0;
        meter_.Update(completed, total);
        Post(WM_PULL_PROGRESS, row);
        return 0;
    }

    int OnModelRetry(int) override {
        // Starts the measurement over, so bytes of the earlier attempt do not distort the new
        // speed.
        meter_.Reset();
        return 0;
    }

private:
    static constexpr std::uint32_t kCancelRepeatMs = 100;

    // Takes jobs in the order they were queued until stop_ is set. An empty queue does not end the
    // thread; it sleeps until Queue or Stop wakes it.
    void Run(void*) override {
        while (!stop_) {
            Job job;
            {
                std::unique_lock lock(lock_);
                if (queue_.empty()) {
                    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                    // Goes back to the loop's test, so a wake-up by Stop ends the thread while one
                    // by Queue picks up the job on the next turn.
                    continue;
                }
                // The job is copied out and the lock released before the transfer, so the UI
                // thread can queue more without waiting for it.
                job = queue_.front();
                queue_.pop_front();
            }
            // Otherwise the first reading of this job would mix with the figures of the one
            // before.
            meter_.Reset();
            if (job.remove)
                pull_.Remove(job.name);
            else
                pull_.Pull(job.name, this);
            // Sent whether the job succeeded, failed or was cancelled. The message carries no
            // result; the window looks up whether the model is there.
            Post(job.remove ? WM_REMOVE_DONE : WM_PULL_DONE, RowOf(job.name));
        }
    }

    void Post(std::uint32_t message, int row) const {
        // Loaded once, so the test and the post use the same handle even if the UI thread clears
        // it in between.
        if (const platform::WindowHandle window = window_)
            platform::PostMessage(window, message, static_cast<platform::WParam>(row), 0);
    }

    // The catalogue never changes: no lock needed.
    int RowOf(const std::wstring& name) const {
        // With duplicate names the first row receives the reports. A name not found gives -1,
        // which NameOf on the other side turns into an empty name.
        for (std::size_t i = 0; i < models_.size(); ++i)
            if (models_[i].name == name)
                return static_cast<int>(i);
        return -1;
    }

    // Must stay declared before models_, whose initializer reads the entries from it.
    ModelDownloadEx pull_;
    const std::vector<ModelEntry> models_;
    std::deque<Job> queue_;
    std::mutex lock_;
    std::condition_variable wake_;
    // Atomic because the progress callback and the loop test read it without holding lock_.
    std::atomic<bool> stop_{false};
    std::atomic<platform::WindowHandle> window_{0};
    SpeedMeter meter_;
    // Last: ended before the rest goes.
    cf::thread::SimpleThread thread_;
};

DownloadModelDlg::DownloadModelDlg()
    : CBkDialogViewImplEx(kLayoutId), worker_(std::make_unique<PullWorker>()) {
    SetClassName(L"PelorinDownloadModel");
}

DownloadModelDlg::DownloadModelDlg(std::vector<ModelEntry> catalogue)
    : CBkDialogViewImplEx(kLayoutId), worker_(std::make_unique<PullWorker>(std::move(catalogue))) {
    SetClassName(L"PelorinDownloadModel");
}

DownloadModelDlg::~DownloadModelDlg() {
    // The handle goes first, so the worker stops addressing a window that is about to be
    // destroyed.
    worker_->SetWindow(0);
    worker_->Stop();
    DestroyWindow();
    // A worker still giving up its transfer ends on a thread of its own.
    if (worker_->IsRunning())
        cf::thread::WorkerReaper::Instance().Adopt(std::move(worker_));
}

// Tells whether the worker thread is alive, not whether bytes are moving: after the last job it
// waits on an empty queue and this stays true.
bool DownloadModelDlg::IsPulling() const {
    return worker_ && worker_->IsRunning();
}

// ---- rows
// -----------------------------------------------------------------------------------------

ui::CBkListWnd* DownloadModelDlg::List() const {
    return dynamic_cast<ui::CBkListWnd*>(GetViewById(kModelList));
}

// A missing list, row or child view gives null. The row helpers below rely on that and then do
// nothing or return an empty value.
ui::CBkWindow* DownloadModelDlg::RowView(int row, int viewId) const {
    ui::CBkListWnd* list = List();
    ui::CBkListItem* item = list ? list->GetItem(row) : nullptr;
    return item ? item->FindChildById(viewId) : nullptr;
}

int DownloadModelDlg::RowCount() const {
    const ui::CBkListWnd* list = List();
    return list ? list->GetItemCount() : 0;
}

std::wstring DownloadModelDlg::RowText(int row, int viewId) const {
    const ui::CBkWindow* view = RowView(row, viewId);
    return view ? view->GetInnerText() : std::wstring();
}

bool DownloadModelDlg::RowViewShown(int row, int viewId) const {
    const ui::CBkWindow* view = RowView(row, viewId);
    return view && (view->GetState() & ui::view_state::kHidden) == 0;
}

void DownloadModelDlg::SetRowText(int row, int viewId, const std::wstring& text) {
    if (ui::CBkWindow* view = RowView(row, viewId))
        view->SetInnerText(text);
}

void DownloadModelDlg::ShowRowView(int row, int viewId, bool show) {
    if (ui::CBkWindow* view = RowView(row, viewId))
        view->SetVisible(show);
}

// An empty result also serves as the sign for a row outside the catalogue, and the message
// handlers return on it.
std::wstring DownloadModelDlg::NameOf(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= models_.size())
        return {};
    return models_[static_cast<std::size_t>(row)].name;
}

void DownloadModelDlg::FillList() {
    ui::CBkListWnd* list = List();
    // Copied before the test for the list, so names can be looked up even when the layout has
    // none.
    models_ = worker_->Models().Entries();
    if (!list)
        return;
    // String references in the row template are resolved once here, since the same text serves for
    // each row.
    const std::string row = cf::WideToUtf8(
        ui::SubstituteStringRefs(cf::Utf8ToWide(kModelRowTemplate), ui::BkString::Instance()));
    for (std::size_t i = 0; i < models_.size(); ++i) {
        const ModelEntry& entry = models_[i];
        const int index = list->AppendItem(row);
        if (index < 0)
            continue;
        SetRowText(index, kRowDisplay, entry.display);
        SetRowText(index, kRowRequirements, ModelRequirementLine(entry));
        // The download button and the state text are opposites: a model already on the disk shows
        // the state, another one the button.
        const bool present = worker_->Models().IsPresent(entry.name);
        ShowRowView(index, kRowDownload, !present);
        ShowRowView(index, kRowState, present);
        ShowRowView(index, kRowBadge, !entry.tips.empty());
        if (!entry.tips.empty())
            SetRowText(index, kRowTips, entry.tips);
        ShowFit(index);
        ShowRemoveLink(index, present);
    }
    ShowFreeSpace();
}

void DownloadModelDlg::ShowFit(int row) {
    // The row must be checked here because it indexes models_ directly.
    if (row < 0 || static_cast<std::size_t>(row) >= models_.size())
        return;
    const FitLook look = ModelFitLook(
        FitOf(models_[static_cast<std::size_t>(row)], platform::CurrentMachineFacts()));
    if (ui::CBkWindow* view = RowView(row, kRowFit)) {
        view->SetAttribute("class", look.styleClass, false);
        view->SetInnerText(look.text);
    }
}

void DownloadModelDlg::ShowFreeSpace() {
    if (ui::CBkWindow* view = GetViewById(kFreeSpaceText)) {
        const std::optional<std::uint64_t> free = FreeSpaceAt(GetOllamaModelsDir());
        // An unknown amount blanks the text, so an outdated figure does not stay on screen.
        view->SetInnerText(free ? L"模型目录" + FreeSpaceText(*free) : std::wstring());
    }
}

// Also takes back a half-made removal: the row is forgotten as awaiting confirmation and its link
// reads as at the start, whether it is then shown or hidden.
void DownloadModelDlg::ShowRemoveLink(int row, bool show) {
    Drop(confirmingRemoval_, row);
    SetRowText(row, kRowRemoveText, L"删除");
    ShowRowView(row, kRowRemove, show);
}

// Handles the remove link and the download button, and ignores other children. A removal always
// needs two clicks; a download needs a second one just when the model does not suit the machine.
void DownloadModelDlg::OnRowButton(int row, int childId) {
    if (row < 0 || row >= RowCount())
        return;
    if (childId == kRowRemove) {
        // The first click asks; the second removes.
        if (!Contains(confirmingRemoval_, row)) {
            confirmingRemoval_.push_back(row);
            SetRowText(row, kRowRemoveText, L"确认删除");
            return;
        }
        Drop(confirmingRemoval_, row);
        const std::wstring name = NameOf(row);
        if (name.empty())
            return;
        worker_->Queue({name, true});
        // With the link hidden, the same removal cannot be queued twice while it waits.
        ShowRowView(row, kRowRemove, false);
        SetRowText(row, kRowStateText, L"正在删除");
        return;
    }
    if (childId != kRowDownload)
        return;
    if (static_cast<std::size_t>(row) >= models_.size())
        return;
    const ModelEntry entry = models_[static_cast<std::size_t>(row)];
    // A model the disk cannot hold is not queued: the row says so at once.
    if (const std::optional<double> size = ParseSizeText(entry.size)) {
        // The listed size is scaled by the space factor before the check, so a model that would
        // barely fit by its plain size can still be turned down. A size that cannot be parsed
        // skips the check.
        if (CheckDiskSpace(GetOllamaModelsDir(), *size * ModelDownloadEx::kPullSpaceFactor)) {
            if (ui::CBkWindow* view = RowView(row, kRowFit)) {
                view->SetAttribute("class", "text_fit_short", false);
                view->SetInnerText(L"磁盘空间不足");
            }
            ShowFreeSpace();
            return;
        }
    }
    // A model that does not suit the machine still downloads, once the person confirms.
    if (FitOf(entry, platform::CurrentMachineFacts()) == ModelFit::DoesNotFit &&
        !Contains(confirming_, row)) {
        // For row 3, the first click stores 3 and changes the label; the second finds it stored,
        // passes this branch, and has the label reset and the model queued. The disk check above
        // runs on both clicks.
        confirming_.push_back(row);
        SetRowText(row, kRowDownloadText, L"仍要下载");
        return;
    }
    Drop(confirming_, row);
    SetRowText(row, kRowDownloadText, L"下载");
    QueueRow(row);
}

// ---- queue and worker
// ------------------------------------------------------------------------------

void DownloadModelDlg::QueueRow(int row) {
    const std::wstring name = NameOf(row);
    if (name.empty())
        return;
    worker_->Queue({name, false});
    // The button stays hidden until OnPullDone finds the model absent, so a waiting model cannot
    // be queued again by a click.
    ShowRowView(row, kRowDownload, false);
    ShowRowView(row, kRowState, true);
    SetRowText(row, kRowStateText, L"等待下载");
}

int DownloadModelDlg::OnModelProgress(const wchar_t* name, double completed, double total) {
    // Without a worker the answer is 1, the same one a stopped worker gives.
    return worker_ ? worker_->OnModelProgress(name, completed, total) : 1;
}

int DownloadModelDlg::OnModelRetry(int attempt) {
    return worker_ ? worker_->OnModelRetry(attempt) : 0;
}

// ---- messages (UI thread) -----------------------------------------------------------------------

void DownloadModelDlg::OnPullProgress(int row) {
    const SpeedMeter::Reading reading = worker_->Meter().Read();
    const std::wstring name = NameOf(row);
    if (name.empty())
        return;
    // A progress message may be handled when the model is already complete; the row then shows the
    // final state instead of a percentage.
    if (worker_->Models().IsPresent(name)) {
        SetRowText(row, kRowStateText, L"已下载");
        SetRowText(row, kRowSpeed, L"");
        return;
    }
    // A total strictly between -1 and 1 counts as unknown and blanks the speed: 0 shows none,
    // 4000000000 shows it.
    const bool known = reading.total >= 1 || reading.total <= -1;
    SetRowText(row, kRowStateText, PullPercentText(reading.done, reading.total));
    SetRowText(row, kRowSpeed, known ? reading.speedText : std::wstring());
}

void DownloadModelDlg::OnPullDone(int row) {
    const std::wstring name = NameOf(row);
    if (name.empty())
        return;
    // The disk decides, not the message. After a failed or cancelled pull the download button
    // returns for another try.
    const bool present = worker_->Models().IsPresent(name);
    if (present) {
        SetRowText(row, kRowStateText, L"已下载");
    } else {
        ShowRowView(row, kRowDownload, true);
        ShowRowView(row, kRowState, false);
    }
    SetRowText(row, kRowSpeed, L"");
    ShowRemoveLink(row, present);
    ShowFreeSpace();
}

void DownloadModelDlg::OnRemoveDone(int row) {
    const std::wstring name = NameOf(row);
    if (name.empty())
        return;
    const bool present = worker_->Models().IsPresent(name);
    // Removed: the row offers the download again; still there: it stays as it was.
    ShowRowView(row, kRowDownload, !present);
    ShowRowView(row, kRowState, present);
    SetRowText(row, kRowStateText, present ? L"已下载" : L"");
    ShowRemoveLink(row, present);
    // The disk shortage warning is written into the same view, so this also puts the row's usual
    // verdict back.
    ShowFit(row);
    ShowFreeSpace();
}

void DownloadModelDlg::Close() {
    if (worker_->IsRunning()) {
        // Stopping before the wait matters: an idle worker sleeps on its queue and would otherwise
        // use up the whole wait.
        worker_->Stop();
        // A cancelled pull or removal gives up at its request's next progress report; one that
        // has not within this short wait ends after the window has gone.
        worker_->Wait(kCloseWaitMs);
    }
    EndDialog(1);
}

bool DownloadModelDlg::ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                                            platform::LParam lParam, platform::LResult& result) {
    result = 0;
    if (IsUserCloseRequest(message, wParam)) {
        Close();
        return true;
    }
    switch (message) {
    case ui::kWmInitDialog:
        // Set before the list is filled and thus before a click can queue a job, so the first
        // report already has a window to go to.
        worker_->SetWindow(Handle());
        FillList();
        return true;
    case WM_PULL_PROGRESS:
        // Going through the signed type first restores a negative row: -1 was widened to the
        // largest WParam when posted and comes back as -1.
        OnPullProgress(static_cast<int>(static_cast<platform::LParam>(wParam)));
        return true;
    case WM_PULL_DONE:
        OnPullDone(static_cast<int>(static_cast<platform::LParam>(wParam)));
        return true;
    case WM_REMOVE_DONE:
        OnRemoveDone(static_cast<int>(static_cast<platform::LParam>(wParam)));
        return true;
    case platform::WM_DESTROY:
        // The worker may run on after this, so its reports must stop here. False lets the usual
        // destroy handling go ahead.
        worker_->SetWindow(0);
        return false;
    case platform::WM_NOTIFY: {
        const auto* record = reinterpret_cast<const ui::BkNotifyRecord*>(lParam);
        if (!record)
            return true;
        if (record->code == ui::notify_code::kList) {
            const ui::ViewNotification& n = record->view;
            // Just clicks on a child view inside a row of the model list count; other list
            // notifications are swallowed by the return below.
            if (n.listId == kModelList && n.rowLevel && n.subCode == ui::list_code::kChildClick)
                OnRowButton(n.rowIndex, n.childId);
            return true;
        }
        if (record->code == ui::notify_code::kClick && record->itemId == kCloseButton) {
            Close();
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}
