#pragma once
// Runs the outside installers silently, one after another, on the caller's thread. The installers
// report no progress, so a ticker thread calls the listener about every 100 ms with the time
// elapsed against a fixed estimate; it stops at the estimate, while the run itself waits for the
// installer however long it takes.
//
// Another thread may stop a run: StopTicker ends the ticker at once and marks the run as stopped;
// KillAll also ends the program being run with everything it started (a script installer runs as
// its interpreter, so its path alone would not find it) and the listed programs that are running,
// so a blocked Run returns (false).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/kevent.h"
#include "platform/process.h"
#include "support/simple_thread.h"

struct BatchRunItem {
    std::wstring program;                   // full path of the program to run
    std::wstring arguments;                 // argument text, as given
    std::vector<std::wstring> argumentList; // the arguments the program receives
};

// True when an installer reads its last argument as the rest of its command line: an NSIS setup
// takes everything after " /D=" as the folder, so that switch must come last and unquoted.
bool TakesRestOfCommandLine(const std::vector<std::wstring>& arguments);

class BatchRunProcessCallback {
public:
    // Elapsed and estimated milliseconds of the run; a non-zero result ends the ticks (not the
    // run). Called on the ticker thread; must not block.
    virtual std::int32_t OnRunTick(int elapsedMs, int estimateMs) = 0;

protected:
    ~BatchRunProcessCallback() = default;
};

// Formats an install argument template with the install folder. The template is split into
// arguments first and the folder then replaces the "%s" inside its argument ("%%" stands for a
// percent sign), so the folder always stays one argument whatever characters it holds:
// `/S /D="%s"` with "/a b" gives {"/S", "/D=/a b"}.
std::vector<std::wstring> FormatInstallArguments(const std::wstring& templ,
                                                 const std::wstring& folder);

class BatchRunProcess : private cf::thread::ISimpleThreatCallback {
public:
    static constexpr std::uint32_t kTickIntervalMs = 100;
    static constexpr std::uint32_t kTickerStopWaitMs = 1000;

    BatchRunProcess() = default;
    ~BatchRunProcess() override;
    BatchRunProcess(const BatchRunProcess&) = delete;
    BatchRunProcess& operator=(const BatchRunProcess&) = delete;

    // Queues a program for the next run; ignored while a run is under way. The argument text is
    // split with the command-line rules.
    void AddItem(const std::wstring& program, const std::wstring& arguments);
    // The same with arguments that are already split (see FormatInstallArguments).
    void AddItem(const std::wstring& program, std::vector<std::wstring> arguments);

    // Runs the queued programs in order, each to its end. True when every program started and the
    // run was not stopped; true at once for an empty list; false when a run is already under way.
    // A program file that does not exist ends the run with the result of the one before it.
    bool Run(std::uint32_t estimateMs, BatchRunProcessCallback* listener);

    // Marks the run as stopped and ends the ticker thread (from a tick, it only marks).
    void StopTicker();
    // Stops the run and ends the program being run with all its descendants, and every running
    // process of the listed programs.
    void KillAll();

    bool IsIdle() const { return idle_; }

private:
    void Run(void* parameter) override; // ticker body
    void Reset();

    std::mutex itemsLock_; // items_, current_, and the start of each program against KillAll
    std::vector<BatchRunItem> items_;
    // The program being run. It stays unreaped while set, so its pid, group and session cannot
    // pass to another process before KillAll is done with them.
    platform::Process* current_ = nullptr;

    std::mutex tickerLock_; // ticker_ is started and joined from two threads
    cf::thread::SimpleThread ticker_;

    std::atomic<std::thread::id> tickerThread_; // set while the ticker body runs
    std::atomic<BatchRunProcessCallback*> listener_{nullptr};
    std::atomic<bool> idle_{true};
    std::atomic<bool> done_{false};
    std::atomic<std::uint32_t> estimateMs_{0};
    KEvent wake_;
};
