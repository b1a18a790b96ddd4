// Stand-in for the two outside installers. Built twice:
//   OllamaSetup.run  (PEER_SETUP_OLLAMA)  Inno Setup style switches: /VERYSILENT (or /SILENT) and
//                    /DIR=<folder>, both case-insensitive; places "ollama" and "ollama-app" and,
//                    like the real one, starts the tray program when it is done.
//   ChatboxSetup.run (PEER_SETUP_CHATBOX) NSIS style switches: /S and /D=<folder>, case-sensitive;
//                    /D= is the last switch and takes the rest of the command line, spaces
//                    included. Places "chatbox".
// The programs it places are carried inside this file (a payload appended after the program
// image by pack_setup.py), so a downloaded copy installs on its own. $PELORIN_PEERS_BIN, when
// set, names a folder to copy them from instead.
//
// Without the silent switch the real installers open a wizard that nobody answers here: the
// stand-in then ends with status 3 and places nothing. Without a folder it ends with status 2.
//
// Environment (the product-specific name wins over the generic one):
//   PELORIN_FAKE_OLLAMASETUP_MODE / PELORIN_FAKE_CHATBOXSETUP_MODE / PELORIN_FAKE_SETUP_MODE
//       normal (default) | empty (end at once, place nothing) | hang (never end)
//   ..._DELAY_MS    sleep this long before placing the programs (a long install)
//   ..._SKIP        comma-separated program names not to place (e.g. "ollama-app")
//   ..._START_APP   0: do not start the tray program afterwards (model server installer only)
//   PELORIN_FAKE_SETUP_LOG   file that gets one JSON line per run (installer, argv, dir, mode)

#define _GNU_SOURCE
#include "peer_util.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#if defined(PEER_SETUP_OLLAMA)
#define PRODUCT "OllamaSetup"
#define PRODUCT_ENV "OLLAMASETUP"
static const char* const kPrograms[] = {"ollama", "ollama-app", NULL};
#elif defined(PEER_SETUP_CHATBOX)
#define PRODUCT "ChatboxSetup"
#define PRODUCT_ENV "CHATBOXSETUP"
static const char* const kPrograms[] = {"chatbox", NULL};
#else
#error "define PEER_SETUP_OLLAMA or PEER_SETUP_CHATBOX"
#endif

#define EXIT_NO_FOLDER 2
#define EXIT_NOT_SILENT 3
#define EXIT_NO_PAYLOAD 4
#define EXIT_WRITE_FAILED 5

static const char* setting(const char* name) {
    char specific[128], generic[128];
    snprintf(specific, sizeof specific, "PELORIN_FAKE_%s_%s", PRODUCT_ENV, name);
    snprintf(generic, sizeof generic, "PELORIN_FAKE_SETUP_%s", name);
    return peer_env(specific, peer_env(generic, ""));
}

static bool skipped(const char* program) {
    const char* list = setting("SKIP");
    size_t length = strlen(program);
    while (*list) {
        const char* end = strchr(list, ',');
        size_t size = end ? (size_t)(end - list) : strlen(list);
        if (size == length && strncmp(list, program, size) == 0)
            return true;
        if (!end)
            break;
        list = end + 1;
    }
    return false;
}

static bool wanted(const char* program) {
    for (size_t i = 0; kPrograms[i]; ++i)
        if (strcmp(kPrograms[i], program) == 0)
            return !skipped(program);
    return false;
}

// Places the programs carried in our own file (see peer_payload_open). -1: no payload; otherwise
// the number placed, or -2 when writing failed.
static int place_from_payload(const char* folder) {
    PeerPayload payload;
    if (!peer_payload_open(&payload))
        return -1;
    int placed = 0;
    PeerPayloadEntry entry;
    while (peer_payload_next(&payload, &entry)) {
        if (strchr(entry.name, '/') || !wanted(entry.name))
            continue;
        char target[8192];
        snprintf(target, sizeof target, "%s/%s", folder, entry.name);
        char* data = peer_payload_read(&payload, &entry);
        bool ok = data && peer_write_file(target, data, entry.size, (entry.mode & 0777) | 0755);
        free(data);
        if (!ok) {
            peer_payload_close(&payload);
            return -2;
        }
        ++placed;
    }
    peer_payload_close(&payload);
    return placed;
}

static int place_from_folder(const char* source, const char* folder) {
    int placed = 0;
    for (size_t i = 0; kPrograms[i]; ++i) {
        if (skipped(kPrograms[i]))
            continue;
        char from[4096], to[4096];
        snprintf(from, sizeof from, "%s/%s", source, kPrograms[i]);
        snprintf(to, sizeof to, "%s/%s", folder, kPrograms[i]);
        if (!peer_copy_file(from, to, 0755))
            return -2;
        ++placed;
    }
    return placed;
}

static void strip_quotes(char* text) {
    size_t length = strlen(text);
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        memmove(text, text + 1, length - 2);
        text[length - 2] = '\0';
    }
}

static void parse_arguments(int argc, char** argv, bool* silent, char* folder, size_t size) {
    *silent = false;
    folder[0] = '\0';
    for (int i = 1; i < argc; ++i) {
#if defined(PEER_SETUP_OLLAMA)
        if (strcasecmp(argv[i], "/VERYSILENT") == 0 || strcasecmp(argv[i], "/SILENT") == 0)
            *silent = true;
        else if (strncasecmp(argv[i], "/DIR=", 5) == 0)
            snprintf(folder, size, "%s", argv[i] + 5);
#else
        if (strcmp(argv[i], "/S") == 0) {
            *silent = true;
        } else if (strncmp(argv[i], "/D=", 3) == 0) {
            // The rest of the command line, spaces included, is the folder.
            size_t used = (size_t)snprintf(folder, size, "%s", argv[i] + 3);
            for (int j = i + 1; j < argc && used < size; ++j)
                used += (size_t)snprintf(folder + used, size - used, " %s", argv[j]);
            break;
        }
#endif
    }
    strip_quotes(folder);
}

static void log_run(int argc, char** argv, bool silent, const char* folder, const char* mode) {
    PeerLogLine line;
    if (!peer_log_begin(&line, "PELORIN_FAKE_SETUP_LOG"))
        return;
    fprintf(line.out, "{\"installer\":\"%s\",\"pid\":%d,\"argv\":[", PRODUCT, (int)getpid());
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            fputc(',', line.out);
        peer_json_string(line.out, argv[i], strlen(argv[i]));
    }
    fprintf(line.out, "],\"silent\":%s,\"dir\":", silent ? "true" : "false");
    peer_json_string(line.out, folder, strlen(folder));
    fputs(",\"mode\":", line.out);
    peer_json_string(line.out, mode, strlen(mode));
    fputc('}', line.out);
    peer_log_end(&line);
}

int main(int argc, char** argv) {
    bool silent = false;
    char folder[4096];
    parse_arguments(argc, argv, &silent, folder, sizeof folder);
    const char* mode = setting("MODE");
    if (!*mode)
        mode = "normal";
    log_run(argc, argv, silent, folder, mode);

    if (!silent) {
        fprintf(stderr, PRODUCT ": not silent; the wizard would wait for a user\n");
        return EXIT_NOT_SILENT;
    }
    if (folder[0] != '/') {
        fprintf(stderr, PRODUCT ": no absolute install folder given\n");
        return EXIT_NO_FOLDER;
    }
    if (strcmp(mode, "hang") == 0)
        peer_wait_forever();
    if (strcmp(mode, "empty") == 0)
        return 0;

    peer_sleep_ms(atol(setting("DELAY_MS")));
    if (!peer_mkdir_p(folder)) {
        fprintf(stderr, PRODUCT ": cannot create %s\n", folder);
        return EXIT_WRITE_FAILED;
    }
    const char* source = getenv("PELORIN_PEERS_BIN");
    int placed =
        (source && *source) ? place_from_folder(source, folder) : place_from_payload(folder);
    if (placed == -1) {
        fprintf(stderr, PRODUCT ": no payload inside and PELORIN_PEERS_BIN not set\n");
        return EXIT_NO_PAYLOAD;
    }
    if (placed < 0) {
        fprintf(stderr, PRODUCT ": cannot place the programs in %s\n", folder);
        return EXIT_WRITE_FAILED;
    }

#if defined(PEER_SETUP_OLLAMA)
    if (strcmp(setting("START_APP"), "0") != 0 && !skipped("ollama-app")) {
        char tray[4200];
        snprintf(tray, sizeof tray, "%s/ollama-app", folder);
        peer_spawn_detached(tray);
    }
#endif
    return 0;
}
