#pragma once
// Placing the packages that are not setup programs: the model server's archive is unpacked into
// its folder, the chat client's AppImage is placed and unpacked once with its own
// "--appimage-extract" (so it starts without FUSE 2 and quickly), and given a menu entry.
// Either way the new copy is built in a hidden folder beside the target and takes the target's
// place only when complete, so a failed or cancelled install leaves the previous one working.

#include <atomic>
#include <functional>
#include <string>

// What went wrong, for the code's reason in the window and the log.
enum class DeployProblem {
    None,
    NoBuild,          // the configuration has no build of the package for this machine
    UnknownKind,      // a package kind this program does not know
    ChecksumUnknown,  // the checksum list has no line for the file, or could not be read
    ChecksumMismatch, // the download is not the file the publisher announced
    WindowsProgram,   // a setup program made for Windows
    NotAProgram,      // an AppImage that is not executable code
    UnsafeArchive,    // an archive entry that would land outside the folder
    BrokenArchive,    // cut off, corrupt or not an archive
    NoRoomToUnpack,   // the disk filled while unpacking
    ExtractFailed,    // the AppImage did not unpack itself
    ModelStalled,     // the model pull stopped moving
    ServerStart,      // the model server did not come up
};

struct DeployFailure {
    DeployProblem problem = DeployProblem::None;
    std::wstring detail; // English, for the log and the command line
};

// Elapsed and estimated milliseconds of a placing step; a non-zero result cancels.
using PlaceProgress = std::function<int(int elapsedMs, int estimateMs)>;

// Unpacks the archive into the model server's folder. True when "bin/ollama" is in place.
bool PlaceModelServerArchive(const std::wstring& archive, const std::atomic<bool>& cancel,
                             const PlaceProgress& progress, DeployFailure& failure);

// Places the AppImage into the chat client's folder, unpacks it there and writes the menu entry.
// True when the chat client's program is in place.
bool PlaceChatClientAppImage(const std::wstring& appImage, const std::atomic<bool>& cancel,
                             const PlaceProgress& progress, DeployFailure& failure);

// The chat client's menu entry, from the unpacked image's own entry and icon.
bool WriteChatClientMenuEntry();

// How long an AppImage gets to unpack itself.
inline constexpr int kAppImageExtractLimitMs = 600000;
