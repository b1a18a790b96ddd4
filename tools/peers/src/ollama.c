// Stand-in for the model server program. "ollama serve" runs the emulator in the foreground (as a
// child tied to this process, so killing "ollama" ends the server); "ollama --version" prints a
// version; anything else ends at once with status 0. The server reads the environment as the real
// one does: OLLAMA_HOST and OLLAMA_MODELS; other OLLAMA_* settings (OLLAMA_NOPRUNE) are accepted
// and change nothing here.

#define _GNU_SOURCE
#include "peer_util.h"

#include <string.h>

static int serve(void) {
    char script[4096];
    if (!peer_find_model_server(script, sizeof script)) {
        fprintf(stderr, "ollama: model_server.py not found (set PELORIN_PEERS_DIR)\n");
        return 1;
    }
    char* python = (char*)peer_env("PELORIN_PYTHON", "python3");
    char* const argv[] = {python, script, NULL};
    int status = peer_run_forwarding(argv);
    return status < 0 ? 1 : status;
}

int main(int argc, char** argv) {
    peer_require_kill_scope("ollama");
    if (argc > 1 && strcmp(argv[1], "serve") == 0)
        return serve();
    if (argc > 1 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-v") == 0 ||
                     strcmp(argv[1], "version") == 0)) {
        printf("ollama version is 0.5.7 (stand-in)\n");
        return 0;
    }
    return 0;
}
