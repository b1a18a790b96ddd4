#pragma once
// Every picture the windows, the tray and the desktop need, with the files each one is written to
// (paths relative to the source tree).

#include "canvas.h"

#include <functional>
#include <string>
#include <vector>

namespace art {

struct OutputFile {
    int scale = 1;
    std::string path;
};

struct Picture {
    std::string name;
    int width = 0, height = 0; // design pixels
    std::vector<OutputFile> files;
    std::function<void(Canvas&)> draw;
};

std::vector<Picture> AllPictures();

} // namespace art
