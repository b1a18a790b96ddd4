#pragma once
// Tells a window when a file has been saved. Editors save in different ways (writing in place,
// or writing a new file and renaming it over the old one), so the folder is watched and every
// finished write or rename onto the file's name counts as a save.

#include "platform/message_queue.h"

#include <memory>
#include <string>

namespace platform {

class FileWatcher {
public:
    virtual ~FileWatcher() = default;
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

protected:
    FileWatcher() = default;
};

// Posts `message` (wParam and lParam 0) to `window` after each save of `path`. Null when the
// folder cannot be watched. Destroying the watcher stops the posts.
std::unique_ptr<FileWatcher> WatchFile(const std::wstring& path, WindowHandle window,
                                       std::uint32_t message);

} // namespace platform
