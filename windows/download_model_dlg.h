#pragma once
// The model download window: every catalogue model with its hardware needs and how well it suits
// this machine, and a download button per row that queues the model for its own pull client; a
// downloaded model can be removed again. A model that does not suit the machine, or a removal,
// takes a second click to confirm; a model the disk cannot hold is not queued. Pulls and
// removals run one at a time, in click order, on one worker thread; the worker touches no view
// and posts row indexes only. The worker and everything it uses live apart from the window: a
// close stops it and waits only briefly, and a worker still giving up its transfer then is
// handed over to finish on its own, so closing never holds the UI thread.

#include "engine/model_download.h"
#include "ui/host/dialog_host.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui {
class CBkListWnd;
class CBkWindow;
} // namespace ui

class DownloadModelDlg : public ui::CBkDialogViewImplEx, public ModelDownloadProgressEx {
public:
    static constexpr int kLayoutId = 108;

    static constexpr std::uint32_t WM_PULL_PROGRESS = 0x5F5;
    static constexpr std::uint32_t WM_PULL_DONE = 0x5F6;
    static constexpr std::uint32_t WM_REMOVE_DONE = 0x5F7;

    enum ViewId : int {
        kCloseButton = 102,
        kModelList = 1000,
        kRowDisplay = 1001,
        kRowRequirements = 1002,
        kRowDownload = 1003,
        kRowState = 1004,
        kRowStateText = 1005,
        kRowSpeed = 1006,
        kRowBadge = 1007,
        kRowTips = 1008,
        kRowFit = 1009,
        kRowDownloadText = 1013,
        kRowRemove = 1014,
        kRowRemoveText = 1015,
        kFreeSpaceText = 1100,
    };

    // How long Close waits on the UI thread for a pull or removal under way to give up.
    static constexpr std::uint32_t kCloseWaitMs = 300;

    // The catalogue of the program's data folder.
    DownloadModelDlg();
    explicit DownloadModelDlg(std::vector<ModelEntry> catalogue);
    // Stops the worker; one still ending is left to finish off the UI thread.
    ~DownloadModelDlg() override;

    // The rows' state text and speed (tests and diagnostics).
    std::wstring RowText(int row, int viewId) const;
    bool RowViewShown(int row, int viewId) const;
    int RowCount() const;
    bool IsPulling() const;

    // Queues the model of row `row` (what a click on its download button does, once confirmed).
    void QueueRow(int row);
    // A click on a row's button (download or remove), as the list reports it.
    void OnRowButton(int row, int childId);
    // Stops a pull or removal under way (waiting up to kCloseWaitMs) and ends the modal run.
    void Close();

    // ModelDownloadProgressEx (pull worker): the worker's own listener, which outlives the
    // window while it ends.
    int OnModelProgress(const wchar_t* name, double completed, double total) override;
    int OnModelRetry(int attempt) override;

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                              platform::LParam lParam, platform::LResult& result) override;

private:
    class PullWorker;

    void FillList();
    void OnPullProgress(int row);
    void OnPullDone(int row);
    void OnRemoveDone(int row);
    void ShowFit(int row);
    void ShowFreeSpace();
    // Every row's remove link follows whether its model is there and nothing of it is queued.
    void ShowRemoveLink(int row, bool show);
    ui::CBkListWnd* List() const;
    ui::CBkWindow* RowView(int row, int viewId) const;
    void SetRowText(int row, int viewId, const std::wstring& text);
    void ShowRowView(int row, int viewId, bool show);
    std::wstring NameOf(int row) const;

    std::vector<ModelEntry> models_; // the list's rows, in catalogue order (UI thread)
    // Rows whose first click asked for a confirmation (download of a model that does not suit
    // the machine, or a removal); the next click on the same button goes ahead.
    std::vector<int> confirming_;
    std::vector<int> confirmingRemoval_;
    std::unique_ptr<PullWorker> worker_;
};
