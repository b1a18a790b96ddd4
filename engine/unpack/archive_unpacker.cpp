#include "engine/unpack/archive_unpacker.h"

#include "engine/disk_space.h"
#include "engine/unpack/leftover_names.h"
#include "platform/files.h"
#include "support/fs_path.h"
#include "support/utf.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace unpack_names;

constexpr std::size_t kReadBlockBytes = 1 << 20;         // one read of the archive file
constexpr std::size_t kChunkBytes = 1 << 20;             // decompressed bytes handed over at a time
constexpr int kChunkCount = 4;                           // chunks in flight between the two threads
constexpr std::uint64_t kReportArchiveBytes = 256 << 10; // archive bytes read between reports
constexpr std::uint64_t kReportWrittenBytes = 64 << 20;  // or bytes written between reports
constexpr double kSpaceMargin = 1 << 20; // left free beyond each file: folders, inodes, the log

std::wstring RandomSuffix() {
    std::random_device device;
    std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    std::wstring digits(kSuffixDigits, L'0');
    for (wchar_t& digit : digits) {
        digit = L"0123456789abcdef"[bits & 15];
        bits >>= 4;
    }
    return digits;
}

// Something is at the path, a dangling link included.
bool Occupied(const std::wstring& path) {
    std::error_code error;
    return fs::symlink_status(cf::ToFsPath(path), error).type() != fs::file_type::not_found;
}

UnpackResult Failure(UnpackError error, std::string_view text) {
    UnpackResult result;
    result.error = error;
    result.detail = cf::Utf8ToWide(text);
    return result;
}

std::string Quoted(std::string_view name) {
    std::string text = "\"";
    text.append(name).append("\"");
    return text;
}

std::string ErrorText(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown error";
}

// --- Names inside the archive -------------------------------------------------------------

// All components of a slash-separated name, empty ones dropped.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Why an entry name cannot be taken; null when it can, with its components ("." dropped) in
// `parts`.
const char* EntryNameRefusal(const char* name, std::vector<std::string_view>& parts) {
    parts.clear();
    if (name == nullptr || *name == '\0')
        return "has no name";
    if (*name == '/')
        return "has an absolute name";
    for (const std::string_view part : SplitPath(name)) {
        if (part == "..")
            return "climbs out with \"..\"";
        if (part != ".")
            parts.push_back(part);
    }
    return nullptr;
}

// Why a symbolic link at `linkParts` with the text `text` could lead out of the target; null when
// it cannot. Allowed are some "../" steps that stay within the target, counted from the link's
// own folder, then a path down. Going up after going down is refused: the folder gone down into
// could itself be a link, and ".." would then climb from wherever that one points.
const char* SymlinkRefusal(const std::vector<std::string_view>& linkParts, const char* text) {
    if (text == nullptr || *text == '\0')
        return "is a link to nothing";
    if (*text == '/')
        return "links to an absolute path";
    std::size_t ups = 0;
    bool down = false;
    for (const std::string_view part : SplitPath(text)) {
        if (part == ".")
            continue;
        if (part != "..") {
            down = true;
            continue;
        }
        if (down)
            return "links up through \"..\" after going down";
        ++ups;
    }
    if (ups >= linkParts.size()) // the link's own folder is linkParts.size() - 1 deep
        return "links out of the folder";
    return nullptr;
}

std::string JoinParts(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path.append(parts[i]);
    }
    return path;
}

// --- Decompressing on a thread of its own -------------------------------------------------

struct ReadFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;
using ArchiveWriter = std::unique_ptr<archive, WriteFree>;

// Decompresses the archive file on its own thread and hands the plain tar stream over in chunks,
// so that decompressing and writing the files overlap.
class DecompressedFeed {
public:
    DecompressedFeed() = default;
    DecompressedFeed(const DecompressedFeed&) = delete;
    DecompressedFeed& operator=(const DecompressedFeed&) = delete;
    ~DecompressedFeed() { Stop(); }

    // Opens the file and tells its compression from the first bytes; on success decompressing
    // goes on in the background.
    bool Start(const std::string& path, std::string& error) {
        reader_.reset(archive_read_new());
        archive* handle = reader_.get();
        archive_read_support_filter_zstd(handle);
        archive_read_support_filter_gzip(handle);
        archive_read_support_filter_xz(handle);
        archive_read_support_format_raw(handle);
        archive_entry* entry = nullptr;
        if (archive_read_open_filename(handle, path.c_str(), kReadBlockBytes) != ARCHIVE_OK) {
            error = ErrorText(handle);
            return false;
        }
        const int status = archive_read_next_header(handle, &entry);
        if (status == ARCHIVE_EOF) {
            error = "the file is empty";
            return false;
        }
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            error = ErrorText(handle);
            return false;
        }
        for (Chunk& chunk : chunks_) {
            chunk.bytes = std::make_unique<char[]>(kChunkBytes);
            free_.push_back(&chunk);
        }
        thread_ = std::thread([this] { Produce(); });
        return true;
    }

    void Stop() {
        {
            std::lock_guard hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Archive bytes read when the chunk being parsed was decompressed.
    std::uint64_t ArchiveBytes() const { return archiveBytes_; }

    // libarchive's read callback for the tar reader.
    static la_ssize_t Read(archive* reader, void* self, const void** buffer) {
        return static_cast<DecompressedFeed*>(self)->Next(reader, buffer);
    }

private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::uint64_t archiveBytes = 0;
    };

    // Hands out the next chunk; the previous one goes back to be filled again.
    la_ssize_t Next(archive* reader, const void** buffer) {
        std::unique_lock hold(lock_);
        if (current_ != nullptr) {
            free_.push_back(current_);
            current_ = nullptr;
            changed_.notify_all();
        }
        changed_.wait(hold, [this] { return !full_.empty() || finished_; });
        if (!full_.empty()) {
            current_ = full_.front();
            full_.pop_front();
            archiveBytes_ = current_->archiveBytes;
            *buffer = current_->bytes.get();
            return static_cast<la_ssize_t>(current_->size);
        }
        if (!error_.empty()) {
            archive_set_error(reader, EIO, "%s", error_.c_str());
            return -1;
        }
        return 0;
    }

    void Produce() {
        archive* handle = reader_.get();
        const char* pending = nullptr; // decompressed bytes not yet copied into a chunk
        std::size_t pendingSize = 0;
        for (;;) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock hold(lock_);
                changed_.wait(hold, [this] { return stop_ || !free_.empty(); });
                if (stop_)
                    return;
                chunk = free_.back();
                free_.pop_back();
            }
            chunk->size = 0;
            bool ended = false;
            std::string error;
            while (chunk->size < kChunkBytes) {
                if (pendingSize == 0) {
                    const void* block = nullptr;
                    la_int64_t offset = 0;
                    const int status =
                        archive_read_data_block(handle, &block, &pendingSize, &offset);
                    if (status == ARCHIVE_EOF) {
                        pendingSize = 0;
                        ended = true;
                        break;
                    }
                    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                        pendingSize = 0;
                        error = ErrorText(handle);
                        break;
                    }
                    pending = static_cast<const char*>(block);
                    continue;
                }
                const std::size_t take = std::min(pendingSize, kChunkBytes - chunk->size);
                std::memcpy(chunk->bytes.get() + chunk->size, pending, take);
                chunk->size += take;
                pending += take;
                pendingSize -= take;
            }
            chunk->archiveBytes = static_cast<std::uint64_t>(archive_filter_bytes(handle, -1));
            {
                std::lock_guard hold(lock_);
                if (chunk->size > 0)
                    full_.push_back(chunk);
                else
                    free_.push_back(chunk);
                if (ended || !error.empty()) {
                    finished_ = true;
                    error_ = error;
                }
            }
            changed_.notify_all();
            if (ended || !error.empty())
                return;
        }
    }

    ArchiveReader reader_; // used by the thread only once started
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    Chunk chunks_[kChunkCount];
    std::vector<Chunk*> free_;
    std::deque<Chunk*> full_;
    bool finished_ = false; // the thread pushed its last chunk
    std::string error_;     // why it ended early
    bool stop_ = false;
    // The tar reader's side.
    Chunk* current_ = nullptr;
    std::uint64_t archiveBytes_ = 0;
};

// --- Writing the entries ------------------------------------------------------------------

class Unpacker {
public:
    Unpacker(std::wstring staging, UnpackProgress* progress, const std::atomic<bool>* cancel,
             std::uint64_t totalBytes)
        : staging_(std::move(staging)), stagingNative_(platform::NativePath(staging_)),
          progress_(progress), cancel_(cancel), totalBytes_(totalBytes) {}

    UnpackResult Run(const std::wstring& archivePath) {
        DecompressedFeed feed;
        feed_ = &feed;
        std::string error;
        if (!feed.Start(platform::NativePath(archivePath), error))
            return Failure(UnpackError::Unreadable, error);
        ArchiveReader reader(archive_read_new());
        archive_read_support_format_tar(reader.get());
        if (archive_read_open(reader.get(), &feed, nullptr, &DecompressedFeed::Read, nullptr) !=
            ARCHIVE_OK)
            return Failure(UnpackError::Unreadable, ErrorText(reader.get()));
        ArchiveWriter disk(archive_write_disk_new());
        archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                       ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                       ARCHIVE_EXTRACT_SECURE_NODOTDOT);
        bool anyEntry = false;
        for (;;) {
            if (StopAsked())
                return Failure(UnpackError::Cancelled, "stopped on request");
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                return Failure(UnpackError::Unreadable, ErrorText(reader.get()));
            anyEntry = true;
            UnpackResult step = WriteEntry(reader.get(), disk.get(), entry);
            if (!step)
                return step;
        }
        if (!anyEntry)
            return Failure(UnpackError::Unreadable, "no entries");
        // Folder permissions and times are set last, once nothing more goes into them.
        if (archive_write_close(disk.get()) < ARCHIVE_WARN)
            return WriteFailure(disk.get(), "folders");
        Report(true);
        if (StopAsked())
            return Failure(UnpackError::Cancelled, "stopped on request");
        UnpackResult done;
        done.bytesWritten = written_;
        return done;
    }

private:
    UnpackResult WriteEntry(archive* reader, archive* disk, archive_entry* entry) {
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        std::vector<std::string_view> parts;
        if (const char* why = EntryNameRefusal(rawName, parts))
            return Unsafe(name, why);
        const unsigned type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (parts.empty()) {
            // "./" names the archive's own root, which is the staging folder.
            if (hardlink == nullptr && type == AE_IFDIR)
                return {};
            return Unsafe(name, "names the folder itself");
        }
        if (const std::optional<std::string> link = LinkAbove(parts, parts.size() - 1))
            return Unsafe(name, "would be written through the link " + Quoted(*link));
        const std::string path = JoinParts(parts, parts.size());

        if (hardlink != nullptr) {
            std::vector<std::string_view> linkParts;
            if (const char* why = EntryNameRefusal(hardlink, linkParts))
                return Unsafe(name, std::string("is a hard link that ") + why);
            if (linkParts.empty())
                return Unsafe(name, "is a hard link to the folder itself");
            if (const std::optional<std::string> link = LinkAbove(linkParts, linkParts.size()))
                return Unsafe(name, "is a hard link through the link " + Quoted(*link));
            archive_entry_set_hardlink(
                entry, (stagingNative_ + '/' + JoinParts(linkParts, linkParts.size())).c_str());
        } else if (type == AE_IFLNK) {
            if (const char* why = SymlinkRefusal(parts, archive_entry_symlink(entry)))
                return Unsafe(name, why);
            links_.insert(path);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Unsafe(name, KindText(type));
        }

        // No set-user-ID, set-group-ID or sticky bits; folders stay the owner's to change.
        unsigned perm = archive_entry_perm(entry) & 0777;
        if (type == AE_IFDIR && hardlink == nullptr)
            perm |= 0700;
        archive_entry_set_perm(entry, perm);
        archive_entry_set_pathname(entry, (stagingNative_ + '/' + path).c_str());

        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            const double needed = static_cast<double>(archive_entry_size(entry)) + kSpaceMargin;
            if (const std::optional<DiskShortage> shortage = CheckDiskSpace(staging_, needed))
                return Failure(UnpackError::DiskFull,
                               Quoted(name) + ": no room, " + DescribeShortage(*shortage));
        }
        if (archive_write_header(disk, entry) < ARCHIVE_WARN)
            return WriteFailure(disk, name);
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                return Failure(UnpackError::Unreadable, Quoted(name) + ": " + ErrorText(reader));
            if (StopAsked())
                return Failure(UnpackError::Cancelled, "stopped on request");
            if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN)
                return WriteFailure(disk, name);
            written_ += size;
            Report(false);
        }
        if (archive_write_finish_entry(disk) < ARCHIVE_WARN)
            return WriteFailure(disk, name);
        Report(false);
        return {};
    }

    // The first of the leading `count` components of `parts` that is a symbolic link of the
    // archive, joined.
    std::optional<std::string> LinkAbove(const std::vector<std::string_view>& parts,
                                         std::size_t count) const {
        if (links_.empty())
            return std::nullopt;
        std::string prefix;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                prefix += '/';
            prefix.append(parts[i]);
            if (links_.count(prefix) != 0)
                return prefix;
        }
        return std::nullopt;
    }

    static const char* KindText(unsigned type) {
        switch (type) {
        case AE_IFCHR:
        case AE_IFBLK:
            return "is a device node";
        case AE_IFIFO:
            return "is a fifo";
        case AE_IFSOCK:
            return "is a socket";
        default:
            return "is of an unknown kind";
        }
    }

    static UnpackResult Unsafe(const std::string& name, std::string_view why) {
        return Failure(UnpackError::UnsafeEntry, Quoted(name) + " " + std::string(why));
    }

    static UnpackResult WriteFailure(archive* disk, const std::string& name) {
        const int code = archive_errno(disk);
        bool full = code == ENOSPC;
#ifdef EDQUOT
        full = full || code == EDQUOT;
#endif
        return Failure(full ? UnpackError::DiskFull : UnpackError::WriteFailed,
                       Quoted(name) + ": " + ErrorText(disk));
    }

    // Reports how far the archive has been read, often enough to be seen moving and to cancel
    // promptly, but not for every block; at the end with the whole size.
    void Report(bool atEnd) {
        if (progress_ == nullptr || stopRequested_)
            return;
        const std::uint64_t read =
            atEnd ? totalBytes_ : std::min(feed_->ArchiveBytes(), totalBytes_);
        if (!atEnd && read < reportedRead_ + kReportArchiveBytes &&
            written_ < reportedWritten_ + kReportWrittenBytes)
            return;
        reportedRead_ = read;
        reportedWritten_ = written_;
        if (progress_->OnUnpackProgress(static_cast<double>(read),
                                        static_cast<double>(totalBytes_)) != 0)
            stopRequested_ = true;
    }

    bool StopAsked() const {
        return stopRequested_ || (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed));
    }

    const std::wstring staging_;
    const std::string stagingNative_;
    UnpackProgress* const progress_;
    const std::atomic<bool>* const cancel_;
    const std::uint64_t totalBytes_;
    DecompressedFeed* feed_ = nullptr;
    std::unordered_set<std::string> links_; // symbolic links written so far, by entry name
    std::uint64_t written_ = 0;
    std::uint64_t reportedRead_ = 0;
    std::uint64_t reportedWritten_ = 0;
    bool stopRequested_ = false;
};

// --- Around the staging folder ------------------------------------------------------------

// Clears what an earlier unpack into `parent`/`name`, killed on the way, left behind.
void ClearLeftovers(const std::wstring& parent, const std::wstring& name) {
    std::vector<std::pair<std::wstring_view, std::wstring>> found;
    std::error_code error;
    for (fs::directory_iterator it(cf::ToFsPath(parent), error), end; !error && it != end;
         it.increment(error)) {
        const std::wstring file = cf::FromFsPath(it->path().filename());
        const std::wstring_view tag = LeftoverTag(name, file);
        if (!tag.empty())
            found.emplace_back(tag, platform::JoinPath(parent, file));
    }
    const std::wstring target = platform::JoinPath(parent, name);
    bool targetThere = Occupied(target);
    for (const auto& [tag, path] : found) {
        // A set-aside folder is only ever a whole previous target: with no target, the kill fell
        // between moving it aside and moving the new one in, and it goes back.
        if (tag == kAsideTag && !targetThere && platform::MoveReplace(path, target)) {
            targetThere = true;
            continue;
        }
        platform::RemoveTree(path);
    }
}

// Puts the finished staging folder in the target's place; the old target goes only once the new
// one is there.
UnpackResult MoveIntoPlace(const std::wstring& parent, const std::wstring& name,
                           const std::wstring& suffix, const std::wstring& staging) {
    const std::wstring target = platform::JoinPath(parent, name);
    const std::wstring aside = platform::JoinPath(parent, LeftoverName(name, kAsideTag, suffix));
    const bool hadOld = Occupied(target);
    if (hadOld && !platform::MoveReplace(target, aside))
        return Failure(UnpackError::WriteFailed,
                       "cannot move the previous " + cf::WideToUtf8(target) + " aside");
    if (!platform::MoveReplace(staging, target)) {
        if (hadOld)
            platform::MoveReplace(aside, target);
        return Failure(UnpackError::WriteFailed,
                       "cannot move the unpacked files to " + cf::WideToUtf8(target));
    }
    if (hadOld) {
        // Renamed first, so that a kill during the deletion never leaves a partial copy under
        // the set-aside name, which the next run would put back.
        const std::wstring removing =
            platform::JoinPath(parent, LeftoverName(name, kRemovingTag, suffix));
        if (platform::MoveReplace(aside, removing))
            platform::RemoveTree(removing);
    }
    return {};
}

} // namespace

UnpackResult UnpackArchiveHere(const std::wstring& archive, const std::wstring& target,
                               UnpackProgress* progress, const std::atomic<bool>* cancel) {
    std::wstring trimmed = target;
    while (trimmed.size() > 1 && trimmed.back() == L'/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? trimmed : trimmed.substr(slash + 1);
    std::wstring parent = slash == std::wstring::npos ? L"."
                          : slash == 0                ? L"/"
                                                      : trimmed.substr(0, slash);
    if (name.empty() || name == L"." || name == L"..")
        return Failure(UnpackError::WriteFailed,
                       "\"" + cf::WideToUtf8(target) + "\" does not name a folder");

    // The parent is used through its real path: libarchive refuses to write below a symbolic
    // link anywhere on an entry's path, including links the user's own folders take.
    std::error_code error;
    fs::create_directories(cf::ToFsPath(parent), error);
    const fs::path realParent = fs::canonical(cf::ToFsPath(parent), error);
    if (error)
        return Failure(UnpackError::WriteFailed,
                       "cannot reach " + cf::WideToUtf8(parent) + ": " + error.message());
    parent = cf::FromFsPath(realParent);

    ClearLeftovers(parent, name);

    const std::optional<std::uint64_t> totalBytes = platform::FileSize(archive);
    if (!totalBytes)
        return Failure(UnpackError::Unreadable,
                       "cannot read the archive " + cf::WideToUtf8(archive));

    std::wstring suffix;
    std::wstring staging;
    for (int attempt = 0; attempt < 4 && staging.empty(); ++attempt) {
        suffix = RandomSuffix();
        const std::wstring candidate =
            platform::JoinPath(parent, LeftoverName(name, kStagingTag, suffix));
        if (fs::create_directory(cf::ToFsPath(candidate), error))
            staging = candidate;
    }
    if (staging.empty())
        return Failure(UnpackError::WriteFailed,
                       "cannot create a folder in " + cf::WideToUtf8(parent) +
                           (error ? ": " + error.message() : std::string()));

    UnpackResult result = Unpacker(staging, progress, cancel, *totalBytes).Run(archive);
    if (result) {
        UnpackResult moved = MoveIntoPlace(parent, name, suffix, staging);
        if (!moved) {
            moved.bytesWritten = result.bytesWritten;
            result = std::move(moved);
        }
    }
    if (!result)
        platform::RemoveTree(staging);
    return result;
}
