// Writes the descriptors it was started with, one number a line, to the file named by its
// argument; the descriptor of its own listing is left out.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    char list[8192];
    size_t used = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 3;
    const int own = dirfd(dir);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL && used < sizeof list - 16) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = atoi(entry->d_name);
        if (fd != own)
            used += (size_t)snprintf(list + used, sizeof list - used, "%d\n", fd);
    }
    closedir(dir);
    FILE* out = fopen(argv[1], "w");
    if (!out)
        return 4;
    fwrite(list, 1, used, out);
    return fclose(out) == 0 ? 0 : 5;
}
