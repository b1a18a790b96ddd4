#pragma once
// A per-user named event: one process announces something by signalling the event's name, and
// every process of the same user that watches the name wakes up. The program uses it to tell all
// running instances that a new switch file is in place.
//
// On Linux the event is a file (mode 0600) in the user's runtime folder. Watching creates the file
// when it is missing; signalling touches it, and watchers follow the folder with inotify. Other
// users cannot signal it. Once a watcher has seen a signal it stays signalled until Reset.

#include <chrono>
#include <string>

namespace platform {

// File that stands for the event; empty for a name that cannot be one. A namespace prefix such as
// "Global\" is dropped, since the event belongs to one user here.
std::wstring NamedEventPath(const std::wstring& name);

// Signals the event if it exists (a watcher created it at some time). False when it does not
// exist or cannot be signalled; signalling never creates the event.
bool SignalNamedEvent(const std::wstring& name);

class NamedEventWatcher {
public:
    enum class WaitResult {
        Signalled, // the named event was signalled (and has not been Reset since)
        Stopped,   // Stop was called
        TimedOut,  // only for a limited wait
        Failed,    // not open, or the watch was lost (the runtime folder went away)
    };

    static constexpr std::chrono::milliseconds kNoLimit{-1};

    NamedEventWatcher() = default;
    ~NamedEventWatcher() { Close(); }
    NamedEventWatcher(const NamedEventWatcher&) = delete;
    NamedEventWatcher& operator=(const NamedEventWatcher&) = delete;

    // Opens the event, creating it when it does not exist yet, and starts watching it; the watcher
    // starts non-signalled and not stopped. False when the event cannot be made or watched.
    bool Open(const std::wstring& name);
    bool IsOpen() const { return inotify_ >= 0; }
    // Releases the event; call it only when no other thread uses the watcher any more.
    void Close();

    // Waits for a signal or Stop. When both are pending the signal comes first.
    WaitResult Wait(std::chrono::milliseconds limit = kNoLimit);
    // Forgets every signal seen so far.
    void Reset();
    // Ends the current or next Wait with Stopped, and every Wait after it. Any thread may call it
    // while the watcher is open.
    void Stop();

private:
    // Reads the queued notifications without blocking; notes a signal of our file.
    void Drain();

    int inotify_ = -1;
    int stop_ = -1; // eventfd; readable once Stop was called
    std::string fileName_;
    bool signalled_ = false;
    bool lost_ = false;
};

} // namespace platform
