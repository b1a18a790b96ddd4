// Stand-in for the chat client's AppImage (an AppImage type-2 runtime followed by its image), as
// it behaves on a machine without FUSE 2. The image is a payload appended by pack_appimage.py.
//
//   X.AppImage --appimage-extract   unpacks the whole image into ./squashfs-root of the current
//                                   folder (created when missing, written over when present),
//                                   printing each path it writes, and ends with status 0
//   APPIMAGE_EXTRACT_AND_RUN=1 X.AppImage ARGS...   (or X.AppImage --appimage-extract-and-run ARGS)
//                                   unpacks into a new folder under $TMPDIR (else /tmp), runs its
//                                   AppRun with ARGS and APPIMAGE (this file), APPDIR (that
//                                   folder), ARGV0 and OWD set, removes the folder once AppRun
//                                   has ended and ends with AppRun's status. A stop signal sent
//                                   to us goes to AppRun.
//   anything else                   would mount the image with FUSE: prints the runtime's
//                                   "cannot load libfuse.so.2" message and ends with status 127
//
// Environment:
//   PELORIN_FAKE_APPIMAGE_MODE  normal (default) | broken (unpacking stops half-way through the
//                               image, status 1)
//   PELORIN_FAKE_APPIMAGE_LOG   file that gets one JSON line per run:
//                               {"program","pid","argv","cwd","mode","extract_and_run"}

#define _GNU_SOURCE
#include "peer_util.h"

#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define EXIT_BROKEN 1
#define EXIT_NO_FUSE 127

static const char kNoFuse[] = "dlopen(): error loading libfuse.so.2\n"
                              "\n"
                              "AppImages require FUSE to run. \n"
                              "You might still be able to extract the contents of this AppImage \n"
                              "if you run it with the --appimage-extract option. \n";

// Names stay inside the folder they are unpacked into.
static bool safe_name(const char* name) {
    if (name[0] == '/')
        return false;
    for (const char* part = name; part; part = strchr(part, '/')) {
        if (*part == '/')
            ++part;
        if (strncmp(part, "..", 2) == 0 && (part[2] == '/' || part[2] == '\0'))
            return false;
    }
    return true;
}

static bool make_parent(const char* path) {
    char parent[8192];
    snprintf(parent, sizeof parent, "%s", path);
    char* slash = strrchr(parent, '/');
    if (!slash)
        return true;
    *slash = '\0';
    return peer_mkdir_p(parent);
}

static bool place_entry(const PeerPayload* payload, const PeerPayloadEntry* entry,
                        const char* path) {
    if (!make_parent(path))
        return false;
    mode_t type = entry->mode & S_IFMT;
    if (type == S_IFDIR)
        return peer_mkdir_p(path) && chmod(path, entry->mode & 07777) == 0;
    char* data = peer_payload_read(payload, entry);
    if (!data)
        return false;
    bool ok;
    if (type == S_IFLNK) {
        if (unlink(path) != 0 && errno != ENOENT)
            ok = false;
        else
            ok = symlink(data, path) == 0;
    } else {
        ok = peer_write_file(path, data, entry->size, entry->mode & 07777);
    }
    free(data);
    return ok;
}

// Unpacks the image into `root`. `shown`, when set, is how the paths are printed. False when the
// image is damaged, cannot be written, or the broken mode stopped it.
static bool unpack(const char* root, const char* shown, bool broken) {
    PeerPayload payload;
    if (!peer_payload_open(&payload)) {
        fprintf(stderr, "This AppImage carries no image\n");
        return false;
    }
    if (!peer_mkdir_p(root)) {
        fprintf(stderr, "Failed to create %s: %s\n", root, strerror(errno));
        peer_payload_close(&payload);
        return false;
    }
    uint32_t stop_after = broken ? payload.count / 2 : payload.count;
    uint32_t placed = 0;
    PeerPayloadEntry entry;
    while (placed < stop_after && peer_payload_next(&payload, &entry)) {
        char path[8192];
        snprintf(path, sizeof path, "%s/%s", root, entry.name);
        if (!safe_name(entry.name) || !place_entry(&payload, &entry, path)) {
            fprintf(stderr, "Failed to write %s\n", path);
            break;
        }
        if (shown)
            printf("%s/%s\n", shown, entry.name);
        ++placed;
    }
    peer_payload_close(&payload);
    fflush(stdout);
    if (placed == payload.count)
        return true;
    fprintf(stderr, "Failed to extract the image (%u of %u entries written)\n", placed,
            payload.count);
    return false;
}

static int remove_one(const char* path, const struct stat* info, int flag, struct FTW* walk) {
    (void)info;
    (void)flag;
    (void)walk;
    remove(path);
    return 0;
}

static void remove_tree(const char* path) {
    nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

static int run_extracted(int argc, char** argv, int first_argument, bool broken) {
    char folder[4096];
    snprintf(folder, sizeof folder, "%s/appimage_extracted_XXXXXX", peer_env("TMPDIR", "/tmp"));
    if (!mkdtemp(folder)) {
        fprintf(stderr, "Failed to create a folder in %s: %s\n", peer_env("TMPDIR", "/tmp"),
                strerror(errno));
        return EXIT_BROKEN;
    }
    if (!unpack(folder, NULL, broken)) {
        remove_tree(folder);
        return EXIT_BROKEN;
    }
    char self[4096], cwd[4096], apprun[4200];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = '\0';
    snprintf(apprun, sizeof apprun, "%s/AppRun", folder);
    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", folder, 1);
    setenv("ARGV0", argv[0], 1);
    setenv("OWD", cwd, 1);

    char** child_argv = calloc((size_t)(argc - first_argument + 2), sizeof *child_argv);
    if (!child_argv) {
        remove_tree(folder);
        return EXIT_BROKEN;
    }
    child_argv[0] = apprun;
    for (int i = first_argument; i < argc; ++i)
        child_argv[i - first_argument + 1] = argv[i];
    int status = peer_run_forwarding(child_argv);
    free(child_argv);
    remove_tree(folder);
    if (status < 0) {
        fprintf(stderr, "Failed to run %s\n", apprun);
        return EXIT_NO_FUSE;
    }
    return status;
}

static void log_run(int argc, char** argv, const char* mode, bool extract_and_run) {
    PeerLogLine line;
    if (!peer_log_begin(&line, "PELORIN_FAKE_APPIMAGE_LOG"))
        return;
    fprintf(line.out, "{\"program\":\"appimage\",\"pid\":%d,\"argv\":[", (int)getpid());
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            fputc(',', line.out);
        peer_json_string(line.out, argv[i], strlen(argv[i]));
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = '\0';
    fputs("],\"cwd\":", line.out);
    peer_json_string(line.out, cwd, strlen(cwd));
    fputs(",\"mode\":", line.out);
    peer_json_string(line.out, mode, strlen(mode));
    fprintf(line.out, ",\"extract_and_run\":%s}", extract_and_run ? "true" : "false");
    peer_log_end(&line);
}

int main(int argc, char** argv) {
    const char* mode = peer_env("PELORIN_FAKE_APPIMAGE_MODE", "normal");
    bool broken = strcmp(mode, "broken") == 0;
    bool extract = argc > 1 && strcmp(argv[1], "--appimage-extract") == 0;
    bool run_option = argc > 1 && strcmp(argv[1], "--appimage-extract-and-run") == 0;
    bool extract_and_run =
        !extract && (run_option || strcmp(peer_env("APPIMAGE_EXTRACT_AND_RUN", ""), "1") == 0);
    log_run(argc, argv, mode, extract_and_run);

    if (extract)
        return unpack("squashfs-root", "squashfs-root", broken) ? 0 : EXIT_BROKEN;
    if (extract_and_run)
        return run_extracted(argc, argv, run_option ? 2 : 1, broken);
    fputs(kNoFuse, stderr);
    return EXIT_NO_FUSE;
}
