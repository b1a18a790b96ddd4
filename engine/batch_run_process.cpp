#include "engine/batch_run_process.h"

#include <optional>

#include "engine/install_layout.h"
#include "engine/process_control.h"
#include "platform/clock.h"

std::vector<std::wstring> FormatInstallArguments(const std::wstring& templ,
                                                 const std::wstring& folder) {
    std::vector<std::wstring> arguments = SplitArguments(templ);
    bool substituted = false;
    for (std::wstring& argument : arguments) {
        std::wstring formatted;
        for (std::size_t i = 0; i < argument.size(); ++i) {
            const wchar_t next = i + 1 < argument.size() ? argument[i + 1] : L'\0';
            if (argument[i] == L'%' && next == L'%') {
                formatted += L'%';
                ++i;
            } else if (argument[i] == L'%' && next == L's' && !substituted) {
                formatted += folder;
                substituted = true;
                ++i;
            } else {
                formatted += argument[i];
            }
        }
        argument = std::move(formatted);
    }
    return arguments;
}

bool TakesRestOfCommandLine(const std::vector<std::wstring>& arguments) {
    return !arguments.empty() && arguments.back().starts_with(L"/D=");
}

BatchRunProcess::~BatchRunProcess() {
    StopTicker();
}

void BatchRunProcess::AddItem(const std::wstring& program, const std::wstring& arguments) {
    std::lock_guard guard(itemsLock_);
    if (!idle_)
        return;
    items_.push_back(BatchRunItem{program, arguments, SplitArguments(arguments)});
}

void BatchRunProcess::AddItem(const std::wstring& program, std::vector<std::wstring> arguments) {
    std::lock_guard guard(itemsLock_);
    if (!idle_)
        return;
    std::wstring text;
    for (const std::wstring& argument : arguments)
        text += (text.empty() ? L"" : L" ") + argument;
    items_.push_back(BatchRunItem{program, std::move(text), std::move(arguments)});
}

bool BatchRunProcess::Run(std::uint32_t estimateMs, BatchRunProcessCallback* listener) {
    std::vector<BatchRunItem> items;
    {
        std::lock_guard guard(itemsLock_);
        if (!idle_)
            return false;
        if (items_.empty())
            return true;
        items = items_;
        listener_ = listener;
        done_ = false;
        idle_ = false;
        estimateMs_ = estimateMs;
    }
    wake_.Create();
    {
        std::lock_guard guard(tickerLock_);
        ticker_.Start(this, this);
    }

    bool result = false;
    for (const BatchRunItem& item : items) {
        if (!FileExists(item.program))
            break;
        std::optional<platform::Process> process;
        {
            // Checked and started under the lock: a KillAll either comes first and the program
            // is not started, or comes after and finds it as the current one.
            std::lock_guard guard(itemsLock_);
            if (!done_) {
                std::vector<std::wstring> argv{item.program};
                argv.insert(argv.end(), item.argumentList.begin(), item.argumentList.end());
                platform::StartOptions options;
                options.lastArgumentAsIs = TakesRestOfCommandLine(item.argumentList);
                process = platform::StartProcessWith(argv, options);
                if (process)
                    current_ = &*process;
            }
        }
        result = process.has_value();
        if (process) {
            process->WaitEnded(-1); // no limit: an installer may well outlast the estimate
            {
                std::lock_guard guard(itemsLock_);
                current_ = nullptr;
            }
            process->Wait(-1); // reaped only once KillAll can no longer reach for it
        }
        if (done_ || !result) {
            result = false;
            break;
        }
    }

    StopTicker();
    Reset();
    return result;
}

void BatchRunProcess::StopTicker() {
    done_ = true;
    wake_.Set();
    if (tickerThread_.load() == std::this_thread::get_id())
        return; // called from a tick: the ticker ends by itself when the tick returns
    std::lock_guard guard(tickerLock_);
    // The ticker wakes at once and sees the flag; a listener still busy in its tick is waited
    // for, since a thread cannot be cut off safely.
    if (!ticker_.Wait(kTickerStopWaitMs))
        ticker_.Kill();
}

void BatchRunProcess::KillAll() {
    std::lock_guard guard(itemsLock_);
    if (!idle_) {
        done_ = true;
        wake_.Set();
    }
    if (current_ != nullptr)
        current_->KillTree();
    for (const BatchRunItem& item : items_) {
        if (IsProcessRunning(item.program))
            KillProcessByPath(item.program);
    }
}

void BatchRunProcess::Reset() {
    std::lock_guard guard(itemsLock_);
    items_.clear();
    listener_ = nullptr;
    estimateMs_ = 0;
    done_ = false;
    idle_ = true;
    wake_.Close();
}

void BatchRunProcess::Run(void* /*parameter*/) {
    tickerThread_ = std::this_thread::get_id();
    const auto start = static_cast<std::uint32_t>(platform::TickCountMs());
    BatchRunProcessCallback* listener = listener_;
    if (listener)
        listener->OnRunTick(0, 0);
    while (!done_) {
        // 32-bit tick arithmetic, as the counter it stands for: safe across a wrap-around.
        const std::uint32_t elapsed = static_cast<std::uint32_t>(platform::TickCountMs()) - start;
        const std::uint32_t estimate = estimateMs_;
        if (elapsed >= estimate)
            break;
        if (listener &&
            listener->OnRunTick(static_cast<int>(elapsed), static_cast<int>(estimate)) != 0)
            break;
        wake_.Wait(kTickIntervalMs);
    }
    tickerThread_ = std::thread::id();
}
