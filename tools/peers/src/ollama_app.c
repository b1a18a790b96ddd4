// Stand-in for the model server's tray program. On start it makes sure a model server answers at
// $OLLAMA_HOST (default 127.0.0.1:11434): when none does, it runs "ollama serve" from its own
// folder, or the emulator script directly, as a child that ends together with it. Then it stays
// until it is killed, asleep.
//
// Environment:
//   OLLAMA_HOST                      address of the server (also handed to the server)
//   PELORIN_FAKE_OLLAMA_APP_MODE     normal (default) | noserver (stay, start no server) |
//                                    exit (end at once, start nothing)
//   PELORIN_FAKE_OLLAMA_APP_LOG      file that gets one JSON line per start
//   PELORIN_FAKE_OLLAMA_APP_SERVER_DELAY_MS  wait this long before starting the server (a slow
//                                    machine's start)
//   PELORIN_PEERS_DIR, PELORIN_PYTHON  where the emulator script is and which python runs it

#define _GNU_SOURCE
#include "peer_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t start_server(const char** how) {
    char dir[4096], serve[4352];
    peer_exe_dir(dir, sizeof dir);
    snprintf(serve, sizeof serve, "%s/ollama", dir);
    if (dir[0] && access(serve, X_OK) == 0) {
        *how = "ollama serve";
        char* const argv[] = {serve, "serve", NULL};
        return peer_spawn_tied(argv);
    }
    char script[4096];
    if (!peer_find_model_server(script, sizeof script)) {
        *how = "none: no model_server.py";
        return -1;
    }
    *how = "model_server.py";
    char* python = (char*)peer_env("PELORIN_PYTHON", "python3");
    char* const argv[] = {python, script, NULL};
    return peer_spawn_tied(argv);
}

int main(void) {
    peer_require_kill_scope("ollama-app");
    const char* mode = peer_env("PELORIN_FAKE_OLLAMA_APP_MODE", "normal");
    char host[256];
    int port = 0;
    peer_parse_host(getenv("OLLAMA_HOST"), host, sizeof host, &port);

    const char* server = "not started";
    pid_t child = -1;
    if (strcmp(mode, "exit") == 0) {
        server = "exit mode";
    } else if (strcmp(mode, "noserver") == 0) {
        server = "noserver mode";
    } else if (peer_tcp_answers(host, port, 500)) {
        server = "already running";
    } else {
        long delay = atol(peer_env("PELORIN_FAKE_OLLAMA_APP_SERVER_DELAY_MS", "0"));
        if (delay > 0)
            usleep((useconds_t)(delay * 1000));
        child = start_server(&server);
    }

    PeerLogLine line;
    if (peer_log_begin(&line, "PELORIN_FAKE_OLLAMA_APP_LOG")) {
        char dir[4096];
        peer_exe_dir(dir, sizeof dir);
        fprintf(line.out, "{\"program\":\"ollama-app\",\"pid\":%d,\"host\":", (int)getpid());
        peer_json_string(line.out, host, strlen(host));
        fprintf(line.out, ",\"port\":%d,\"server\":", port);
        peer_json_string(line.out, server, strlen(server));
        fprintf(line.out, ",\"server_pid\":%d,\"dir\":", (int)child);
        peer_json_string(line.out, dir, strlen(dir));
        fputc('}', line.out);
        peer_log_end(&line);
    }

    if (strcmp(mode, "exit") == 0)
        return 0;
    // Reap the server if it ends on its own; the tray program itself stays until killed.
    if (child > 0) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    peer_wait_forever();
}
