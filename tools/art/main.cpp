// pelorin-art: draws every picture of the program (window backgrounds, buttons, icons) into a
// source tree, at 1x and, for skin images, at 2x. The pictures are committed; the
// art_reproducible test draws them again and compares the bytes.
//
//   pelorin-art ROOT          writes the files under ROOT (the source tree, or a scratch folder)
//   pelorin-art --list        prints the relative paths it writes, one a line

#include "pictures.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs("usage: pelorin-art ROOT | --list\n", argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    const std::vector<art::Picture> pictures = art::AllPictures();
    if (std::strcmp(argv[1], "--list") == 0) {
        for (const art::Picture& picture : pictures)
            for (const art::OutputFile& file : picture.files)
                std::printf("%s\n", file.path.c_str());
        return 0;
    }
    const std::filesystem::path root = argv[1];
    int failures = 0;
    for (const art::Picture& picture : pictures) {
        for (const art::OutputFile& file : picture.files) {
            const std::filesystem::path path = root / file.path;
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            if (error) {
                std::fprintf(stderr, "%s: %s\n", path.parent_path().c_str(),
                             error.message().c_str());
                ++failures;
                continue;
            }
            art::Canvas canvas(picture.width, picture.height, file.scale);
            picture.draw(canvas);
            if (!canvas.WritePng(path.string()))
                ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
