/*
 * Wraps Linux file calls for wide-character paths: queries, removal, moves, copies, reads and an
 * incremental writer. Where OsPath cannot convert a path, the call fails without touching the
 * disk. Copies go through a temporary file that is synced and then renamed over the target.
 * OutputFile instead writes straight to the file it opened: it owns one descriptor from Open to
 * Close and keeps position_ in step with the file offset.
 */
#include "platform/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/posix_util.h"
#include "support/utf.h"

namespace platform {

using posix::OsPath;
using posix::UniqueFd;

namespace {

// As the kernel's own limit for a path's links.
constexpr int kLinkHopLimit = 40;

// stat follows links, so a dangling link counts as nothing there. PathExists, IsFile, IsFolder and
// FileSize all answer from this.
std::optional<struct stat> StatOf(const std::wstring& path) {
    auto native = OsPath(path);
    struct stat st {};
    if (!native || ::stat(native->c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st;
}

// Removes every entry of an open folder, never following symbolic links: a link inside the tree
// is removed itself, not what it points to.
bool EmptyFolderAt(int dirFd) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and dirFd stays
    // open for the unlinkat calls and the caller.
    int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Trying unlink first removes files and links without a stat. A folder refuses with EISDIR
        // on Linux, or EPERM as POSIX has it, and only then is it opened and emptied.
        if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
            continue;
        }
        if (errno != EISDIR && errno != EPERM) {
            // One failure does not stop the walk: the remaining entries are still tried, and the
            // false result keeps the caller from removing this folder.
            ok = false;
            continue;
        }
        UniqueFd child(
            ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.Valid() || !EmptyFolderAt(child.Get()) ||
            ::unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0) {
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

bool CopyContents(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        // write may take only a part: if 40000 of 65536 bytes go out, done is 40000 and the next
        // call offers the other 25536.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += w;
        }
    }
}

// Copies a regular file through a temporary file beside the target, so the target is replaced
// whole or not at all.
bool CopyFileOver(const std::string& from, const std::string& to) {
    UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!src.Valid() || ::fstat(src.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::string temp;
    // Only the permission bits pass to the copy; a set-user-ID file of mode 04755 becomes 0755.
    UniqueFd dst = posix::CreateTempBeside(to, st.st_mode & 0777, temp);
    if (!dst.Valid()) {
        return false;
    }
    // The data is synced before the rename, otherwise a crash could leave the target's name on
    // incomplete content.
    bool ok = CopyContents(src.Get(), dst.Get()) && ::fsync(dst.Get()) == 0;
    // Release gives up ownership so the descriptor is closed once, here, where an error still
    // counts. The close stands before "&& ok" so that it also runs after a failed copy.
    ok = (::close(dst.Release()) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), to.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

} // namespace

bool PathExists(const std::wstring& path) {
    return StatOf(path).has_value();
}

bool IsFile(const std::wstring& path) {
    auto st = StatOf(path);
    // Devices, pipes and sockets count as files here; FileSize is stricter and takes regular files
    // only.
    return st && !S_ISDIR(st->st_mode);
}

bool IsFolder(const std::wstring& path) {
    auto st = StatOf(path);
    return st && S_ISDIR(st->st_mode);
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    auto st = StatOf(path);
    if (!st || !S_ISREG(st->st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st->st_size);
}

bool MakeFolder(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    if (::mkdir(native->c_str(), 0777) == 0) {
        return true;
    }
    // An existing folder, or a link to one, is success; an existing file is not. errno is tested
    // first because the stat inside IsFolder can overwrite it.
    return errno == EEXIST && IsFolder(path);
}

bool RemoveFile(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    if (::unlink(native->c_str()) == 0) {
        return true;
    }
    // An empty folder is removed as well. One with entries makes rmdir fail and stays whole;
    // RemoveTree handles those.
    return (errno == EISDIR || errno == EPERM) && ::rmdir(native->c_str()) == 0;
}

bool RemoveTree(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    // A file or a link is removed as it is; only a real folder is walked.
    if (::unlink(native->c_str()) == 0) {
        return true;
    }
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    UniqueFd dir(::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
        return false;
    }
    bool emptied = EmptyFolderAt(dir.Get());
    return emptied && ::rmdir(native->c_str()) == 0;
}

bool MoveReplace(const std::wstring& from, const std::wstring& to) {
    auto src = OsPath(from);
    auto dst = OsPath(to);
    if (!src || !dst) {
        return false;
    }
    if (::rename(src->c_str(), dst->c_str()) == 0) {
        return true;
    }
    // Across volumes a file is copied and then removed; folders are not moved that way.
    if (errno != EXDEV || !CopyFileOver(*src, *dst)) {
        return false;
    }
    // If this fails, the result is false although the copy is already in place, and both files
    // exist.
    return ::unlink(src->c_str()) == 0;
}

bool CopyReplace(const std::wstring& from, const std::wstring& to) {
    auto src = OsPath(from);
    auto dst = OsPath(to);
    return src && dst && CopyFileOver(*src, *dst);
}

std::optional<std::string> ReadWholeFile(const std::wstring& path, std::uint64_t maxBytes) {
    auto native = OsPath(path);
    if (!native) {
        return std::nullopt;
    }
    std::string bytes;
    if (posix::ReadRegularFile(*native, maxBytes, bytes) != posix::ReadOutcome::Ok) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> ReadFilePrefix(const std::wstring& path, std::size_t count) {
    auto native = OsPath(path);
    if (!native) {
        return std::nullopt;
    }
    posix::UniqueFd fd(::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string bytes(count, '\0');
    std::size_t got = 0;
    // Reading goes on until count bytes or the end of the file: asking for 512 bytes of a 100-byte
    // file returns 100.
    while (got < count) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, count - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

bool WriteFileAtomic(const std::wstring& path, std::string_view bytes) {
    auto native = OsPath(path);
    return native && posix::ReplaceFileAtomically(*native, bytes);
}

// Resolves links in the last path component only. A path that is not a link, or does not exist,
// comes back as it stands.
std::optional<std::wstring> FollowLinks(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return std::nullopt;
    }
    std::string at = *native;
    // Links that point at each other never reach a non-link, so the hop limit ends the loop with
    // no result.
    for (int hop = 0; hop < kLinkHopLimit; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return cf::Utf8ToWide(at);
        }
        const std::optional<std::string> target = posix::ReadLink(at);
        if (!target) {
            return std::nullopt;
        }
        if (target->front() == '/') {
            at = *target;
        } else {
            const auto slash = at.find_last_of('/');
            // A relative target counts from the folder that holds the link: /opt/app/run pointing
            // to ../v2/run gives /opt/app/../v2/run.
            at = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + *target;
        }
    }
    return std::nullopt;
}

OutputFile::~OutputFile() {
    Close();
}

bool OutputFile::Open(const std::wstring& path, Mode mode) {
    // The earlier file is closed even when the new open then fails.
    Close();
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    if (mode == Mode::UniqueBeside) {
        std::string temp;
        posix::UniqueFd fd = posix::CreateTempBeside(*native, 0644, temp);
        if (!fd.Valid()) {
            return false;
        }
        fd_ = fd.Release();
        // path_ takes the temporary file's name, not the path that was asked for.
        path_ = cf::Utf8ToWide(temp);
        position_ = 0;
        return true;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
                      (mode == Mode::Truncate ? O_TRUNC : 0);
    int fd = -1;
    do {
        fd = ::open(native->c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    path_ = path;
    // Without O_TRUNC an existing file keeps its bytes and writing continues at its end: a
    // 300-byte file starts with position_ at 300. Anything but a regular file starts at 0 and is
    // not sought.
    position_ = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (S_ISREG(st.st_mode) && ::lseek(fd_, 0, SEEK_END) < 0) {
        Close();
        return false;
    }
    return true;
}

bool OutputFile::Resize(std::uint64_t size) {
    // off_t is signed, so a larger size would turn negative in the cast.
    if (fd_ < 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    // ftruncate leaves the offset alone. Without the seek, a write after shrinking from 500 to 200
    // bytes would land at 500 and leave a gap of zeros.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
        return false;
    }
    position_ = size;
    return true;
}

// A result below size means an error or a closed file. The part that was written still moves
// position_.
std::size_t OutputFile::Write(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    position_ += done;
    return done;
}

bool OutputFile::Sync() {
    if (fd_ < 0) {
        return false;
    }
    // Devices and pipes cannot be synced and need not be.
    return ::fsync(fd_) == 0 || errno == EINVAL || errno == EROFS;
}

bool OutputFile::Close() {
    if (fd_ < 0) {
        return true;
    }
    // fd_ is cleared before the close, so a later Close or the destructor cannot close a number
    // that now belongs to another file.
    const int fd = fd_;
    fd_ = -1;
    // Linux closes the descriptor even when close reports EINTR; never retry.
    return ::close(fd) == 0 || errno == EINTR;
}

std::string NativePath(const std::wstring& path) {
    return cf::WideToUtf8(path);
}

std::FILE* OpenCFile(const std::wstring& path, const char* mode) {
    // The added "e" asks the C library for close-on-exec, as O_CLOEXEC does in the other opens:
    // "rb" becomes "rbe".
    return std::fopen(NativePath(path).c_str(), (std::string(mode) + "e").c_str());
}

} // namespace platform
