#pragma once
// Small POSIX helpers shared by the Linux back end: owned descriptors, checked conversion of wide
// paths to OS paths, whole-file reads with a clear outcome, and folder trees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// The UTF-8 form of a wide path, or nothing when the OS could not take it as given: empty, with an
// embedded NUL (which would silently shorten it) or PATH_MAX bytes or longer.
std::optional<std::string> OsPath(std::wstring_view path);

// Environment variable as text; nothing when unset or empty.
std::optional<std::string> EnvText(const char* name);

enum class ReadOutcome { Ok, Missing, TooLarge, Failed };
// Reads a regular file completely. Missing means the path does not exist.
ReadOutcome ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& out);

// Creates a new, empty temporary file beside `path` (same folder, so a rename onto `path` is
// atomic) with the given permission bits less the umask. Invalid descriptor on failure.
UniqueFd CreateTempBeside(const std::string& path, unsigned mode, std::string& tempName);

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
// `path`. The temporary file is removed on any failure, so `path` is either old or new, never half
// written. An existing target keeps its permission bits; a new one gets 0666 less the umask.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);

// Creates the folder and its missing parents with `mode`; true when it is a folder afterwards.
bool MakeFolderTree(const std::string& path, unsigned mode);

// Target of a symbolic link such as /proc/<pid>/exe; nothing when it cannot be read.
std::optional<std::string> ReadLink(const std::string& path);

// RuntimeDir() + name + suffix; empty unless `name` is a plain file name (no '/', NUL, "." or
// "..").
std::wstring RuntimeFilePath(const std::wstring& name, const wchar_t* suffix);

// The program file behind a /proc/<pid>/exe link. A program file replaced or removed while
// running still names the path it was started from (the kernel's " (deleted)" mark is dropped).
std::optional<std::string> ReadExeLink(const std::string& link);

// Parent folder of an absolute or relative path ("" for a bare name, "/" for "/x").
std::string ParentOf(const std::string& path);

} // namespace platform::posix
