// Stand-in for the chat client on Windows (chatbox.c is the Linux one). On start it reads its
// settings file, as the real client does, and records what it found; then it stays (until it is
// ended) or ends at once.
//
// Settings file: %PELORIN_FAKE_CHATBOX_CONFIG% when set, else
//   %APPDATA%\(%PELORIN_CHATBOX_SETTINGS_DIR% or "xyz.chatboxapp.app")\config.json
// Environment:
//   PELORIN_FAKE_CHATBOX_MODE   stay (default) | exit | save (stay, and write the settings file
//                               back as it was found every millisecond, as a client saving its
//                               state would)
//   PELORIN_FAKE_CHATBOX_LOG    file that gets one JSON line per start:
//                               {"program","pid","config","found","content","args"}

#include "peer_util_win.h"

#include <windows.h>

#include <stdio.h>

#include <stdlib.h>
#include <wchar.h>

#define SETTINGS_LIMIT (4u * 1024u * 1024u)

static void settings_path(wchar_t* out, size_t size) {
    const wchar_t* explicit_path = peer_env(L"PELORIN_FAKE_CHATBOX_CONFIG", NULL);
    if (explicit_path)
        _snwprintf(out, size, L"%ls", explicit_path);
    else
        _snwprintf(out, size, L"%ls\\%ls\\config.json", peer_env(L"APPDATA", L""),
                   peer_env(L"PELORIN_CHATBOX_SETTINGS_DIR", L"xyz.chatboxapp.app"));
    out[size - 1] = L'\0';
}

int wmain(int argc, wchar_t** argv) {
    wchar_t path[4096];
    settings_path(path, sizeof path / sizeof path[0]);
    size_t size = 0;
    char* content = peer_read_file(path, SETTINGS_LIMIT, &size);

    PeerLogLine line;
    if (peer_log_begin(&line, L"PELORIN_FAKE_CHATBOX_LOG")) {
        peer_log_add(&line, "{\"program\":\"Chatbox.exe\",\"pid\":%lu,\"config\":",
                     (unsigned long)GetCurrentProcessId());
        peer_log_json_wide(&line, path);
        peer_log_add(&line, ",\"found\":%s,\"content\":", content ? "true" : "false");
        if (content)
            peer_log_json(&line, content, size);
        else
            peer_log_add(&line, "null");
        peer_log_add(&line, ",\"args\":[");
        for (int i = 1; i < argc; ++i) {
            if (i > 1)
                peer_log_add(&line, ",");
            peer_log_json_wide(&line, argv[i]);
        }
        peer_log_add(&line, "]}");
        peer_log_end(&line);
    }

    const wchar_t* mode = peer_env(L"PELORIN_FAKE_CHATBOX_MODE", L"stay");
    if (wcscmp(mode, L"exit") == 0) {
        free(content);
        return 0;
    }
    if (wcscmp(mode, L"save") == 0 && content) {
        for (;;) {
            peer_write_file(path, content, size);
            Sleep(1);
        }
    }
    free(content);
    peer_wait_forever();
}
