#pragma once
// File system primitives. Paths are wide strings; every function reports failure by its result
// and never throws.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool PathExists(const std::wstring& path);
bool IsFile(const std::wstring& path);   // exists and is not a folder
bool IsFolder(const std::wstring& path); // exists and is a folder
std::optional<std::uint64_t> FileSize(const std::wstring& path);

// Creates one folder; true when it exists afterwards.
bool MakeFolder(const std::wstring& path);
bool RemoveFile(const std::wstring& path);                          // a file or an empty folder
bool RemoveTree(const std::wstring& path);                          // a folder and everything in it
bool MoveReplace(const std::wstring& from, const std::wstring& to); // rename, replacing `to`
bool CopyReplace(const std::wstring& from, const std::wstring& to); // copy, replacing `to`

std::optional<std::string> ReadWholeFile(const std::wstring& path,
                                         std::uint64_t maxBytes = UINT64_MAX);
// The first `count` bytes of a regular file (fewer when it is shorter).
std::optional<std::string> ReadFilePrefix(const std::wstring& path, std::size_t count);
// Writes through a temporary file in the same folder and renames it over the target. On Windows
// the rename is MoveFileExW with write-through; a read-only target, or one another process has
// open, may refuse it (the file then stays as it was).
bool WriteFileAtomic(const std::wstring& path, std::string_view bytes);
// The path with links at its last component followed (each read relative to its own folder), so a
// write through a temporary file replaces what a link points to and the link stays. The path
// itself when it is no link; nothing when the links go round. Where the last link points to
// nothing, the path it names (on Windows: the path itself).
std::optional<std::wstring> FollowLinks(const std::wstring& path);

// A file written piece by piece (downloads). It is opened write-only and close-on-exec (on
// Windows: not inherited by child processes) and never through a symbolic link at its last
// component, so a link planted at a download's name cannot steer the bytes elsewhere. On Windows
// other processes may read, rename and delete the file while it is open, as they can on Linux.
class OutputFile {
public:
    enum class Mode {
        Truncate,     // create the file or empty it
        Keep,         // create the file or open it keeping its bytes (a download to continue)
        UniqueBeside, // a new file with a unique name beside the given path; Path() tells it
    };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(const std::wstring& path, Mode mode);
#ifdef _WIN32
    bool IsOpen() const { return handle_ != nullptr; }
#else
    bool IsOpen() const { return fd_ >= 0; }
#endif
    const std::wstring& Path() const { return path_; }

    // Cuts the file to `size` bytes; the next write goes there.
    bool Resize(std::uint64_t size);
    // Appends at the write position; returns the bytes written, short on a full disk.
    std::size_t Write(const char* data, std::size_t size);
    // Bytes written by this object plus the size it was cut to.
    std::uint64_t Position() const { return position_; }
    // Flushes the file's data to the disk.
    bool Sync();
    // False when the file could not be closed cleanly (its last bytes may be lost).
    bool Close();

private:
#ifdef _WIN32
    void* handle_ = nullptr; // the file's HANDLE; null when closed
#else
    int fd_ = -1;
#endif
    std::wstring path_;
    std::uint64_t position_ = 0;
};

// Joins with exactly one separator between the parts.
std::wstring JoinPath(const std::wstring& a, const std::wstring& b);

// Native (UTF-8) form of a wide path, for the few places that call the OS directly. On Windows the
// C library's narrow functions read such a path in the active code page, so they find it only
// when the program runs with UTF-8 as its code page; prefer the functions above.
std::string NativePath(const std::wstring& path);

// fopen for a wide path, with the C library's mode letters ("rb", "ab", ...). The stream is never
// inherited by programs we start.
std::FILE* OpenCFile(const std::wstring& path, const char* mode);

} // namespace platform
