// Stand-in for the model server's tray program on Windows (ollama_app.c is the Linux one). It
// looks whether a model server answers at $OLLAMA_HOST (default 127.0.0.1:11434) and records
// what it found; it starts none itself (the emulator is a python script, which tests start next
// to the program). Then it stays until it is ended, asleep.
//
// Environment:
//   OLLAMA_HOST                      address of the server
//   PELORIN_FAKE_OLLAMA_APP_MODE     normal (default) | noserver (stay, look for no server) |
//                                    exit (end at once)
//   PELORIN_FAKE_OLLAMA_APP_LOG      file that gets one JSON line per start

#include "peer_util_win.h"

#include <windows.h>

#include <stdio.h>

#include <string.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    (void)argc;
    (void)argv;
    const wchar_t* mode = peer_env(L"PELORIN_FAKE_OLLAMA_APP_MODE", L"normal");
    char host[256];
    int port = 0;
    peer_parse_host(peer_env(L"OLLAMA_HOST", NULL), host, sizeof host, &port);

    const char* server = "not running";
    if (wcscmp(mode, L"exit") == 0)
        server = "exit mode";
    else if (wcscmp(mode, L"noserver") == 0)
        server = "noserver mode";
    else if (peer_tcp_answers(host, port, 500))
        server = "already running";

    PeerLogLine line;
    if (peer_log_begin(&line, L"PELORIN_FAKE_OLLAMA_APP_LOG")) {
        wchar_t dir[4096];
        peer_exe_dir(dir, sizeof dir / sizeof dir[0]);
        peer_log_add(&line, "{\"program\":\"ollama app.exe\",\"pid\":%lu,\"host\":",
                     (unsigned long)GetCurrentProcessId());
        peer_log_json(&line, host, strlen(host));
        peer_log_add(&line, ",\"port\":%d,\"server\":", port);
        peer_log_json(&line, server, strlen(server));
        peer_log_add(&line, ",\"dir\":");
        peer_log_json_wide(&line, dir);
        peer_log_add(&line, "}");
        peer_log_end(&line);
    }
    if (wcscmp(mode, L"exit") == 0)
        return 0;
    peer_wait_forever();
}
