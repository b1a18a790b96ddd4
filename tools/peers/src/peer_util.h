#pragma once
// Small helpers shared by the compiled stand-ins of the outside programs (model server, its tray
// program, chat client, installers). Plain C and POSIX; each program is one short file on top.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// Folder of the running program file, without a trailing slash. Empty on failure.
void peer_exe_dir(char* out, size_t size);

// Value of an environment variable, or `fallback` when it is unset or empty.
const char* peer_env(const char* name, const char* fallback);

// Ends the program (status 3, with a message) unless PELORIN_KILL_SCOPE names an absolute folder.
// The stand-ins carry the outside programs' names, and whatever runs them stops those programs by
// name: a run must confine that to its own folder, or it would stop a real model server of the
// user's, or the stand-ins of a run beside it.
void peer_require_kill_scope(const char* program);

// Sleeps the given milliseconds, resuming after signals.
void peer_sleep_ms(long ms);

// Blocks until a signal ends the process. Never returns.
void peer_wait_forever(void) __attribute__((noreturn));

// Creates a folder and its missing parents (mode 0755). True when the folder exists afterwards.
bool peer_mkdir_p(const char* path);

// Writes `size` bytes to `path` through a temporary file and a rename, then sets `mode`.
bool peer_write_file(const char* path, const void* data, size_t size, mode_t mode);

// Copies a file through a temporary file and a rename, giving the copy `mode`.
bool peer_copy_file(const char* from, const char* to, mode_t mode);

// Reads a whole file (at most `limit` bytes). The caller frees the buffer. NULL on failure.
char* peer_read_file(const char* path, size_t limit, size_t* size);

// True when a TCP connection to host:port is accepted within `timeout_ms`.
bool peer_tcp_answers(const char* host, int port, int timeout_ms);

// Reads an OLLAMA_HOST style address ("host:port", "http://host:port", ":port", "host").
void peer_parse_host(const char* text, char* host, size_t host_size, int* port);

// Path of the model server emulator script: $PELORIN_PEERS_DIR/model_server.py, else beside the
// program, else the source folder this was built from. False when none exists.
bool peer_find_model_server(char* out, size_t size);

// Starts a child whose death follows ours (SIGTERM when this process ends). argv[0] is looked up
// in PATH when it has no slash. Returns the child's pid, or -1.
pid_t peer_spawn_tied(char* const argv[]);

// Runs a program as a child tied to us (see peer_spawn_tied) and waits for it; SIGTERM, SIGINT and
// SIGHUP sent to us go to the child instead. Returns its exit status, 128 + the signal that ended
// it, or -1 when it could not be started.
int peer_run_forwarding(char* const argv[]);

// Starts a program detached from us (own session, standard streams on /dev/null), so it outlives
// this process. True when the program could be started.
bool peer_spawn_detached(const char* path);

// Writes a JSON string value (quoted, escaped).
void peer_json_string(FILE* out, const char* text, size_t size);

// One log line, built in memory and appended to the file named by an environment variable with a
// single write, so lines of several processes never interleave. No-op when the variable is unset.
typedef struct {
    FILE* out; // NULL when logging is off
    char* text;
    size_t size;
    const char* env_name;
} PeerLogLine;
bool peer_log_begin(PeerLogLine* line, const char* env_name);
void peer_log_end(PeerLogLine* line);

// The payload appended to our own program file by pack_setup.py:
//   entries: "PLEN" | u32 name length | u32 mode | u64 size | name bytes | data bytes
//   trailer (24 bytes, at the end of the file): u64 offset of the first entry | u32 count |
//   u32 reserved | "PELPAYLD"
// all little-endian. The mode's type bits say what an entry is (none or S_IFREG: a file,
// S_IFDIR: a folder, S_IFLNK: a link whose data is its target).
typedef struct {
    int fd;
    off_t next;     // offset of the next entry
    off_t end;      // where the trailer starts
    uint32_t count; // entries in the payload
    uint32_t left;  // entries not read yet
} PeerPayload;

typedef struct {
    char name[4096]; // relative path
    mode_t mode;     // type and permission bits as packed
    uint64_t size;
    off_t data; // offset of the data in the file
} PeerPayloadEntry;

// Opens the payload of the running program. False when it carries none.
bool peer_payload_open(PeerPayload* payload);
// The next entry. False after the last one or at a damaged one.
bool peer_payload_next(PeerPayload* payload, PeerPayloadEntry* entry);
// Reads an entry's data into a new buffer, NUL-terminated; the caller frees it. NULL on failure.
char* peer_payload_read(const PeerPayload* payload, const PeerPayloadEntry* entry);
void peer_payload_close(PeerPayload* payload);
