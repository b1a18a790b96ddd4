/*
 * Puts the two downloaded packages into their program folders. The archive goes straight to
 * UnpackArchive, whose errors ProblemOf translates, while the AppImage path does the staging
 * itself: check the file, clear leftovers, build in a hidden sibling folder, let the image unpack
 * itself there, then swap that folder in. The menu entry is written last because it reads the
 * unpacked image at its final path. Both paths report through a DeployFailure, where a false
 * result with the problem None is how a cancelled AppImage placing shows.
 */
#include "engine/package_install.h"

#include "engine/archive_unpack.h"
#include "engine/desktop_entry.h"
#include "engine/install_layout.h"
#include "engine/package_source.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "support/fs_path.h"
#include "support/utf.h"

#include <chrono>
#include <filesystem>
#include <random>

namespace {

constexpr wchar_t kSep = platform::kPathSeparator;
// Hidden siblings are named "." + target name + mark + random suffix, so a target "chat" gives
// ".chat.placing-" and ten characters. RemovePlacingLeftovers finds them by the part before the
// suffix, so a changed mark would leave older folders behind.
constexpr wchar_t kPlacingMark[] = L".placing-";
constexpr wchar_t kOldMark[] = L".old-";

void Log(const std::wstring& text) {
    if (KLog::IsEnabled())
        KLogLine() << text;
}

std::wstring RandomSuffix() {
    std::random_device device;
    // Two draws fill the 64-bit seed, one for each half, as a single draw yields only 32 bits.
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
    static constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring suffix;
    for (int i = 0; i < 10; ++i)
        suffix += kDigits[generator() % 36];
    return suffix;
}

// Paths are expected without a trailing separator: "/opt/chat" splits into "/opt" and "chat", but
// "/opt/chat/" would give "/opt/chat" and an empty name.
std::wstring ParentOf(const std::wstring& path) {
    const auto slash = path.find_last_of(kSep);
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring NameOf(const std::wstring& path) {
    const auto slash = path.find_last_of(kSep);
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Removes what an earlier placing of `target` left when it was cut off: its hidden building and
// set-aside folders beside the target.
void RemovePlacingLeftovers(const std::wstring& target) {
    const std::filesystem::path parent = cf::ToFsPath(ParentOf(target));
    const std::wstring placing = L"." + NameOf(target) + kPlacingMark;
    const std::wstring old = L"." + NameOf(target) + kOldMark;
    std::error_code error;
    // With the error argument, a parent that cannot be opened yields an empty range instead of an
    // exception, so a first install passes through here quietly.
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const std::wstring name = cf::FromFsPath(entry.path().filename());
        // rfind with position 0 is a prefix test, needed because the suffix differs on each run.
        // It also matches the folder of a placing still under way, so only one placing of a target
        // may run at a time.
        if (name.rfind(placing, 0) == 0 || name.rfind(old, 0) == 0)
            platform::RemoveTree(cf::FromFsPath(entry.path()));
    }
}

// Moves a finished folder into the target's place; the previous target is set aside first and
// removed after. False leaves the previous target where it was.
bool SwapIntoPlace(const std::wstring& built, const std::wstring& target) {
    // The aside name shares the target's parent, which keeps both moves below plain renames within
    // one folder.
    const std::wstring aside =
        ParentOf(target) + kSep + L"." + NameOf(target) + kOldMark + RandomSuffix();
    const bool hadTarget = platform::PathExists(target);
    // A failure here has changed nothing yet, so there is nothing to undo.
    if (hadTarget && !platform::MoveReplace(target, aside))
        return false;
    // Between the two moves the target does not exist; if the second one fails, the set-aside
    // folder is moved back under its old name.
    if (!platform::MoveReplace(built, target)) {
        if (hadTarget)
            platform::MoveReplace(aside, target);
        return false;
    }
    // The new copy already counts as placed, so the outcome of this removal is not examined. What
    // remains is picked up by RemovePlacingLeftovers on the next placing.
    if (hadTarget)
        platform::RemoveTree(aside);
    return true;
}

// Adapts a PlaceProgress callback to the unpacker's progress interface and adds the timing. It
// holds the callback by reference, so the callback must outlive it.
class TimedProgress : public UnpackProgress {
public:
    explicit TimedProgress(const PlaceProgress& progress)
        : progress_(progress), start_(std::chrono::steady_clock::now()) {}

    int OnUnpackProgress(double readBytes, double totalBytes) override {
        const int elapsed = ElapsedMs();
        // The time left follows from the share read so far.
        int estimate = 0;
        // The estimate covers the whole unpacking, counted from the start: 3000 ms for 25 of 100
        // bytes gives 3000 * 4 = 12000 ms. It stays 0 until both byte counts are positive, which
        // also avoids a division by zero.
        if (readBytes > 0 && totalBytes > 0)
            estimate = static_cast<int>(elapsed * (totalBytes / readBytes));
        // An empty callback returns 0, meaning carry on.
        return progress_ ? progress_(elapsed, estimate) : 0;
    }
    int ElapsedMs() const {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start_)
                                    .count());
    }

private:
    const PlaceProgress& progress_;
    std::chrono::steady_clock::time_point start_;
};

DeployProblem ProblemOf(UnpackError error) {
    switch (error) {
    case UnpackError::UnsafeEntry:
        return DeployProblem::UnsafeArchive;
    case UnpackError::DiskFull:
        return DeployProblem::NoRoomToUnpack;
    case UnpackError::Unreadable:
    case UnpackError::WriteFailed:
        return DeployProblem::BrokenArchive;
    case UnpackError::NoUnpacker:
        // Not the download's fault: it is kept for when the program is whole again.
        return DeployProblem::ExtractFailed;
    // Error values not named above become None; the caller still returns false and fills in the
    // detail.
    default:
        return DeployProblem::None;
    }
}

// The first "*.desktop" file at the top of the unpacked image.
std::wstring FindImageEntry(const std::wstring& appDir) {
    std::error_code error;
    // Directory order is unspecified, so with several entries at the top any of them may be the
    // one returned. An unreadable folder gives an empty path.
    for (const auto& entry : std::filesystem::directory_iterator(cf::ToFsPath(appDir), error)) {
        if (entry.path().extension() == ".desktop" && entry.is_regular_file(error))
            return cf::FromFsPath(entry.path());
    }
    return {};
}

} // namespace

bool PlaceModelServerArchive(const std::wstring& archive, const std::atomic<bool>& cancel,
                             const PlaceProgress& progress, DeployFailure& failure) {
    TimedProgress timed(progress);
    // Cancelling can arrive two ways: through the callback's non-zero result, passed on by
    // `timed`, or through the `cancel` flag handed to the unpacker.
    const UnpackResult result = UnpackArchive(archive, GetOllamaDir(), &timed, &cancel);
    if (!result) {
        failure.problem = ProblemOf(result.error);
        failure.detail = L"unpacking " + archive + L": " +
                         cf::Utf8ToWide(UnpackErrorName(result.error)) +
                         (result.detail.empty() ? L"" : L": " + result.detail);
        Log(L"model server: " + failure.detail);
        return false;
    }
    // A readable archive can still hold something else, so success also requires the program
    // itself to be there.
    if (!IsOllamaUnpacked()) {
        failure.problem = DeployProblem::BrokenArchive;
        failure.detail = L"the archive " + archive + L" holds no bin/ollama";
        Log(L"model server: " + failure.detail);
        return false;
    }
    Log(L"model server: unpacked " + archive + L" into " + GetOllamaDir());
    return true;
}

bool PlaceChatClientAppImage(const std::wstring& appImage, const std::atomic<bool>& cancel,
                             const PlaceProgress& progress, DeployFailure& failure) {
    // Returns false so that each failing step can record its reason, log it and leave in one
    // statement.
    auto fail = [&](DeployProblem problem, const std::wstring& detail) {
        failure.problem = problem;
        failure.detail = detail;
        Log(L"chat client: " + detail);
        return false;
    };
    if (InspectProgramFile(appImage) != ProgramFormat::Elf)
        return fail(DeployProblem::NotAProgram, appImage + L" is not a program for this system");

    const std::wstring target = GetChatboxDir();
    if (!FolderExists(ParentOf(target)) && !CreateFolderTree(ParentOf(target)))
        return fail(DeployProblem::ExtractFailed, L"cannot create " + ParentOf(target));
    // Must come before the new building folder is made, since that name carries the same prefix
    // and would be removed too.
    RemovePlacingLeftovers(target);
    const std::wstring building =
        ParentOf(target) + kSep + L"." + NameOf(target) + kPlacingMark + RandomSuffix();
    if (!platform::MakeFolder(building))
        return fail(DeployProblem::ExtractFailed, L"cannot create " + building);
    // Replaces `fail` once the building folder exists, so that no later failure leaves it behind.
    auto abandon = [&](DeployProblem problem, const std::wstring& detail) {
        platform::RemoveTree(building);
        return fail(problem, detail);
    };

    // The file name is taken from the final path, so moving the whole folder later gives the image
    // its proper place without another rename.
    const std::wstring placed = building + kSep + NameOf(GetChatboxAppImagePath());
    // Copying keeps the download where it is. The execute permission is needed because the copy is
    // run next.
    if (!platform::CopyReplace(appImage, placed) || !platform::MarkExecutable(placed))
        return abandon(DeployProblem::ExtractFailed, L"cannot place " + placed);

    // The image unpacks itself into "squashfs-root" of its working folder.
    std::optional<platform::Process> process =
        platform::StartProcess({placed, L"--appimage-extract"}, building);
    if (!process)
        return abandon(DeployProblem::ExtractFailed, L"cannot run " + placed);
    const auto start = std::chrono::steady_clock::now();
    std::optional<int> exit;
    for (;;) {
        // Waiting in slices of 100 ms lets a cancel request or the time limit take effect soon,
        // even while the image prints or reports nothing.
        exit = process->Wait(100);
        if (exit)
            break;
        const int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
        // The image gives no measure of its progress, so the estimate is passed as 0.
        const bool stop = cancel || (progress && progress(elapsed, 0) != 0);
        if (stop || elapsed > kAppImageExtractLimitMs) {
            process->KillTree();
            // Waits for the killed process to end before `abandon` removes the folder, as it could
            // otherwise still be writing files there.
            process->Wait(-1);
            // A stop request takes precedence over the time limit when both hold, so a cancelled
            // run is not reported as a failed extraction.
            return abandon(stop ? DeployProblem::None : DeployProblem::ExtractFailed,
                           stop ? L"cancelled" : placed + L" did not finish unpacking in time");
        }
    }
    const std::wstring unpacked = building + kSep + L"squashfs-root";
    const std::wstring appDir = building + kSep + NameOf(GetChatboxAppDir());
    // The exit status alone does not show that files were written, so AppRun must exist as well.
    if (*exit != 0 || !FileExists(unpacked + kSep + L"AppRun"))
        return abandon(DeployProblem::ExtractFailed, placed +
                                                         L" did not unpack itself (exit status " +
                                                         std::to_wstring(*exit) + L")");
    // Renamed while still inside the building folder, so the target appears with its final layout
    // in one move.
    if (!platform::MoveReplace(unpacked, appDir))
        return abandon(DeployProblem::ExtractFailed, L"cannot move " + unpacked);
    if (!SwapIntoPlace(building, target))
        return abandon(DeployProblem::ExtractFailed, L"cannot move the chat client into " + target);
    Log(L"chat client: placed " + GetChatboxAppImagePath() + L" and unpacked it");
    // The result is not used: a missing menu entry does not undo a chat client that is already in
    // place.
    WriteChatClientMenuEntry();
    return true;
}

bool WriteChatClientMenuEntry() {
    const std::wstring appDir = GetChatboxAppDir();
    const std::wstring imageEntry = FindImageEntry(appDir);
    std::string text;
    // Reads at most 1 MiB (1 << 20 bytes). Without a readable entry the text stays empty and the
    // defaults below apply.
    if (!imageEntry.empty())
        text = platform::ReadWholeFile(imageEntry, 1 << 20).value_or("");
    DesktopEntry entry;
    entry.name = ReadDesktopEntryValue(text, "Name");
    if (entry.name.empty())
        entry.name = L"Chatbox";
    entry.comment = ReadDesktopEntryValue(text, "Comment");
    entry.categories = ReadDesktopEntryValue(text, "Categories");
    if (entry.categories.empty())
        entry.categories = L"Utility;";
    entry.startupWmClass = ReadDesktopEntryValue(text, "StartupWMClass");
    // "%U" is the desktop entry field code that the launcher replaces with the addresses or files
    // to open.
    entry.exec = {GetChatboxExePath(), L"%U"};
    // The image's own icon, by the name its entry gives, as a file of the unpacked image.
    const std::wstring icon = ReadDesktopEntryValue(text, "Icon");
    // The name is joined into file paths below, so one containing a separator is ignored rather
    // than followed to another folder.
    if (!icon.empty() && icon.find(kSep) == std::wstring::npos) {
        // The 512x512 theme icon is preferred to the one at the top of the image. If neither
        // exists, the entry's icon is left unset.
        for (const std::wstring& candidate :
             {appDir + L"/usr/share/icons/hicolor/512x512/apps/" + icon + L".png",
              appDir + kSep + icon + L".png"}) {
            if (FileExists(candidate)) {
                entry.icon = candidate;
                break;
            }
        }
    }
    return WriteDesktopEntry(ChatClientMenuEntryPath(), entry);
}
