#pragma once
// The model download window: every catalogue model with its hardware needs, and a download button
// per row that queues the model for its own pull client. Pulls run one at a time, in click order,
// on one worker thread; the worker touches no view and posts row indexes only.

#include "engine/model_download.h"
#include "engine/speed_meter.h"
#include "support/simple_thread.h"
#include "ui/host/dialog_host.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ui {
class CBkListWnd;
class CBkWindow;
} // namespace ui

class DownloadModelDlg : public ui::CBkDialogViewImplEx,
                         public ModelDownloadProgressEx,
                         private cf::thread::ISimpleThreatCallback {
public:
    static constexpr int kLayoutId = 108;

    static constexpr std::uint32_t WM_PULL_PROGRESS = 0x5F5;
    static constexpr std::uint32_t WM_PULL_DONE = 0x5F6;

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
    };

    // How long Close waits for a pull under way to give up.
    static constexpr std::uint32_t kCloseWaitMs = 1000;

    // The catalogue of the program's data folder.
    DownloadModelDlg();
    explicit DownloadModelDlg(std::vector<ModelEntry> catalogue);
    // Stops and joins the worker.
    ~DownloadModelDlg() override;

    // The rows' state text and speed (tests and diagnostics).
    std::wstring RowText(int row, int viewId) const;
    bool RowViewShown(int row, int viewId) const;
    int RowCount() const;
    bool IsPulling() const { return worker_.IsRunning(); }

    // Queues the model of row `row` (what a click on its download button does).
    void QueueRow(int row);
    // Stops a pull under way (waiting up to kCloseWaitMs) and ends the modal run.
    void Close();

    // ModelDownloadProgressEx (pull worker)
    int OnModelProgress(const wchar_t* name, double completed, double total) override;
    int OnModelRetry(int attempt) override;

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                              platform::LParam lParam, platform::LResult& result) override;

private:
    void Run(void* parameter) override;
    void FillList();
    void StopWorker();
    void OnPullProgress(int row);
    void OnPullDone(int row);
    ui::CBkListWnd* List() const;
    ui::CBkWindow* RowView(int row, int viewId) const;
    void SetRowText(int row, int viewId, const std::wstring& text);
    void ShowRowView(int row, int viewId, bool show);
    int RowOf(const std::wstring& name) const; // under lock_
    std::wstring NameOf(int row) const;        // under lock_

    ModelDownloadEx pull_;
    std::vector<ModelEntry> models_;
    std::deque<std::wstring> queue_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::atomic<platform::WindowHandle> handle_{0};
    SpeedMeter meter_;
    // Last: joined before the rest goes.
    cf::thread::SimpleThread worker_;
};
