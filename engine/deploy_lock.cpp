/*
 * Takes the lock of an install folder and words the refusal when another process has it. Acquire
 * leaves this process's id in the lock file as a note; when TryLock answers Busy, the holder's
 * note goes through HolderPid into DeploymentBusyText and becomes the reason. Any other result
 * lets the caller go on.
 */
#include "engine/deploy_lock.h"

#include "engine/install_layout.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/utf.h"

namespace {

constexpr char kHolderPrefix[] = "pid ";

// The holder's process id from its note, digits only: the file is writable by the user and its
// text must not reach the message as it is.
std::wstring HolderPid(const std::string& note) {
    if (note.rfind(kHolderPrefix, 0) != 0)
        return {};
    std::wstring digits;
    // sizeof counts the closing NUL, so the scan starts at 5 - 1 = 4: "pid 4321\n" gives "4321". A
    // note without leading digits gives an empty text, and the message then names no process.
    for (std::size_t i = sizeof kHolderPrefix - 1; i < note.size() && digits.size() < 10; ++i) {
        if (note[i] < '0' || note[i] > '9')
            break;
        digits += static_cast<wchar_t>(note[i]);
    }
    return digits;
}

} // namespace

std::wstring DeploymentBusyText(const std::wstring& installDir, const std::wstring& holder) {
    std::wstring text = L"another deployment into " + installDir + L" is under way";
    if (!holder.empty())
        text += L" (process " + holder + L")";
    return text + L"; try again when it has finished";
}

bool DeploymentLock::Acquire(const std::wstring& installDir, Use use) {
    busy_ = false;
    reason_.clear();
    if (!FolderExists(installDir))
        CreateFolderTree(installDir);
    std::string holder;
    const std::string note = kHolderPrefix + std::to_string(platform::CurrentProcessId()) + "\n";
    const auto mode =
        use == Use::Pull ? platform::FileLock::Mode::Shared : platform::FileLock::Mode::Exclusive;
    const auto result =
        lock_.TryLock(platform::JoinPath(installDir, kFileName), mode, note, &holder);
    // True does not prove that the lock was obtained; Held() tells that.
    if (result != platform::FileLock::Result::Busy)
        return true;
    busy_ = true;
    reason_ = DeploymentBusyText(installDir, HolderPid(holder));
    return false;
}
