// Stand-in for the model server program on Windows (ollama.c is the Linux one). The emulator it
// runs on Linux is a python script, which a Windows program under Wine cannot start: here
// "ollama.exe serve" stays, asleep, until it is ended (tests start the emulator themselves, next
// to the program); "ollama.exe --version" prints a version; anything else ends at once with 0.
// PELORIN_FAKE_OLLAMA_EXE_LOG, when set, gets one JSON line per start (its arguments).

#include "peer_util_win.h"

#include <windows.h>

#include <stdio.h>

#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    PeerLogLine line;
    if (peer_log_begin(&line, L"PELORIN_FAKE_OLLAMA_EXE_LOG")) {
        peer_log_add(&line, "{\"program\":\"ollama.exe\",\"pid\":%lu,\"args\":[",
                     (unsigned long)GetCurrentProcessId());
        for (int i = 1; i < argc; ++i) {
            if (i > 1)
                peer_log_add(&line, ",");
            peer_log_json_wide(&line, argv[i]);
        }
        peer_log_add(&line, "]}");
        peer_log_end(&line);
    }
    if (argc > 1 && wcscmp(argv[1], L"serve") == 0)
        peer_wait_forever();
    if (argc > 1 && (wcscmp(argv[1], L"--version") == 0 || wcscmp(argv[1], L"-v") == 0 ||
                     wcscmp(argv[1], L"version") == 0)) {
        wprintf(L"ollama version is 0.5.7 (stand-in)\n");
        return 0;
    }
    return 0;
}
