// Stand-in for the model server program. "ollama serve" runs the emulator in the foreground (as a
// child tied to this process, so killing "ollama" ends the server); "ollama --version" prints a
// version; anything else ends at once with status 0.

#define _GNU_SOURCE
#include "peer_util.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t child_pid = 0;

static void forward(int signum) {
    if (child_pid > 0)
        kill((pid_t)child_pid, signum);
}

static int serve(void) {
    char script[4096];
    if (!peer_find_model_server(script, sizeof script)) {
        fprintf(stderr, "ollama: model_server.py not found (set PELORIN_PEERS_DIR)\n");
        return 1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = forward;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    // A stop that arrives while the child is being started waits until its pid is known.
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &previous);
    char* python = (char*)peer_env("PELORIN_PYTHON", "python3");
    char* const argv[] = {python, script, NULL};
    pid_t child = peer_spawn_tied(argv);
    child_pid = child;
    sigprocmask(SIG_SETMASK, &previous, NULL);
    if (child < 0)
        return 1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "serve") == 0)
        return serve();
    if (argc > 1 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-v") == 0 ||
                     strcmp(argv[1], "version") == 0)) {
        printf("ollama version is 0.5.7 (stand-in)\n");
        return 0;
    }
    return 0;
}
