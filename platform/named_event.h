#pragma once
// A per-user named event: one process announces something by signalling the event's name, and
// every process of the same user that watches the name wakes up. The program uses it to tell all
// running instances that a new switch file is in place.
//
// On Linux the event is a file (mode 0600) in the user's runtime folder. Watching creates the file
// when it is missing; signalling touches it, and watchers follow the folder with inotify. Other
// users cannot signal it. Once a watcher has seen a signal it stays signalled until Reset.
//
// On Windows the event is a kernel event object of that name in the session's "Local\" namespace
// (a "Global\" or "Local\" prefix is replaced), manual-reset, open to every process of the
// session whatever its integrity level. A signal sets it and wakes every watcher waiting at that
// moment; a watcher's Reset also resets the shared object, so a watcher that was not waiting then
// misses a signal another one has already reset, and a watcher opened while a signal is pending
// sees it at once. The object lives while a watcher holds it.

#include <chrono>
#include <string>

namespace platform {

// File that stands for the event (on Windows: the object's name, "Local\<name>"); empty for a
// name that cannot be one. A namespace prefix such as "Global\" is dropped, since the event
// belongs to one user here.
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
        Failed,    // not open, or the watch was lost (the runtime folder went away; Linux only)
    };

    static constexpr std::chrono::milliseconds kNoLimit{-1};

    NamedEventWatcher() = default;
    ~NamedEventWatcher() { Close(); }
    NamedEventWatcher(const NamedEventWatcher&) = delete;
    NamedEventWatcher& operator=(const NamedEventWatcher&) = delete;

    // Opens the event, creating it when it does not exist yet, and starts watching it; the watcher
    // starts non-signalled and not stopped. False when the event cannot be made or watched.
    bool Open(const std::wstring& name);
#ifdef _WIN32
    bool IsOpen() const { return event_ != nullptr; }
#else
    bool IsOpen() const { return inotify_ >= 0; }
#endif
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
#ifdef _WIN32
    void* event_ = nullptr; // HANDLE of the named event
    void* stop_ = nullptr;  // HANDLE of our own manual-reset event, set once Stop was called
#else
    // Reads the queued notifications without blocking; notes a signal of our file.
    void Drain();

    int inotify_ = -1;
    int stop_ = -1; // eventfd; readable once Stop was called
    std::string fileName_;
#endif
    bool signalled_ = false;
    bool lost_ = false;
};

} // namespace platform
