#pragma once
// One running instance per user: an instance lock held for the life of the process, and a private
// channel through which a second start hands its command line to the first instance.
//
// The lock is an advisory file lock on <runtime folder>/<name>.lock. The channel is a Unix domain
// socket <runtime folder>/<class name>.sock, mode 0600, that only accepts peers of our own user;
// the text travels as a 4-byte little-endian length and UTF-8 bytes, and the first instance answers
// with one byte.

#include "platform/message_queue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Holds the instance lock while it lives (a process keeps it until it ends). The lock is not
// inherited by child processes.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // 0 when this process now holds the lock named `name`; otherwise non-zero: EWOULDBLOCK when
    // another process holds it, the error number of a failure (EINVAL for a name that is not a
    // plain file name). Calling it again while held answers 0.
    int Acquire(const std::wstring& name);
#ifdef _WIN32
    bool Held() const { return handle_ != nullptr; }
#else
    bool Held() const { return fd_ >= 0; }
#endif
    void Release();

private:
#ifdef _WIN32
    void* handle_ = nullptr; // the named mutex
#else
    int fd_ = -1;
#endif
};

// Path of the lock file / socket for a name, in RuntimeDir(). Empty for a name that is not a
// plain file name (empty, ".", "..", or containing '/' or a NUL).
std::wstring InstanceLockPath(const std::wstring& name);
std::wstring InstanceSocketPath(const std::wstring& className);

constexpr std::size_t kMaxForwardedBytes = 64 * 1024;

struct ForwardLimits {
    int connectAttempts = 30;
    int connectIntervalMs = 100;
    int replyTimeoutMs = 5000;
    std::size_t maxBytes = kMaxForwardedBytes;
};

enum class ForwardStatus {
    Answered,   // the first instance took the text; `answer` is its byte
    NoInstance, // nobody listened within the connect attempts
    NoAnswer,   // connected, but no answer came within the reply time (or the peer hung up)
    Refused,    // the listening socket belongs to another user
    TooLong,    // the text exceeds maxBytes as UTF-8
};

struct ForwardResult {
    ForwardStatus status = ForwardStatus::NoInstance;
    std::uint8_t answer = 0;
};

// Second instance: finds the first instance's socket (up to connectAttempts tries, sleeping
// connectIntervalMs after each miss), sends the text and waits up to replyTimeoutMs for the answer.
ForwardResult SendToFirstInstance(const std::wstring& className, const std::wstring& text,
                                  const ForwardLimits& limits = {});

// First instance: serves the socket on the calling thread's message loop. Each text is handed to
// the handler on that thread; the handler's byte is the answer. Connections from other users,
// texts over the size limit and peers that stall for more than 5 s are dropped without an answer.
class InstanceListener {
public:
    using Handler = std::function<std::uint8_t(const std::wstring& text)>;

    InstanceListener();
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Binds the socket for `className`, replacing a stale socket file left by an instance that
    // ended without cleaning up (call it only while holding the instance lock). False when the
    // socket cannot be made or a file that is not a socket sits on its path.
    bool Start(const std::wstring& className, Handler handler,
               std::size_t maxBytes = kMaxForwardedBytes);
    // Delivers each text as WM_COPYDATA to `window` (wParam 256; CopyData data 1, the wide text
    // with its terminating zero); the answer is the low byte of the window's result.
    bool StartForWindow(const std::wstring& className, WindowHandle window);
    // Closes the socket and removes its file. Pending connections are dropped.
    void Stop();
    bool Running() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace platform
