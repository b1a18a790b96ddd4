/*
 * Gives small command-line programs on Windows their file, network, process, logging and payload
 * operations, with wide-character paths outside and UTF-8 text inside. A log line is gathered in
 * memory between begin and end, and every append passes through one growing buffer whose NULL
 * pointer means logging is off or has failed. The payload calls share a cursor over the running
 * program's own file: opening checks the trailer and sets the cursor, each step moves it past one
 * entry, and an entry's data can be read until the payload is closed.
 */
#include "peer_util_win.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The size counts wide characters, not bytes. The result is emptied first, so each early return
// after that leaves an empty string.
void peer_exe_dir(wchar_t* out, size_t size) {
    if (size == 0)
        return;
    out[0] = L'\0';
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(NULL, path, sizeof path / sizeof path[0]);
    // A path too long for the buffer is cut and the call returns the buffer's full length, so a
    // result equal to that length counts as failure too.
    if (n == 0 || n >= sizeof path / sizeof path[0])
        return;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash)
        return;
    *slash = L'\0';
    _snwprintf(out, size, L"%ls", path);
    // _snwprintf writes no terminator when the text is cut, so the last element is set by hand.
    // The same step follows the other bounded wide prints here that don't check their result.
    out[size - 1] = L'\0';
}

// The pointer returned belongs to the C runtime's environment or is the caller's fallback, so it
// must not be freed.
const wchar_t* peer_env(const wchar_t* name, const wchar_t* fallback) {
    const wchar_t* value = _wgetenv(name);
    return (value && *value) ? value : fallback;
}

static bool is_folder(const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has all its bits set, the directory bit included, so without the
    // first test a missing path would pass for a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Cuts the path at each separator in turn and creates the part before it. For "C:\a\b" the scan
// starts at "a", creates "C:\a" at the next separator, and leaves "C:\a\b" to the step after the
// loop.
bool peer_mkdir_p(const wchar_t* path) {
    wchar_t buffer[4096];
    if (_snwprintf(buffer, sizeof buffer / sizeof buffer[0], L"%ls", path) < 0)
        return false;
    // Past the drive ("C:\") or the share ("\\server\share\"), one component at a time.
    wchar_t* p = buffer;
    if (p[0] && p[1] == L':')
        p += 2;
    while (*p == L'\\' || *p == L'/')
        ++p;
    for (; *p; ++p) {
        if (*p != L'\\' && *p != L'/')
            continue;
        wchar_t kept = *p;
        *p = L'\0';
        // Another process may create the folder between the check and the call, so
        // ERROR_ALREADY_EXISTS doesn't count as a failure.
        if (!is_folder(buffer) && !CreateDirectoryW(buffer, NULL) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        *p = kept;
    }
    if (!is_folder(buffer) && !CreateDirectoryW(buffer, NULL) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    // A plain file of the same name also yields ERROR_ALREADY_EXISTS, so only this last look
    // settles that the path is a folder.
    return is_folder(buffer);
}

// The temporary file lies beside the target, so the rename stays within one folder, and a reader
// sees the old content or the new, not a half-written file. Process 42 writing "a.txt" goes
// through "a.txt.42.tmp". With size 0 the loop is skipped and an empty file results.
bool peer_write_file(const wchar_t* path, const void* data, size_t size) {
    wchar_t temporary[4200];
    _snwprintf(temporary, sizeof temporary / sizeof temporary[0], L"%ls.%lu.tmp", path,
               (unsigned long)GetCurrentProcessId());
    temporary[sizeof temporary / sizeof temporary[0] - 1] = L'\0';
    HANDLE file =
        CreateFileW(temporary, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    const char* p = data;
    while (ok && size > 0) {
        // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB.
        DWORD chunk = size > (1u << 30) ? (1u << 30) : (DWORD)size;
        DWORD written = 0;
        ok = WriteFile(file, p, chunk, &written, NULL) && written > 0;
        p += written;
        size -= written;
    }
    // The file was opened without sharing, so it has to be closed before it can be renamed. A
    // failed close also counts as a failed write.
    if (!CloseHandle(file))
        ok = false;
    if (ok && !MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ok = false;
    if (!ok)
        DeleteFileW(temporary);
    return ok;
}

// A file longer than the limit gives NULL and a size of 0. The buffer has one extra byte for a
// NUL, so text can be used as a string; the size leaves that byte out.
char* peer_read_file(const wchar_t* path, size_t limit, size_t* size) {
    *size = 0;
    // Sharing read, write and delete lets the file be opened while another program holds it open
    // for any of these.
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    LARGE_INTEGER length;
    char* buffer = NULL;
    if (GetFileSizeEx(file, &length) && (uint64_t)length.QuadPart <= limit) {
        size_t want = (size_t)length.QuadPart;
        buffer = malloc(want + 1);
        size_t used = 0;
        while (buffer && used < want) {
            DWORD got = 0;
            // A read of zero bytes means the file ended earlier than the length taken before, and
            // stopping there prevents an endless loop.
            if (!ReadFile(file, buffer + used, (DWORD)(want - used), &got, NULL) || got == 0)
                break;
            used += got;
        }
        if (buffer) {
            buffer[used] = '\0';
            *size = used;
        }
    }
    CloseHandle(file);
    return buffer;
}

// Tries each address the name resolves to until one accepts. The timeout applies to each address,
// so a host with two silent addresses can take twice as long. Once WSAStartup has succeeded, every
// path reaches WSACleanup.
bool peer_tcp_answers(const char* host, int port, int timeout_ms) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return false;
    struct addrinfo hints = {0};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo* found = NULL;
    bool answered = false;
    if (getaddrinfo(host, service, &hints, &found) == 0) {
        for (struct addrinfo* a = found; a && !answered; a = a->ai_next) {
            SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (s == INVALID_SOCKET)
                continue;
            // A blocking connect would wait for the system's own timeout; in nonblocking mode
            // select sets the limit instead.
            u_long nonblocking = 1;
            ioctlsocket(s, FIONBIO, &nonblocking);
            if (connect(s, a->ai_addr, (int)a->ai_addrlen) == 0) {
                answered = true;
            } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                FD_SET(s, &failed);
                // The limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000
                // us.
                struct timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
                // Winsock reports a refused connection in the exception set, not the writable one,
                // so both are watched. The first argument of select is ignored on Windows.
                answered = select(0, NULL, &writable, &failed, &limit) > 0 &&
                           FD_ISSET(s, &writable) && !FD_ISSET(s, &failed);
            }
            closesocket(s);
        }
        freeaddrinfo(found);
    }
    WSACleanup();
    return answered;
}

void peer_parse_host(const wchar_t* text, char* host, size_t host_size, int* port) {
    snprintf(host, host_size, "127.0.0.1");
    *port = 11434;
    if (!text || !*text)
        return;
    char* narrow = peer_utf8(text);
    const char* rest = narrow;
    if (strncmp(rest, "http://", 7) == 0)
        rest += 7;
    else if (strncmp(rest, "https://", 8) == 0)
        rest += 8;
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%s", rest);
    free(narrow);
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
        // Only a lone colon separates a port. A bare IPv6 address such as "::1" has more than one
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

bool peer_spawn_detached(const wchar_t* path) {
    wchar_t command[4200];
    // The quotes keep a path with spaces together as one argument. CreateProcessW may modify its
    // command line, which is why it gets a writable array.
    _snwprintf(command, sizeof command / sizeof command[0], L"\"%ls\"", path);
    command[sizeof command / sizeof command[0] - 1] = L'\0';
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    // Out of the job the deployer runs us in, as an installer's program outlives the installer;
    // a job that does not allow it keeps the program in it.
    if (!CreateProcessW(path, command, NULL, NULL, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB, NULL,
                        NULL, &startup, &info) &&
        !CreateProcessW(path, command, NULL, NULL, FALSE, flags, NULL, NULL, &startup, &info))
        return false;
    // Closing these handles doesn't end the new program; it only gives up our references to it.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

void peer_wait_forever(void) {
    for (;;)
        Sleep(INFINITE);
}

// Returns a new buffer the caller must free, and never NULL, since the program aborts when memory
// runs out. Text that can't be converted gives an empty string.
char* peer_utf8(const wchar_t* text) {
    // With a length of -1 the input is read up to its NUL, and the size returned includes room for
    // that NUL.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* out = malloc(size > 0 ? (size_t)size : 1);
    if (!out)
        abort();
    out[0] = '\0';
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
    return out;
}

// Keeps the text NUL-terminated after each append. When growing fails the text is freed and set to
// NULL, which turns later appends and the final write into no-ops, so a line is dropped whole
// instead of written in part.
static void log_append(PeerLogLine* line, const char* data, size_t size) {
    if (!line->text)
        return;
    if (line->size + size + 1 > line->capacity) {
        // Twice the space needed now leaves room for later appends: 250 bytes held plus 10 new
        // ones need 261, over the initial 256, so the buffer grows to 522.
        size_t capacity = (line->size + size + 1) * 2;
        char* grown = realloc(line->text, capacity);
        if (!grown) {
            free(line->text);
            line->text = NULL;
            return;
        }
        line->text = grown;
        line->capacity = capacity;
    }
    memcpy(line->text + line->size, data, size);
    line->size += size;
    line->text[line->size] = '\0';
}

// False means there is nothing to log to, or no memory. The text is then NULL, so the other log
// calls may still be made and do nothing.
bool peer_log_begin(PeerLogLine* line, const wchar_t* env_name) {
    line->text = NULL;
    line->size = line->capacity = 0;
    const wchar_t* path = peer_env(env_name, NULL);
    if (!path)
        return false;
    _snwprintf(line->path, sizeof line->path / sizeof line->path[0], L"%ls", path);
    line->path[sizeof line->path / sizeof line->path[0] - 1] = L'\0';
    line->capacity = 256;
    line->text = malloc(line->capacity);
    if (line->text)
        line->text[0] = '\0';
    return line->text != NULL;
}

void peer_log_add(PeerLogLine* line, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a longer result is cut to the
    // 1023 bytes really in the buffer.
    if (n > 0)
        log_append(line, buffer, (size_t)n < sizeof buffer ? (size_t)n : sizeof buffer - 1);
}

void peer_log_json(PeerLogLine* line, const char* text, size_t size) {
    log_append(line, "\"", 1);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = (unsigned char)text[i];
        char escaped[8];
        switch (c) {
        case '"':
            log_append(line, "\\\"", 2);
            break;
        case '\\':
            log_append(line, "\\\\", 2);
            break;
        case '\n':
            log_append(line, "\\n", 2);
            break;
        case '\r':
            log_append(line, "\\r", 2);
            break;
        case '\t':
            log_append(line, "\\t", 2);
            break;
        default:
            if (c < 0x20) {
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
                log_append(line, escaped, 6);
            } else {
                log_append(line, (const char*)&text[i], 1);
            }
        }
    }
    log_append(line, "\"", 1);
}

void peer_log_json_wide(PeerLogLine* line, const wchar_t* text) {
    char* narrow = peer_utf8(text);
    peer_log_json(line, narrow, strlen(narrow));
    free(narrow);
}

void peer_log_end(PeerLogLine* line) {
    if (!line->text)
        return;
    log_append(line, "\n", 1);
    // The text is tested again because appending the newline may have failed and freed it. Opening
    // with FILE_APPEND_DATA alone makes the write land at the file's current end, even when
    // another process has added lines since.
    HANDLE file =
        line->text ? CreateFileW(line->path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL)
                   : INVALID_HANDLE_VALUE;
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line->text, (DWORD)line->size, &written, NULL);
        CloseHandle(file);
    }
    free(line->text);
    line->text = NULL;
}

// ---- payload

#define PAYLOAD_TRAILER 24
#define PAYLOAD_ENTRY_HEAD 20

// Starts at the last byte, the most significant one, so 34 12 in hex gives 0x1234 whatever the
// machine's byte order.
static uint64_t read_le(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Succeeds only when the full size was read; reaching the end of the file earlier is a failure.
// The offset travels in the OVERLAPPED structure as two 32-bit halves, so no call depends on where
// an earlier read left the file position.
static bool read_at(void* file, void* buffer, size_t size, uint64_t offset) {
    char* p = buffer;
    while (size > 0) {
        OVERLAPPED at = {0};
        at.Offset = (DWORD)offset;
        at.OffsetHigh = (DWORD)(offset >> 32);
        DWORD chunk = size > (1u << 30) ? (1u << 30) : (DWORD)size;
        DWORD got = 0;
        if (!ReadFile(file, p, chunk, &got, &at) || got == 0)
            return false;
        p += got;
        size -= got;
        offset += got;
    }
    return true;
}

bool peer_payload_open(PeerPayload* payload) {
    memset(payload, 0, sizeof *payload);
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(NULL, self, sizeof self / sizeof self[0]);
    if (n == 0 || n >= sizeof self / sizeof self[0])
        return false;
    HANDLE file = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    payload->file = file;
    LARGE_INTEGER length;
    unsigned char trailer[PAYLOAD_TRAILER];
    // The length is checked first, as subtracting the trailer from a shorter file would go below
    // zero. The marker is at byte 16, after the offset, the count and the reserved field.
    if (!GetFileSizeEx(file, &length) || length.QuadPart < PAYLOAD_TRAILER ||
        !read_at(file, trailer, sizeof trailer, (uint64_t)length.QuadPart - PAYLOAD_TRAILER) ||
        memcmp(trailer + 16, "PELPAYLD", 8) != 0) {
        peer_payload_close(payload);
        return false;
    }
    payload->next = read_le(trailer, 8);
    payload->end = (uint64_t)length.QuadPart - PAYLOAD_TRAILER;
    payload->left = (uint32_t)read_le(trailer + 8, 4);
    // Keeps next at or before end, which peer_payload_next relies on: its unsigned subtractions
    // would otherwise wrap to huge values.
    if (payload->next > payload->end) {
        peer_payload_close(payload);
        return false;
    }
    return true;
}

// The cursor and the count change only after all checks pass, so a damaged entry fails again on
// the next call. The entry's mode and size may already be overwritten by then, so its fields count
// only when the result is true.
bool peer_payload_next(PeerPayload* payload, PeerPayloadEntry* entry) {
    if (!payload->file || payload->left == 0)
        return false;
    unsigned char head[PAYLOAD_ENTRY_HEAD];
    uint64_t offset = payload->next;
    if (payload->end - offset < PAYLOAD_ENTRY_HEAD ||
        !read_at(payload->file, head, sizeof head, offset) || memcmp(head, "PLEN", 4) != 0)
        return false;
    uint64_t name_length = read_le(head + 4, 4);
    entry->mode = (uint32_t)read_le(head + 8, 4);
    entry->size = read_le(head + 12, 8);
    offset += PAYLOAD_ENTRY_HEAD;
    // The lengths come from the file, so each is compared with the space left instead of being
    // added to the offset, where a huge size could overflow. The name must also leave room for its
    // NUL.
    if (name_length == 0 || name_length >= sizeof entry->name ||
        payload->end - offset < name_length || payload->end - offset - name_length < entry->size ||
        !read_at(payload->file, entry->name, (size_t)name_length, offset))
        return false;
    entry->name[name_length] = '\0';
    entry->data = offset + name_length;
    // With next at 100, a 5-byte name and 10 bytes of data, the name starts at 120, the data at
    // 125 and the next entry at 135.
    payload->next = entry->data + entry->size;
    --payload->left;
    return true;
}

// The entry must come from a successful peer_payload_next on the same payload, still open. The
// cursor isn't touched, so entries can be read in any order or skipped. An empty entry gives an
// empty string, not NULL.
char* peer_payload_read(const PeerPayload* payload, const PeerPayloadEntry* entry) {
    char* data = malloc((size_t)entry->size + 1);
    if (!data)
        return NULL;
    if (!read_at(payload->file, data, (size_t)entry->size, entry->data)) {
        free(data);
        return NULL;
    }
    data[entry->size] = '\0';
    return data;
}

void peer_payload_close(PeerPayload* payload) {
    if (payload->file)
        CloseHandle(payload->file);
    // With the handle cleared, a second close does nothing and peer_payload_next returns false.
    payload->file = NULL;
}
