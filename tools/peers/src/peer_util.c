#define _GNU_SOURCE
#include "peer_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef PELORIN_PEERS_SOURCE_DIR
#define PELORIN_PEERS_SOURCE_DIR ""
#endif

// Gives the folder of the running executable, so /opt/x/ollama yields /opt/x. On failure `out` is
// left as an empty string, which callers test through its first character.
void peer_exe_dir(char* out, size_t size) {
    if (size == 0)
        return;
    out[0] = '\0';
    char path[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash)
        return;
    *slash = '\0';
    snprintf(out, size, "%s", path);
}

// A variable that is set but empty counts as unset. The result may point into the environment or
// be `fallback` itself, so it must not be freed.
const char* peer_env(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return (value && *value) ? value : fallback;
}

// Has to run before a program does any work, since it exits with status 3 unless the variable
// holds an absolute path.
void peer_require_kill_scope(const char* program) {
    const char* scope = getenv("PELORIN_KILL_SCOPE");
    if (scope == NULL || scope[0] != '/') {
        fprintf(stderr,
                "%s (stand-in): PELORIN_KILL_SCOPE must name the folder of this run, so that "
                "stopping this program by name reaches nothing outside it\n",
                program);
        exit(3);
    }
}

void peer_sleep_ms(long ms) {
    if (ms <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the unslept time back into `left`, so
    // a signal does not lengthen or shorten the total wait.
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void peer_wait_forever(void) {
    // pause returns after each handled signal, hence the loop.
    for (;;)
        pause();
}

bool peer_mkdir_p(const char* path) {
    char buffer[4096];
    if (snprintf(buffer, sizeof buffer, "%s", path) >= (int)sizeof buffer)
        return false;
    // Starts at the second character so that a leading slash is not cut into an empty path. For
    // /a/b/c the loop creates /a and /a/b, and the mkdir after it creates the last part.
    for (char* p = buffer + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(buffer, 0755) != 0 && errno != EEXIST)
            return false;
        *p = '/';
    }
    if (mkdir(buffer, 0755) != 0 && errno != EEXIST)
        return false;
    // EEXIST is also reported when a plain file has that name, so the result must be checked to be
    // a folder.
    struct stat info;
    return stat(buffer, &info) == 0 && S_ISDIR(info.st_mode);
}

// write may take only part of the data, so the loop moves on by what was accepted until nothing is
// left. Zero bytes to write counts as success.
static bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Temporary file beside the target, so the final rename is atomic and replacing a program that
// is running does not fail with ETXTBSY.
static int open_temporary(const char* path, char* temporary, size_t size) {
    // A cut-off name would put the temporary file somewhere else, so a path that is too long fails
    // here. mkstemp replaces the six X characters in place, which is how the caller learns the
    // name.
    if (snprintf(temporary, size, "%s.XXXXXX", path) >= (int)size)
        return -1;
    return mkstemp(temporary);
}

// Takes over the descriptor and the temporary file, whatever `ok` says: the descriptor is closed
// in every case, and the file is either renamed onto `path` or removed.
static bool finish_temporary(int fd, const char* temporary, const char* path, mode_t mode,
                             bool ok) {
    // mkstemp creates the file with mode 0600. fchmod sets the requested mode regardless of the
    // umask, and before the rename, so the file never appears under its final name with the wrong
    // mode.
    if (ok && fchmod(fd, mode) != 0)
        ok = false;
    // close can report a write error that was delayed until now, so its result also decides
    // whether the target is replaced.
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temporary, path) != 0)
        ok = false;
    if (!ok)
        unlink(temporary);
    return ok;
}

bool peer_write_file(const char* path, const void* data, size_t size, mode_t mode) {
    char temporary[4096];
    int fd = open_temporary(path, temporary, sizeof temporary);
    if (fd < 0)
        return false;
    return finish_temporary(fd, temporary, path, mode, write_all(fd, data, size));
}

bool peer_copy_file(const char* from, const char* to, mode_t mode) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    char temporary[4096];
    int out = open_temporary(to, temporary, sizeof temporary);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char block[65536];
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        // Both the end of the file and a read error leave the loop here; `ok` tells them apart, so
        // a partly read source never replaces the target.
        if (n <= 0)
            break;
        if (!write_all(out, block, (size_t)n)) {
            ok = false;
            break;
        }
    }
    close(in);
    return finish_temporary(out, temporary, to, mode, ok);
}

// Returns a buffer the caller frees, or NULL when the file cannot be opened or read or memory runs
// out. An empty file gives a non-NULL buffer with size 0. At most `limit` bytes are returned, and
// a longer file is cut there without an error.
char* peer_read_file(const char* path, size_t limit, size_t* size) {
    *size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    size_t capacity = 4096, used = 0;
    // The extra byte, here and in realloc, holds the terminator when the buffer is exactly full.
    char* buffer = malloc(capacity + 1);
    while (buffer) {
        if (used == capacity) {
            if (capacity >= limit)
                break;
            capacity *= 2;
            char* grown = realloc(buffer, capacity + 1);
            if (!grown) {
                free(buffer);
                buffer = NULL;
                break;
            }
            buffer = grown;
        }
        // Capacity doubles from 4096 and can pass `limit`, so the read is clipped. With a limit of
        // 5000 and 4096 bytes used, capacity is 8192 but only 904 more bytes are asked for.
        size_t want = capacity - used;
        if (used + want > limit)
            want = limit - used;
        if (want == 0)
            break;
        ssize_t n = read(fd, buffer + used, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            free(buffer);
            buffer = NULL;
            break;
        }
        if (n == 0)
            break;
        used += (size_t)n;
    }
    close(fd);
    if (!buffer)
        return NULL;
    buffer[used] = '\0';
    *size = used;
    return buffer;
}

// Tries each address the name resolves to until one accepts a connection; no data is sent. The
// timeout applies to each address, so a name with two addresses can take twice `timeout_ms`,
// besides the time for the lookup.
bool peer_tcp_answers(const char* host, int port, int timeout_ms) {
    struct addrinfo hints = {0};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, service, &hints, &found) != 0)
        return false;
    bool answered = false;
    for (struct addrinfo* a = found; a && !answered; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection also makes the socket ready, so poll alone proves nothing;
            // SO_ERROR is 0 only when the connection was made.
            if (poll(&p, 1, timeout_ms) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                answered = true;
        }
        close(fd);
    }
    freeaddrinfo(found);
    return answered;
}

void peer_parse_host(const char* text, char* host, size_t host_size, int* port) {
    snprintf(host, host_size, "127.0.0.1");
    *port = 11434;
    if (!text || !*text)
        return;
    if (strncmp(text, "http://", 7) == 0)
        text += 7;
    else if (strncmp(text, "https://", 8) == 0)
        text += 8;
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%s", text);
    char* slash = strchr(buffer, '/');
    if (slash)
        *slash = '\0';
    char* name = buffer;
    char* port_text = NULL;
    if (buffer[0] == '[') { // [::1]:port
        name = buffer + 1;
        char* close = strchr(name, ']');
        if (close) {
            *close = '\0';
            if (close[1] == ':')
                port_text = close + 2;
        }
    } else {
        char* colon = strchr(buffer, ':');
        // Only a single colon separates a port. A bare IPv6 address such as ::1 has more than one
        // and is kept whole as the host.
        if (colon && !strchr(colon + 1, ':')) {
            *colon = '\0';
            port_text = colon + 1;
        }
    }
    if (*name)
        snprintf(host, host_size, "%s", name);
    if (port_text && *port_text)
        *port = atoi(port_text);
}

static bool is_file(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// The override folder comes first, then the executable's own folder, then the one compiled in. An
// override without the script does not end the search. When nothing is found `out` is emptied.
bool peer_find_model_server(char* out, size_t size) {
    char dir[4096];
    const char* override = getenv("PELORIN_PEERS_DIR");
    if (override && *override) {
        snprintf(out, size, "%s/model_server.py", override);
        if (is_file(out))
            return true;
    }
    peer_exe_dir(dir, sizeof dir);
    if (dir[0]) {
        snprintf(out, size, "%s/model_server.py", dir);
        if (is_file(out))
            return true;
    }
    if (PELORIN_PEERS_SOURCE_DIR[0]) {
        snprintf(out, size, "%s/model_server.py", PELORIN_PEERS_SOURCE_DIR);
        if (is_file(out))
            return true;
    }
    out[0] = '\0';
    return false;
}

// Returns the child's pid, or -1 when fork fails. A program that cannot be started still yields a
// pid, and shows up later as exit status 127.
pid_t peer_spawn_tied(char* const argv[]) {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child != 0)
        return child;
    // The child ends with us, even when we are killed outright; it starts with no signal
    // blocked, whatever the caller was doing when it forked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come. A changed parent pid
    // reveals that, and the child ends itself.
    if (getppid() != parent)
        _exit(127);
    execvp(argv[0], argv);
    fprintf(stderr, "%s: cannot start: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// Written by peer_run_forwarding and read by the signal handler, so it needs a type that can be
// accessed in one step from a handler.
static volatile sig_atomic_t forwarded_child = 0;

static void forward_signal(int signum) {
    // The value is 0 without a child and -1 after a failed fork. kill with -1 would signal every
    // process we are allowed to reach, so only positive values pass.
    if (forwarded_child > 0)
        kill((pid_t)forwarded_child, signum);
}

// Runs the program and waits for it. Returns its exit status, 128 plus the signal number when a
// signal ended it (143 for SIGTERM, which is 15), or -1 when fork failed.
int peer_run_forwarding(char* const argv[]) {
    static const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = forward_signal;
    // A stop that arrives while the child is being started waits until its pid is known.
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
        sigaction(kForwarded[i], &action, NULL);
        sigaddset(&stops, kForwarded[i]);
    }
    sigprocmask(SIG_BLOCK, &stops, &previous);
    pid_t child = peer_spawn_tied(argv);
    forwarded_child = child;
    // Stops held back since the block are delivered here, after the pid has been stored, so the
    // handler can pass them on.
    sigprocmask(SIG_SETMASK, &previous, NULL);
    if (child < 0)
        return -1;
    int status = 0;
    // The handlers are installed without SA_RESTART, so a forwarded stop interrupts waitpid and
    // the wait has to be resumed.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child has been reaped and its pid may be reused, so the handler must no longer signal
    // it.
    forwarded_child = 0;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Forks twice, so the program runs in a session of its own and is not our child to reap. True
// means the second fork worked; a later exec failure is not reported, which is why execute
// permission is tested first.
bool peer_spawn_detached(const char* path) {
    if (access(path, X_OK) != 0)
        return false;
    pid_t first = fork();
    if (first < 0)
        return false;
    if (first == 0) {
        setsid();
        pid_t second = fork();
        if (second != 0)
            _exit(second < 0 ? 1 : 0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // When a standard descriptor was already closed, open may return 0, 1 or 2 itself, and
            // closing it would undo the redirection.
            if (null > 2)
                close(null);
        }
        char* const argv[] = {(char*)path, NULL};
        execv(path, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void peer_json_string(FILE* out, const char* text, size_t size) {
    fputc('"', out);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = (unsigned char)text[i];
        switch (c) {
        case '"':
            fputs("\\\"", out);
            break;
        case '\\':
            fputs("\\\\", out);
            break;
        case '\n':
            fputs("\\n", out);
            break;
        case '\r':
            fputs("\\r", out);
            break;
        case '\t':
            fputs("\\t", out);
            break;
        default:
            if (c < 0x20)
                fprintf(out, "\\u%04x", c);
            else
                fputc(c, out);
        }
    }
    fputc('"', out);
}

// True means the caller may write to `line->out` and must finish with peer_log_end. False means
// logging is off or the memory stream could not be opened. `env_name` is kept as a pointer and
// read again at the end.
bool peer_log_begin(PeerLogLine* line, const char* env_name) {
    line->out = NULL;
    line->text = NULL;
    line->size = 0;
    line->env_name = env_name;
    const char* path = getenv(env_name);
    if (!path || !*path)
        return false;
    // The line is gathered in memory so that it reaches the file in one append, normally a single
    // write, and lines from several processes do not mix.
    line->out = open_memstream(&line->text, &line->size);
    return line->out != NULL;
}

void peer_log_end(PeerLogLine* line) {
    if (!line->out)
        return;
    fputc('\n', line->out);
    // Closing the stream brings `text` and `size` up to date, so it must come before they are
    // used; the buffer is then ours to free.
    fclose(line->out);
    line->out = NULL;
    const char* path = getenv(line->env_name);
    int fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd >= 0) {
        write_all(fd, line->text, line->size);
        close(fd);
    }
    free(line->text);
    line->text = NULL;
}

#define PAYLOAD_TRAILER 24
#define PAYLOAD_ENTRY_HEAD 20

// Reads a little-endian number of up to 8 bytes, starting from the highest: the bytes 34 12 (hex)
// give 0x1234.
static uint64_t read_le(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Reads exactly `size` bytes or fails; reaching the end of the file early is a failure. pread
// leaves the file position alone, so entry data can be read between steps through the entries.
static bool read_at(int fd, void* buffer, size_t size, off_t offset) {
    char* p = buffer;
    while (size > 0) {
        ssize_t n = pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t)n;
        offset += n;
    }
    return true;
}

// The last 24 bytes of the executable describe the payload: bytes 0 to 7 give the file offset of
// the first entry, 8 to 11 the number of entries, and 16 to 23 the marker. After a failure the
// descriptor is closed and set to -1.
bool peer_payload_open(PeerPayload* payload) {
    memset(payload, 0, sizeof *payload);
    payload->fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (payload->fd < 0)
        return false;
    struct stat info;
    unsigned char trailer[PAYLOAD_TRAILER];
    if (fstat(payload->fd, &info) != 0 || info.st_size < PAYLOAD_TRAILER ||
        !read_at(payload->fd, trailer, sizeof trailer, info.st_size - PAYLOAD_TRAILER) ||
        memcmp(trailer + 16, "PELPAYLD", 8) != 0) {
        peer_payload_close(payload);
        return false;
    }
    payload->next = (off_t)read_le(trailer, 8);
    payload->end = info.st_size - PAYLOAD_TRAILER;
    payload->count = payload->left = (uint32_t)read_le(trailer + 8, 4);
    if (payload->next > payload->end) {
        peer_payload_close(payload);
        return false;
    }
    return true;
}

// Reads one entry head and its name, but not its data. False means either no entries left or a
// damaged one, so a caller must compare its own tally with `count`. `next` and `left` change only
// on success.
bool peer_payload_next(PeerPayload* payload, PeerPayloadEntry* entry) {
    if (payload->fd < 0 || payload->left == 0)
        return false;
    unsigned char head[PAYLOAD_ENTRY_HEAD];
    off_t offset = payload->next;
    if (payload->end - offset < PAYLOAD_ENTRY_HEAD ||
        !read_at(payload->fd, head, sizeof head, offset) || memcmp(head, "PLEN", 4) != 0)
        return false;
    // The 20-byte head holds a 4-byte marker, then name length (4), mode (4) and data size (8).
    // The name follows directly, then the data.
    uint64_t name_length = read_le(head + 4, 4);
    entry->mode = (mode_t)read_le(head + 8, 4);
    entry->size = read_le(head + 12, 8);
    offset += PAYLOAD_ENTRY_HEAD;
    // Order matters: the name must fit before its length is subtracted, or the unsigned result
    // would wrap. Comparing against the space left also avoids adding a huge size to an offset.
    if (name_length == 0 || name_length >= sizeof entry->name ||
        (uint64_t)(payload->end - offset) < name_length ||
        (uint64_t)(payload->end - offset) - name_length < entry->size ||
        !read_at(payload->fd, entry->name, name_length, offset))
        return false;
    entry->name[name_length] = '\0';
    entry->data = offset + (off_t)name_length;
    // With a head at offset 100, a 5-byte name and 10 bytes of data, the data starts at 125 and
    // the next head at 135.
    payload->next = entry->data + (off_t)entry->size;
    --payload->left;
    return true;
}

// Returns the whole data in a buffer the caller frees. The added terminator lets a link target be
// used as a string, and makes an empty entry a valid one-byte buffer.
char* peer_payload_read(const PeerPayload* payload, const PeerPayloadEntry* entry) {
    char* data = malloc(entry->size + 1);
    if (!data)
        return NULL;
    if (!read_at(payload->fd, data, entry->size, entry->data)) {
        free(data);
        return NULL;
    }
    data[entry->size] = '\0';
    return data;
}

// Setting the descriptor to -1 makes a second close harmless and makes peer_payload_next return
// false.
void peer_payload_close(PeerPayload* payload) {
    if (payload->fd >= 0)
        close(payload->fd);
    payload->fd = -1;
}
