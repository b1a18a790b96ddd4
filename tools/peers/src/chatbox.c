// Stand-in for the chat client. On start it reads its settings file, as the real client does, and
// records what it found; then it stays (until killed) or ends at once.
//
// Settings file: $PELORIN_FAKE_CHATBOX_CONFIG when set, else
//   ($XDG_CONFIG_HOME or ~/.config) / ($PELORIN_CHATBOX_SETTINGS_DIR or "xyz.chatboxapp.app") /
//   config.json
// Environment:
//   PELORIN_FAKE_CHATBOX_MODE   stay (default) | exit | save (stay, and write the settings file
//                               back as it was found every millisecond, through a temporary
//                               file, as a client saving its state would; a change made while
//                               it runs does not last)
//   PELORIN_FAKE_CHATBOX_LOG    file that gets one JSON line per start:
//                               {"program","pid","config","found","content","args","appimage",
//                               "appdir"}; the last two are the variables an AppImage runtime
//                               sets for its AppRun (null when unset)

#define _GNU_SOURCE
#include "peer_util.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define DEFAULT_SETTINGS_DIR "xyz.chatboxapp.app"
#define SETTINGS_LIMIT (4u * 1024u * 1024u)

static void settings_path(char* out, size_t size) {
    const char* explicit_path = getenv("PELORIN_FAKE_CHATBOX_CONFIG");
    if (explicit_path && *explicit_path) {
        snprintf(out, size, "%s", explicit_path);
        return;
    }
    const char* folder = peer_env("PELORIN_CHATBOX_SETTINGS_DIR", DEFAULT_SETTINGS_DIR);
    const char* config_home = getenv("XDG_CONFIG_HOME");
    if (config_home && *config_home)
        snprintf(out, size, "%s/%s/config.json", config_home, folder);
    else
        snprintf(out, size, "%s/.config/%s/config.json", peer_env("HOME", ""), folder);
}

int main(int argc, char** argv) {
    peer_require_kill_scope("chatbox");
    char path[4096];
    settings_path(path, sizeof path);
    size_t size = 0;
    char* content = peer_read_file(path, SETTINGS_LIMIT, &size);

    PeerLogLine line;
    if (peer_log_begin(&line, "PELORIN_FAKE_CHATBOX_LOG")) {
        fprintf(line.out, "{\"program\":\"chatbox\",\"pid\":%d,\"config\":", (int)getpid());
        peer_json_string(line.out, path, strlen(path));
        fprintf(line.out, ",\"found\":%s,\"content\":", content ? "true" : "false");
        if (content)
            peer_json_string(line.out, content, size);
        else
            fputs("null", line.out);
        fputs(",\"args\":[", line.out);
        for (int i = 1; i < argc; ++i) {
            if (i > 1)
                fputc(',', line.out);
            peer_json_string(line.out, argv[i], strlen(argv[i]));
        }
        fputc(']', line.out);
        static const char* const kRuntimeVariables[][2] = {{"appimage", "APPIMAGE"},
                                                           {"appdir", "APPDIR"}};
        for (size_t i = 0; i < 2; ++i) {
            const char* value = getenv(kRuntimeVariables[i][1]);
            fprintf(line.out, ",\"%s\":", kRuntimeVariables[i][0]);
            if (value)
                peer_json_string(line.out, value, strlen(value));
            else
                fputs("null", line.out);
        }
        fputc('}', line.out);
        peer_log_end(&line);
    }

    const char* mode = peer_env("PELORIN_FAKE_CHATBOX_MODE", "stay");
    if (strcmp(mode, "exit") == 0) {
        free(content);
        return 0;
    }
    if (strcmp(mode, "save") == 0 && content) {
        // Saved through a temporary file and a rename, so the file is whole whenever it is read.
        for (;;) {
            peer_write_file(path, content, size, 0600);
            usleep(1000);
        }
    }
    free(content);
    peer_wait_forever();
}
