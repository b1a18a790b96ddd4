/*
 * Holds a per-name lock for one running instance and passes a later instance's text to the first.
 * The lock is a flock on a file; the text travels over a Unix socket as a four-byte length and
 * UTF-8 bytes, and one byte comes back as the answer. The sender blocks, bounded by attempts and a
 * deadline. The listener runs from GLib sources on the starting thread's main context: accept,
 * collect, call the handler, answer, close. Those callbacks hold raw pointers, so sources are
 * destroyed before the objects they point to.
 */
#include "platform/single_instance.h"

#include "platform/folders.h"
#include "platform/linux/main_context.h"
#include "platform/linux/posix_util.h"
#include "support/utf.h"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr int kListenBacklog = 8;
constexpr std::size_t kMaxConnections = 8;
// Counted from the accept and not restarted by arriving bytes, so it limits the whole message, not
// each pause.
constexpr unsigned kStalledPeerMs = 5000;
constexpr std::size_t kHeaderBytes = 4;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    // Gives up ownership: the destructor then sees -1 and leaves the descriptor open for its new
    // owner.
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// The path must leave room for a terminating zero, which the memset has already put there. With
// the 108 bytes Linux gives sun_path, 107 is the longest path that fits.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// The kernel supplies these credentials, so the peer cannot choose them. Used from both ends: the
// sender checks the listener, and the listener checks each sender. A failed query counts as
// another user.
bool PeerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials)) {
        return false;
    }
    return credentials.uid == geteuid();
}

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.4 ms left gives 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on a descriptor until the deadline. True when they came.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd item{fd, events, 0};
        // The time left is worked out anew on each turn, so repeated signals cannot stretch the
        // wait past the deadline. With the deadline already past, this still checks once without
        // waiting.
        int ready = poll(&item, 1, RemainingMs(deadline));
        if (ready > 0) {
            // poll reports errors and hang-ups even when not asked for; if they come alone, the
            // answer is false.
            return (item.revents & events) != 0;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Destroying detaches the source from its context so its callback no longer runs; the unref drops
// our own reference. The pointer is cleared through the reference, so a second call, as when
// Answer is followed by the Connection destructor, does nothing.
void DestroySource(GSource*& source) {
    if (source != nullptr) {
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }
}

} // namespace

// ---- instance lock ----------------------------------------------------------------------------

std::wstring InstanceLockPath(const std::wstring& name) {
    return posix::RuntimeFilePath(name, L".lock");
}

std::wstring InstanceSocketPath(const std::wstring& className) {
    return posix::RuntimeFilePath(className, L".sock");
}

InstanceLock::~InstanceLock() {
    Release();
}

// Returns 0 or an errno value without waiting for the lock; EWOULDBLOCK means that someone else
// holds it. An object that already has a lock keeps it and reports 0, whatever name is passed.
int InstanceLock::Acquire(const std::wstring& name) {
    if (fd_ >= 0) {
        return 0;
    }
    const std::wstring path = InstanceLockPath(name);
    if (path.empty()) {
        // Not a plain file name, or no runtime folder to put it in.
        return RuntimeDir().empty() ? ENOENT : EINVAL;
    }
    // Close-on-exec: an installer we start must not keep the lock alive after we end.
    Fd fd(open(cf::WideToUtf8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() < 0) {
        return errno != 0 ? errno : EIO;
    }
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EWOULDBLOCK ? EWOULDBLOCK : (errno != 0 ? errno : EIO);
    }
    // Without the release the local Fd would close the descriptor on return, and the lock would go
    // with it.
    fd_ = fd.Release();
    return 0;
}

// The lock file stays on disk. Were it deleted, one process could lock the old file while another
// locks a new one of the same name, and both would count as first.
void InstanceLock::Release() {
    if (fd_ >= 0) {
        close(fd_); // closing the only descriptor drops the lock
        fd_ = -1;
    }
}

// ---- second instance --------------------------------------------------------------------------

ForwardResult SendToFirstInstance(const std::wstring& className, const std::wstring& text,
                                  const ForwardLimits& limits) {
    const std::string payload = cf::WideToUtf8(text);
    // The second test keeps the size within the 32-bit header even if the caller's limit is
    // larger.
    if (payload.size() > limits.maxBytes || payload.size() > 0xFFFFFFFFu) {
        return {ForwardStatus::TooLong, 0};
    }
    sockaddr_un address{};
    if (!FillAddress(cf::WideToUtf8(InstanceSocketPath(className)), address)) {
        return {ForwardStatus::NoInstance, 0};
    }

    Fd fd;
    // Retrying gives an instance that is still starting time to listen. Each attempt uses a fresh
    // socket, and the pause follows every failed attempt, the last one included.
    for (int attempt = 0; attempt < limits.connectAttempts; ++attempt) {
        Fd candidate(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (candidate.Get() >= 0 &&
            connect(candidate.Get(), reinterpret_cast<const sockaddr*>(&address),
                    sizeof(address)) == 0) {
            fd.Reset(candidate.Release());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(limits.connectIntervalMs));
    }
    if (fd.Get() < 0) {
        return {ForwardStatus::NoInstance, 0};
    }
    // Checked before any of the text is sent, so it does not reach a socket served by another
    // user.
    if (!PeerIsSameUser(fd.Get())) {
        return {ForwardStatus::Refused, 0};
    }

    std::string message;
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Lowest byte first, whatever the machine's byte order: a payload of 300 bytes (0x012C) is
    // announced as 2C 01 00 00. Read puts it together the same way.
    for (int shift = 0; shift < 32; shift += 8) {
        message.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    message += payload;

    // One deadline covers both the sending and the wait for the answer, so the time the handler
    // takes counts against it too.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.replyTimeoutMs);
    std::size_t sent = 0;
    while (sent < message.size()) {
        // A send may take only part of the message, hence the offset. MSG_NOSIGNAL makes a closed
        // peer an ordinary error here instead of a SIGPIPE that could end the program.
        ssize_t n = send(fd.Get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            WaitFor(fd.Get(), POLLOUT, deadline)) {
            continue;
        }
        return {ForwardStatus::NoAnswer, 0};
    }
    // A listener that drops the connection, because the text is too long for it or it has too many
    // peers, sends no byte: recv then gives 0 or an error and the result is NoAnswer.
    while (WaitFor(fd.Get(), POLLIN, deadline)) {
        std::uint8_t answer = 0;
        ssize_t n = recv(fd.Get(), &answer, 1, 0);
        if (n == 1) {
            return {ForwardStatus::Answered, answer};
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        break; // hung up without an answer
    }
    return {ForwardStatus::NoAnswer, 0};
}

// ---- first instance ---------------------------------------------------------------------------

struct InstanceListener::State {
    // One accepted peer and the bytes received from it so far, header included. The owner pointer
    // is borrowed; the State's map owns the connection.
    struct Connection {
        State* owner = nullptr;
        int fd = -1;
        std::string bytes;
        GSource* io = nullptr;
        GSource* timeout = nullptr;

        // The sources go before the descriptor is closed, so the main context does not go on
        // polling a number that may since belong to another file.
        ~Connection() {
            DestroySource(io);
            DestroySource(timeout);
            if (fd >= 0) {
                close(fd);
            }
        }
    };

    // Connections and the accept source hold plain pointers to this state, so they are removed
    // first, before the members they use go away.
    ~State() {
        connections.clear();
        DestroySource(acceptSource);
        if (fd >= 0) {
            // Remove the file only while it is still our socket.
            struct stat info {};
            if (lstat(path.c_str(), &info) == 0 && info.st_ino == inode && info.st_dev == device) {
                unlink(path.c_str());
            }
            close(fd);
        }
    }

    std::string path;
    // Inode and device identify the socket file as it was just after the rename in Start. A later
    // instance may have put its own socket at the same path, and that one must survive our
    // shutdown.
    ino_t inode = 0;
    dev_t device = 0;
    int fd = -1;
    GSource* acceptSource = nullptr;
    GMainContext* context = nullptr;
    Handler handler;
    std::size_t maxBytes = kMaxForwardedBytes;
    // Keyed by the address that the callbacks receive, so they can find and free their own entry.
    std::map<Connection*, std::unique_ptr<Connection>> connections;

    static gboolean OnAcceptable(gint, GIOCondition, gpointer data) {
        static_cast<State*>(data)->AcceptAll();
        return G_SOURCE_CONTINUE;
    }

    // Read may free the connection, so it must not be touched after the call. Returning
    // G_SOURCE_CONTINUE does not revive a source that was destroyed meanwhile.
    static gboolean OnReadable(gint, GIOCondition, gpointer data) {
        auto* connection = static_cast<Connection*>(data);
        connection->owner->Read(connection);
        return G_SOURCE_CONTINUE;
    }

    static gboolean OnStalled(gpointer data) {
        auto* connection = static_cast<Connection*>(data);
        connection->owner->connections.erase(connection);
        return G_SOURCE_REMOVE;
    }

    // Takes all waiting peers in one wake-up, until accept4 reports that none is left.
    void AcceptAll() {
        for (;;) {
            Fd peer(accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (peer.Get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return; // EAGAIN, or a failure the next wake-up retries
            }
            // Skipping is enough to turn the peer away: its Fd closes the descriptor at the end of
            // this turn.
            if (!PeerIsSameUser(peer.Get()) || connections.size() >= kMaxConnections) {
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->owner = this;
            connection->fd = peer.Release();
            connection->io = g_unix_fd_source_new(
                connection->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
            g_source_set_callback(connection->io, G_SOURCE_FUNC(OnReadable), connection.get(),
                                  nullptr);
            g_source_attach(connection->io, context);
            connection->timeout = g_timeout_source_new(kStalledPeerMs);
            g_source_set_callback(connection->timeout, OnStalled, connection.get(), nullptr);
            g_source_attach(connection->timeout, context);
            Connection* key = connection.get();
            connections.emplace(key, std::move(connection));
        }
    }

    // Reads what has arrived; hands a complete text to the handler and answers.
    void Read(Connection* connection) {
        for (;;) {
            // The target starts as the header and grows once the length is known: for a 300-byte
            // text it goes from 4 to 304. An empty text is complete at 4 bytes and is still
            // answered.
            std::size_t wanted = kHeaderBytes;
            if (connection->bytes.size() >= kHeaderBytes) {
                std::uint32_t size = 0;
                for (int i = 0; i < 4; ++i) {
                    size |=
                        static_cast<std::uint32_t>(static_cast<unsigned char>(connection->bytes[i]))
                        << (8 * i);
                }
                // Tested before any of the body is stored, so an announced length cannot make the
                // buffer grow beyond the limit. The erase frees the connection, hence the
                // immediate return.
                if (size > maxBytes) {
                    connections.erase(connection);
                    return;
                }
                wanted = kHeaderBytes + size;
                if (connection->bytes.size() == wanted) {
                    Answer(connection);
                    return;
                }
            }
            char buffer[4096];
            // Asks for no byte beyond this message. Room is at least 1 here, since a complete
            // message has returned above; a request for 0 bytes would look like a hang-up.
            std::size_t room = std::min(sizeof(buffer), wanted - connection->bytes.size());
            ssize_t n = recv(connection->fd, buffer, room, MSG_DONTWAIT);
            if (n > 0) {
                connection->bytes.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return; // wait for more
            }
            connections.erase(connection); // hung up early or failed
            return;
        }
    }

    void Answer(Connection* connection) {
        // Taken out of the map and stripped of its sources first, so that neither a Stop from the
        // handler nor a main loop run inside it can free this connection or read from it again.
        // The local owner closes the socket after the answer is sent.
        auto node = connections.extract(connection);
        std::unique_ptr<Connection> owned = std::move(node.mapped());
        DestroySource(owned->io);
        DestroySource(owned->timeout);
        const std::wstring text = cf::Utf8ToWide(std::string_view(owned->bytes).substr(4));
        // The handler may stop the listener (freeing this state): keep what we need locally.
        Handler call = handler;
        // Without a handler the sender still gets an answer, 0.
        std::uint8_t answer = call ? call(text) : 0;
        (void)send(owned->fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
};

InstanceListener::InstanceListener() = default;

InstanceListener::~InstanceListener() {
    Stop();
}

bool InstanceListener::Running() const {
    return state_ != nullptr;
}

void InstanceListener::Stop() {
    state_.reset();
}

// An earlier listener is stopped first, so a failed start leaves none running. The handler is
// later called on the thread that called this, when its main context runs.
bool InstanceListener::Start(const std::wstring& className, Handler handler, std::size_t maxBytes) {
    Stop();
    GMainContext* context = glib::ThreadMainContext();
    const std::string path = cf::WideToUtf8(InstanceSocketPath(className));
    const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
    sockaddr_un address{};
    if (context == nullptr || !FillAddress(temporary, address)) {
        return false;
    }
    // Never replace something that is not a socket.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
        return false;
    }
    // A process that had the same pid may have left this file behind, and bind fails when the name
    // exists.
    if (lstat(temporary.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            return false;
        }
        unlink(temporary.c_str());
    }

    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
        return false;
    }
    // Bound under a temporary name and made private before it appears under the real one; the
    // rename also replaces a stale socket of an instance that ended without removing it.
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    // Listening starts before the rename, so a sender that finds the real name can connect at
    // once. The lstat comes after it, to record the file now at that path.
    if (chmod(temporary.c_str(), 0600) != 0 || listen(fd.Get(), kListenBacklog) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0 || lstat(path.c_str(), &info) != 0) {
        unlink(temporary.c_str());
        return false;
    }

    auto state = std::make_unique<State>();
    state->path = path;
    state->inode = info.st_ino;
    state->device = info.st_dev;
    state->fd = fd.Release();
    state->context = context;
    state->handler = std::move(handler);
    state->maxBytes = maxBytes;
    state->acceptSource = g_unix_fd_source_new(state->fd, G_IO_IN);
    // The callback gets the address of the State itself, which stays the same when ownership moves
    // to state_ below.
    g_source_set_callback(state->acceptSource, G_SOURCE_FUNC(State::OnAcceptable), state.get(),
                          nullptr);
    g_source_attach(state->acceptSource, context);
    state_ = std::move(state);
    return true;
}

bool InstanceListener::StartForWindow(const std::wstring& className, WindowHandle window) {
    // The window is called directly, so it must live on this thread.
    if (TargetThread(window) != CurrentThreadId()) {
        return false;
    }
    return Start(className, [window](const std::wstring& text) -> std::uint8_t {
        CopyData copy;
        copy.data = 1;
        // Counted in bytes with the terminating zero: "abc" gives (3 + 1) * 4 = 16, as wchar_t has
        // four bytes on Linux.
        copy.size = static_cast<std::uint32_t>((text.size() + 1) * sizeof(wchar_t));
        // Borrowed from the caller's text, which is gone once the answer is sent; the window must
        // copy what it wants to keep.
        copy.bytes = text.c_str();
        LResult result = SendMessage(window, WM_COPYDATA, 256, reinterpret_cast<LParam>(&copy));
        // Only the low byte fits the answer: a result of 257 arrives as 1, and 256 as 0.
        return static_cast<std::uint8_t>(result & 0xFF);
    });
}

} // namespace platform
