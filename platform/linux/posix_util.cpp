/*
 * Wraps POSIX calls so that failure comes back as an empty value, false, an invalid descriptor or
 * an outcome. ReplaceFileAtomically ties several together: CreateTempBeside makes the file,
 * WriteAll fills it, and after the rename SyncFolder flushes the folder that ParentOf names.
 * MakeFolderTree climbs with ParentOf too. The only state kept between calls is the counter for
 * temporary names.
 */
#include "platform/linux/posix_util.h"

#include "platform/folders.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/utf.h"

namespace platform::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The source gives up its descriptor before we take it, so it has one owner and is closed
        // once.
        Reset(other.Release());
    }
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Takes ownership of `fd`, which must not be the descriptor already held, as that one is closed
// first.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::optional<std::string> OsPath(std::wstring_view path) {
    if (path.empty() || path.find(L'\0') != std::wstring_view::npos) {
        return std::nullopt;
    }
    std::string native = cf::WideToUtf8(path);
    // PATH_MAX counts the terminating NUL, so a path of exactly that many bytes is already too
    // long.
    if (native.size() >= PATH_MAX) {
        return std::nullopt;
    }
    return native;
}

std::optional<std::string> EnvText(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {

// A write may take only part of the bytes, so the loop goes on with the rest and retries after a
// signal.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Flushes a folder's entries so a rename inside it survives a crash; best effort.
void SyncFolder(const std::string& folder) {
    // ParentOf gives "" for a bare name, which here means the current folder.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) {
        ::fsync(dir.Get());
    }
}

} // namespace

// `out` counts only on Ok: after a read error it may still hold the part read so far.
ReadOutcome ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& out) {
    out.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
        // ENOTDIR means a parent in the path is not a folder, so the file can't exist either.
        return (errno == ENOENT || errno == ENOTDIR) ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ReadOutcome::Failed;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return ReadOutcome::TooLarge;
    }
    // The size is only a hint: the file may grow while we read (and /proc files report 0).
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadOutcome::Failed;
        }
        if (n == 0) {
            break;
        }
        // Checked before appending, so `out` never outgrows the limit: with maxBytes 10, a file of
        // 10 bytes passes and one of 11 is TooLarge.
        if (out.size() + static_cast<std::uint64_t>(n) > maxBytes) {
            out.clear();
            return ReadOutcome::TooLarge;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return ReadOutcome::Ok;
}

UniqueFd CreateTempBeside(const std::string& path, unsigned mode, std::string& tempName) {
    static std::atomic<unsigned> counter{0};
    if (path.empty() || path.back() == '/') {
        return UniqueFd();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The pid keeps processes apart and the counter keeps threads and repeated calls apart:
        // "a.txt" in process 42 first gives "a.txt.tmp-42-0".
        tempName = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (tempName.size() >= PATH_MAX) {
            return UniqueFd();
        }
        UniqueFd fd(
            ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        // Only a name already taken is worth another try; other errors would just repeat.
        if (fd.Valid() || errno != EEXIST) {
            return fd;
        }
    }
    return UniqueFd();
}

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
    std::string temp;
    UniqueFd fd = CreateTempBeside(path, 0666, temp);
    if (!fd.Valid()) {
        return false;
    }
    struct stat existing {};
    bool ok = true;
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        // Unlike the mode given to open, fchmod ignores the umask, so the old bits carry over
        // exactly.
        ok = ::fchmod(fd.Get(), existing.st_mode & 07777) == 0;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
    // The close stands first so that it runs even after a failed step, and its own error counts as
    // a failure.
    ok = (::close(fd.Release()) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolder(ParentOf(path));
    return true;
}

bool MakeFolderTree(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (errno != ENOENT) {
        return false;
    }
    // For "a/b/c" with only "a" present, the recursion makes "a/b" and then "a/b/c". It ends at an
    // existing folder, an empty parent or a path that is its own parent, such as "/".
    std::string parent = ParentOf(path);
    if (!parent.empty() && parent != path && !MakeFolderTree(parent, mode)) {
        return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) {
        return true;
    }
    // Someone else may have made the folder since the first stat, which is fine as long as it is a
    // folder.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink cuts a long target without saying so, so a full buffer is treated as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> ReadExeLink(const std::string& link) {
    auto exe = ReadLink(link);
    static constexpr std::string_view kDeleted = " (deleted)";
    if (exe && exe->ends_with(kDeleted)) {
        exe->resize(exe->size() - kDeleted.size());
    }
    return exe;
}

// Works on the text alone: "a//b/" is trimmed to "a//b", cut to "a/" and trimmed again to "a".
std::string ParentOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) {
        return "";
    }
    if (slash == 0) {
        return "/";
    }
    std::string parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    return parent;
}

std::wstring RuntimeFilePath(const std::wstring& name, const wchar_t* suffix) {
    // The explicit length 2 keeps the NUL among the refused characters; without it the string
    // would end after '/'.
    if (name.empty() || name == L"." || name == L".." ||
        name.find_first_of(std::wstring(L"/\0", 2)) != std::wstring::npos) {
        return {};
    }
    std::wstring dir = RuntimeDir();
    // Must come before dir.back(), which needs a non-empty string.
    if (dir.empty()) {
        return {};
    }
    if (dir.back() != kPathSeparator) {
        dir += kPathSeparator;
    }
    return dir + name + suffix;
}

} // namespace platform::posix
