// Stand-in for the two outside installers on Windows (setup.c is the Linux one). Built twice:
//   OllamaSetup.exe  (PEER_SETUP_OLLAMA)  Inno Setup style switches: /VERYSILENT (or /SILENT) and
//                    /DIR=<folder>, both case-insensitive, read as the C runtime splits the
//                    command line; places "ollama.exe" and "ollama app.exe" and, like the real
//                    one, starts the tray program when it is done.
//   ChatboxSetup.exe (PEER_SETUP_CHATBOX) NSIS style switches, read from the raw command line:
//                    /S and /D=<folder>, case-sensitive; /D= must start a word and takes the rest
//                    of the line as it is, spaces and quotes included. Places "Chatbox.exe".
// The programs it places are carried inside this file (the payload pack_setup.py appends).
//
// Without the silent switch the real installers open a wizard that nobody answers here: the
// stand-in then ends with status 3 and places nothing. Without an absolute folder it ends with
// status 2.
//
// Environment (the product-specific name wins over the generic one), as setup.c:
//   PELORIN_FAKE_OLLAMASETUP_MODE / PELORIN_FAKE_CHATBOXSETUP_MODE / PELORIN_FAKE_SETUP_MODE
//       normal (default) | empty (end at once, place nothing) | hang (never end)
//   ..._DELAY_MS    sleep this long before placing the programs (a long install)
//   ..._SKIP        comma-separated program names not to place (e.g. "ollama app.exe")
//   ..._START_APP   0: do not start the tray program afterwards (model server installer only)
//   PELORIN_FAKE_SETUP_LOG   file that gets one JSON line per run (installer, argv, the raw
//                            command line, dir, mode)

#include "peer_util_win.h"

#include <windows.h>

#include <stdio.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#if defined(PEER_SETUP_OLLAMA)
#define PRODUCT L"OllamaSetup"
#define PRODUCT_ENV L"OLLAMASETUP"
static const char* const kPrograms[] = {"ollama.exe", "ollama app.exe", NULL};
#elif defined(PEER_SETUP_CHATBOX)
#define PRODUCT L"ChatboxSetup"
#define PRODUCT_ENV L"CHATBOXSETUP"
static const char* const kPrograms[] = {"Chatbox.exe", NULL};
#else
#error "define PEER_SETUP_OLLAMA or PEER_SETUP_CHATBOX"
#endif

#define EXIT_NO_FOLDER 2
#define EXIT_NOT_SILENT 3
#define EXIT_NO_PAYLOAD 4
#define EXIT_WRITE_FAILED 5

static const wchar_t* setting(const wchar_t* name) {
    wchar_t specific[128], generic[128];
    _snwprintf(specific, 128, L"PELORIN_FAKE_%ls_%ls", PRODUCT_ENV, name);
    _snwprintf(generic, 128, L"PELORIN_FAKE_SETUP_%ls", name);
    return peer_env(specific, peer_env(generic, L""));
}

static bool skipped(const char* program) {
    char* list = peer_utf8(setting(L"SKIP"));
    bool found = false;
    size_t length = strlen(program);
    for (const char* item = list; *item && !found;) {
        const char* end = strchr(item, ',');
        size_t size = end ? (size_t)(end - item) : strlen(item);
        found = size == length && _strnicmp(item, program, size) == 0;
        if (!end)
            break;
        item = end + 1;
    }
    free(list);
    return found;
}

static bool wanted(const char* program) {
    for (size_t i = 0; kPrograms[i]; ++i)
        if (strcmp(kPrograms[i], program) == 0)
            return !skipped(program);
    return false;
}

// Places the programs carried in our own file. -1: no payload; otherwise the number placed, or
// -2 when writing failed.
static int place_from_payload(const wchar_t* folder) {
    PeerPayload payload;
    if (!peer_payload_open(&payload))
        return -1;
    int placed = 0;
    PeerPayloadEntry entry;
    while (peer_payload_next(&payload, &entry)) {
        if (strpbrk(entry.name, "/\\") || !wanted(entry.name))
            continue;
        wchar_t name[1024];
        if (!MultiByteToWideChar(CP_UTF8, 0, entry.name, -1, name, 1024))
            continue;
        wchar_t target[8192];
        _snwprintf(target, 8192, L"%ls\\%ls", folder, name);
        char* data = peer_payload_read(&payload, &entry);
        bool ok = data && peer_write_file(target, data, (size_t)entry.size);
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

static bool is_absolute(const wchar_t* path) {
    const bool drive =
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    return drive || (path[0] == L'\\' && path[1] == L'\\');
}

#if defined(PEER_SETUP_OLLAMA)
static void parse_arguments(int argc, wchar_t** argv, bool* silent, wchar_t* folder, size_t size) {
    for (int i = 1; i < argc; ++i) {
        if (_wcsicmp(argv[i], L"/VERYSILENT") == 0 || _wcsicmp(argv[i], L"/SILENT") == 0)
            *silent = true;
        else if (_wcsnicmp(argv[i], L"/DIR=", 5) == 0)
            _snwprintf(folder, size, L"%ls", argv[i] + 5);
    }
}
#else
// NSIS reads its own command line: words apart by spaces after the program's name; "/D=" ends
// the reading and the rest of the line is the folder.
static void parse_arguments(int argc, wchar_t** argv, bool* silent, wchar_t* folder, size_t size) {
    (void)argc;
    (void)argv;
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        p = wcschr(p + 1, L'"');
        p = p ? p + 1 : L"";
    } else {
        while (*p && *p != L' ' && *p != L'\t')
            ++p;
    }
    for (;;) {
        while (*p == L' ' || *p == L'\t')
            ++p;
        if (!*p)
            break;
        if (wcsncmp(p, L"/D=", 3) == 0) {
            _snwprintf(folder, size, L"%ls", p + 3);
            folder[size - 1] = L'\0';
            size_t length = wcslen(folder);
            while (length > 0 && (folder[length - 1] == L' ' || folder[length - 1] == L'\t'))
                folder[--length] = L'\0';
            break;
        }
        const wchar_t* end = p;
        while (*end && *end != L' ' && *end != L'\t')
            ++end;
        if (end - p == 2 && wcsncmp(p, L"/S", 2) == 0)
            *silent = true;
        p = end;
    }
}
#endif

static void log_run(int argc, wchar_t** argv, bool silent, const wchar_t* folder,
                    const wchar_t* mode) {
    PeerLogLine line;
    if (!peer_log_begin(&line, L"PELORIN_FAKE_SETUP_LOG"))
        return;
    char* product = peer_utf8(PRODUCT);
    peer_log_add(&line, "{\"installer\":\"%s\",\"pid\":%lu,\"argv\":[", product,
                 (unsigned long)GetCurrentProcessId());
    free(product);
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            peer_log_add(&line, ",");
        peer_log_json_wide(&line, argv[i]);
    }
    peer_log_add(&line, "],\"command_line\":");
    peer_log_json_wide(&line, GetCommandLineW());
    peer_log_add(&line, ",\"silent\":%s,\"dir\":", silent ? "true" : "false");
    peer_log_json_wide(&line, folder);
    peer_log_add(&line, ",\"mode\":");
    peer_log_json_wide(&line, mode);
    peer_log_add(&line, "}");
    peer_log_end(&line);
}

int wmain(int argc, wchar_t** argv) {
    bool silent = false;
    wchar_t folder[4096] = L"";
    parse_arguments(argc, argv, &silent, folder, sizeof folder / sizeof folder[0]);
    const wchar_t* mode = setting(L"MODE");
    if (!*mode)
        mode = L"normal";
    log_run(argc, argv, silent, folder, mode);

    if (!silent) {
        fwprintf(stderr, PRODUCT L": not silent; the wizard would wait for a user\n");
        return EXIT_NOT_SILENT;
    }
    if (!is_absolute(folder)) {
        fwprintf(stderr, PRODUCT L": no absolute install folder given\n");
        return EXIT_NO_FOLDER;
    }
    if (wcscmp(mode, L"hang") == 0)
        peer_wait_forever();
    if (wcscmp(mode, L"empty") == 0)
        return 0;

    Sleep((DWORD)_wtol(setting(L"DELAY_MS")));
    if (!peer_mkdir_p(folder)) {
        fwprintf(stderr, PRODUCT L": cannot create %ls\n", folder);
        return EXIT_WRITE_FAILED;
    }
    int placed = place_from_payload(folder);
    if (placed == -1) {
        fwprintf(stderr, PRODUCT L": no payload inside\n");
        return EXIT_NO_PAYLOAD;
    }
    if (placed < 0) {
        fwprintf(stderr, PRODUCT L": cannot place the programs in %ls\n", folder);
        return EXIT_WRITE_FAILED;
    }

#if defined(PEER_SETUP_OLLAMA)
    if (wcscmp(setting(L"START_APP"), L"0") != 0 && !skipped("ollama app.exe")) {
        wchar_t tray[4200];
        _snwprintf(tray, 4200, L"%ls\\ollama app.exe", folder);
        peer_spawn_detached(tray);
    }
#endif
    return 0;
}
