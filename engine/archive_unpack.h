#pragma once
// Unpacking of the model server's archive (a tar, compressed with zstd, gzip or xz) into its
// package folder, safely against hostile archives and without ever leaving a half-written
// package folder in place.
//
// Staging. The archive is unpacked into a fresh hidden folder beside the target (same parent):
//     .<name>.unpacking-<12 hex digits>
// Only once every entry is complete does it take the target's place: the old target (if any) is
// renamed aside to ".<name>.old-<same digits>", the staging folder renamed to the target, and the
// old one renamed to ".<name>.removing-<same digits>" and deleted. A cut, corrupt, refused or
// cancelled archive, or a full disk, leaves the previous target exactly as it was and no staging
// folder behind.
//
// Leftovers. A process killed in the middle leaves some of those names behind. Each unpack into a
// target first clears them in the target's parent: staging and "removing" folders are deleted; an
// "old" folder is always a whole previous target (it is only deleted under its "removing" name),
// so when the target itself is missing, the kill fell between the two renames and the "old"
// folder is put back as the target; otherwise it is deleted. Only one unpack into a given target
// may run at a time (the deployment lock sees to that), since the clearing would take a running
// unpack's staging folder for a leftover.
//
// Safety. Every entry must land below the target, or the whole archive is refused
// (UnsafeEntry) and nothing of it is kept:
//  - names are relative and have no ".." component ("." components and repeated slashes are
//    dropped; an entry naming the archive's root folder itself is skipped);
//  - a symbolic link's text is relative and reads as some "../" steps that stay within the
//    target, counted from the link's own folder, followed by a path down with no ".." in it
//    ("../../bin/ollama" is fine, "a/../b" is refused): then no chain of links can climb out;
//  - a hard link names an earlier entry by a name that passes the same rules, and neither that
//    entry nor a folder above it is a symbolic link of the archive;
//  - no entry is written through a symbolic link of the archive (libarchive's own guards against
//    following links and ".." stay on as a second line);
//  - only regular files, folders, symbolic and hard links are allowed: devices, fifos, sockets
//    and unknown kinds are refused.
// Set-user-ID, set-group-ID and sticky bits are cleared, not refused; other permission bits are
// kept as the archive gives them (0755 for bin/ollama), except that the owner may always list,
// enter and write each folder, so the package can be deleted again. Modification times are kept.
//
// Disk. Before each file is written its size plus a small margin is checked against FreeSpaceAt
// (engine/disk_space.h); a shortage, or a write that fails with "no space" or "quota exceeded",
// ends the unpack with DiskFull. Nothing is flushed to the disk at the end (as with `tar`): a
// process that is killed loses nothing, only a power cut right after an unpack could.
//
// Speed. Decompressing runs on a thread of its own while the caller's thread writes the files,
// as `tar` hands decompressing to a separate program.

#include <atomic>
#include <cstdint>
#include <string>

// NoUnpacker: the program's unpacking library (on Linux, loaded on the first unpack from beside
// the program) is missing or unusable; the archive itself was not looked at.
enum class UnpackError {
    None,
    Cancelled,
    Unreadable,
    UnsafeEntry,
    DiskFull,
    WriteFailed,
    NoUnpacker
};

struct UnpackResult {
    UnpackError error = UnpackError::None;
    std::wstring detail;            // for the log and the user: which entry, and why (English)
    std::uint64_t bytesWritten = 0; // bytes of file data written
    explicit operator bool() const { return error == UnpackError::None; }
};

class UnpackProgress {
public:
    // Compressed bytes read so far of the archive file's size; a non-zero result cancels. Called
    // on the unpacking thread each time about 256 KiB more of the archive has been read (and at
    // least every 64 MiB written, for entries that compress very well), and once more with the
    // whole size at the end.
    virtual int OnUnpackProgress(double readBytes, double totalBytes) = 0;

protected:
    ~UnpackProgress() = default;
};

// Unpacks `archive` (format and compression told from the content: a tar, plain or compressed
// with zstd, gzip or xz) so that its entries end up below `target`, through a staging folder as
// described above. The target's parent is created when missing. `progress` may be null. `cancel`,
// when set from another thread, stops the unpack within one data block; the result is then
// Cancelled. An archive with no entries at all is Unreadable.
UnpackResult UnpackArchive(const std::wstring& archive, const std::wstring& target,
                           UnpackProgress* progress, const std::atomic<bool>* cancel = nullptr);

// English text of an error kind, for logs ("unsafe entry", "disk full", ...).
const char* UnpackErrorName(UnpackError error);

// True when `fileName`, found in the parent of a target named `targetName`, is one of the names
// UnpackArchive gives its staging and set-aside folders (e.g. ".Ollama.unpacking-0123456789ab"),
// for code that lists an install folder.
bool IsUnpackLeftover(const std::wstring& targetName, const std::wstring& fileName);
