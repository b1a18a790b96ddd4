#pragma once
// The helpers of peer_util.h for the Windows builds of the stand-ins (setup_win.c, ollama_win.c,
// ollama_app_win.c, chatbox_win.c): wide paths throughout, UTF-8 in the log lines, and the same
// appended payload (pack_setup.py's layout) read from our own .exe file.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// Folder of the running program file, without a trailing backslash. Empty on failure.
void peer_exe_dir(wchar_t* out, size_t size);

// Value of an environment variable, or `fallback` when it is unset or empty.
const wchar_t* peer_env(const wchar_t* name, const wchar_t* fallback);

// Creates a folder and its missing parents. True when the folder exists afterwards.
bool peer_mkdir_p(const wchar_t* path);

// Writes `size` bytes to `path` through a temporary file beside it and a replacing rename.
bool peer_write_file(const wchar_t* path, const void* data, size_t size);

// Reads a whole file (at most `limit` bytes). The caller frees the buffer. NULL on failure.
char* peer_read_file(const wchar_t* path, size_t limit, size_t* size);

// True when a TCP connection to host:port is accepted within `timeout_ms`.
bool peer_tcp_answers(const char* host, int port, int timeout_ms);

// Reads an OLLAMA_HOST style address ("host:port", "http://host:port", ":port", "host").
void peer_parse_host(const wchar_t* text, char* host, size_t host_size, int* port);

// Starts a program detached from us (no console, outside our job when the job allows it), so it
// outlives this process. True when it could be started.
bool peer_spawn_detached(const wchar_t* path);

// Sleeps until the process is ended from outside. Never returns.
void peer_wait_forever(void) __attribute__((noreturn));

// UTF-8 form of a wide text; the caller frees it. Never NULL (empty text on failure).
char* peer_utf8(const wchar_t* text);

// One log line, built in memory and appended with a single write to the file named by an
// environment variable, so lines of several processes never interleave. No-op when unset.
typedef struct {
    char* text; // NULL when logging is off
    size_t size;
    size_t capacity;
    wchar_t path[4096];
} PeerLogLine;
bool peer_log_begin(PeerLogLine* line, const wchar_t* env_name);
void peer_log_add(PeerLogLine* line, const char* format, ...)
    __attribute__((format(gnu_printf, 2, 3)));
// A JSON string value (quoted, escaped) of UTF-8 text, or of a wide text.
void peer_log_json(PeerLogLine* line, const char* text, size_t size);
void peer_log_json_wide(PeerLogLine* line, const wchar_t* text);
void peer_log_end(PeerLogLine* line);

// The payload appended to our own program file (see pack_setup.py and peer_util.h).
typedef struct {
    void* file; // HANDLE; NULL when closed
    uint64_t next;
    uint64_t end;
    uint32_t left;
} PeerPayload;

typedef struct {
    char name[1024]; // relative path, UTF-8
    uint32_t mode;
    uint64_t size;
    uint64_t data;
} PeerPayloadEntry;

bool peer_payload_open(PeerPayload* payload);
bool peer_payload_next(PeerPayload* payload, PeerPayloadEntry* entry);
// Reads an entry's data into a new buffer; the caller frees it. NULL on failure.
char* peer_payload_read(const PeerPayload* payload, const PeerPayloadEntry* entry);
void peer_payload_close(PeerPayload* payload);
