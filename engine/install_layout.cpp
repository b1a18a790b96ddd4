/*
 * Builds the deployment's paths by joining fixed components onto one base folder, which
 * GetInstallDir picks afresh on each call: this process's override, the saved registry text, an
 * existing legacy folder, then the default name. The override is the one piece of state kept in
 * memory, behind a mutex. Changing it or the saved value moves later results but not strings
 * already handed out. The installed and downloaded tests look at the disk through those same
 * paths. Delete, rename and copy check path lengths first and leave the work to the platform
 * layer.
 */
#include "engine/install_layout.h"

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"

#include <mutex>
#include <vector>

namespace {

constexpr wchar_t kSep = platform::kPathSeparator;

// UseInstallDir's folder; empty: the saved one.
struct UsedDir {
    // Guards `folder`. UsedInstallDir returns a copy made under it, so no reference leaves the
    // lock.
    std::mutex lock;
    std::wstring folder;
};

UsedDir& Used() {
    // A function-local static is built on first use, thread-safely, so a call made while other
    // globals are still being constructed finds a ready object.
    static UsedDir used;
    return used;
}

std::wstring UsedInstallDir() {
    std::lock_guard guard(Used().lock);
    return Used().folder;
}

std::wstring SavedInstallDir() {
    const auto value =
        platform::RegRead(platform::RegRoot::CurrentUser, kInstallDirKey, kInstallDirValue);
    if (!value)
        return {};
    // A value of another registry type counts as nothing saved, and GetInstallDir moves on to its
    // fallbacks.
    if (value->type != platform::RegType::String && value->type != platform::RegType::ExpandString)
        return {};
    // The stored text counts up to its first NUL; expandable text is taken literally.
    const auto nul = value->text.find(L'\0');
    // Without the cut, components joined on later would land behind the NUL, where calls that take
    // C strings do not see them.
    return nul == std::wstring::npos ? value->text : value->text.substr(0, nul);
}

std::wstring ProgramFile(const wchar_t* folder, const wchar_t* file) {
    return GetInstallDir() + kSep + folder + kSep + file;
}

// The limit leaves room for the terminating NUL: 259 characters pass, 260 are refused.
bool ShellPathFits(const std::wstring& path) {
    return !path.empty() && path.size() < kMaxShellPath;
}

} // namespace

std::wstring GetInstallDir() {
    if (std::wstring used = UsedInstallDir(); !used.empty())
        return used;
    std::wstring dir = SavedInstallDir();
    if (!dir.empty())
        return dir;
    const std::wstring parent = platform::DefaultInstallParent();
    const std::wstring legacy = parent + kSep + L"VoroDeepSeek";
    // The legacy folder wins only while it exists on disk, so creating or removing it changes the
    // answer when nothing is set or saved.
    if (platform::IsFolder(legacy))
        return legacy;
    return parent + kSep + L"VoroDSAi";
}

void SaveInstallDir(const std::wstring& folder) {
    if (folder.empty())
        return;
    // A folder set with UseInstallDir still wins in this process after this write.
    platform::RegWriteString(platform::RegRoot::CurrentUser, kInstallDirKey, kInstallDirValue,
                             folder);
}

void UseInstallDir(const std::wstring& folder) {
    std::lock_guard guard(Used().lock);
    Used().folder = folder;
}

std::wstring GetPackageDir() {
    return GetInstallDir() + kSep + L"package";
}
std::wstring GetChatboxSetupPath() {
    return GetPackageDir() + kSep +
           platform::ExecutableName(platform::ProgramName::ChatClientSetup);
}
std::wstring GetOllamaSetupPath() {
    return GetPackageDir() + kSep +
           platform::ExecutableName(platform::ProgramName::ModelServerSetup);
}
std::wstring GetChatboxDir() {
    return GetInstallDir() + kSep + L"Chatbox";
}
std::wstring GetOllamaDir() {
    return GetInstallDir() + kSep + L"Ollama";
}
std::wstring GetPackageFilePath(const std::wstring& name) {
    return GetPackageDir() + kSep + name;
}
std::wstring GetChatboxAppDir() {
    return GetChatboxDir() + kSep + L"app";
}
std::wstring GetChatboxAppImagePath() {
    return GetChatboxDir() + kSep + L"Chatbox.AppImage";
}
std::wstring GetUnpackedOllamaExePath() {
    return GetOllamaDir() + kSep + L"bin" + kSep +
           platform::ExecutableName(platform::ProgramName::ModelServer);
}
std::wstring GetChatboxExePath() {
    // A chat client placed from an AppImage runs from its unpacked folder.
    const std::wstring appRun = GetChatboxAppDir() + kSep + L"AppRun";
    // With both forms on disk the unpacked one wins. With neither, the setup program's path comes
    // back although no file is there, which is what makes IsChatboxInstalled false.
    if (FileExists(appRun))
        return appRun;
    return ProgramFile(L"Chatbox", platform::ExecutableName(platform::ProgramName::ChatClient));
}
std::wstring GetOllamaExePath() {
    // A model server unpacked from the publisher's archive keeps the archive's layout.
    const std::wstring unpacked = GetUnpackedOllamaExePath();
    // IsOllamaUnpacked tests this same file, so the two agree on which form is in use.
    if (FileExists(unpacked))
        return unpacked;
    return ProgramFile(L"Ollama", platform::ExecutableName(platform::ProgramName::ModelServer));
}
bool IsOllamaUnpacked() {
    return FileExists(GetUnpackedOllamaExePath());
}
std::wstring GetOllamaAppExePath() {
    return ProgramFile(L"Ollama", platform::ExecutableName(platform::ProgramName::ModelServerApp));
}
std::wstring GetOllamaModelsDir() {
    return GetInstallDir() + kSep + L"ollama_models";
}

bool IsChatboxInstalled() {
    return FileExists(GetChatboxExePath());
}
bool IsOllamaInstalled() {
    return FileExists(GetOllamaExePath());
}
bool IsChatboxSetupDownloaded() {
    return FileExists(GetChatboxSetupPath());
}
bool IsOllamaSetupDownloaded() {
    return FileExists(GetOllamaSetupPath());
}

std::wstring GetProgramDir() {
    return platform::ProgramDir();
}

std::wstring GetAppDataDir() {
    std::wstring dir = platform::AppDataDir();
    // Adding a separator to an empty text would turn "unknown" into the root folder.
    if (!dir.empty() && dir.back() != kSep)
        dir += kSep;
    return dir;
}

std::wstring GetProgramDataPath(const std::wstring& name) {
    // ShippedFilesDir has to end in a separator, as none is added before "data".
    return platform::ShippedFilesDir() + L"data" + kSep + name;
}

std::wstring GetRefreshedDataPath(const std::wstring& name) {
    return platform::ProgramStateDir() + L"data" + kSep + name;
}

std::wstring GetProductDataDir() {
    return GetAppDataDir() + L"Pelorin" + kSep + L"data" + kSep;
}

std::wstring GetImageCacheDir() {
    const std::wstring base = platform::CacheDir();
    // Without this test an unknown cache folder would give a path that starts at the root.
    if (base.empty())
        return {};
    return base + kSep + L"Pelorin" + kSep + L"imagecache" + kSep;
}

bool FileExists(const std::wstring& path) {
    return platform::IsFile(path);
}
bool FolderExists(const std::wstring& path) {
    return platform::IsFolder(path);
}

bool CreateFolderTree(const std::wstring& path) {
    if (path.empty())
        return false;

    // One separator between components, none at the end (the root keeps its own). Windows takes
    // "/" as well as its own, so a path typed either way is walked the same.
    std::wstring norm;
    // "/a//b/" leaves this loop as "/a/b/" and the trimming below as "/a/b".
    for (wchar_t c : path) {
        if (kSep == L'\\' && c == L'/')
            c = kSep;
        if (c == kSep && !norm.empty() && norm.back() == kSep)
            continue;
        norm += c;
    }
    while (norm.size() > 1 && norm.back() == kSep)
        norm.pop_back();

    if (platform::IsFolder(norm))
        return true;
    if (platform::PathExists(norm))
        return false; // a file stands where the folder should be

    // Walk back to the nearest existing ancestor, remembering what is missing.
    std::vector<std::wstring> missing{norm};
    // With only "/a" present, "/a/b/c" collects "/a/b/c" and "/a/b" and stops at "/a". The list is
    // then worked through backwards, because a folder can only be made inside an existing parent.
    std::wstring cur = norm;
    for (;;) {
        const auto cut = cur.find_last_of(kSep);
        if (cut == std::wstring::npos) {
            // A relative path whose first component is missing: it hangs off the working folder.
            break;
        }
        // A cut at 0 means the parent is the root, whose separator must stay: "/a" leads to "/",
        // not to an empty text.
        cur = cut == 0 ? std::wstring(1, kSep) : cur.substr(0, cut);
        if (platform::IsFolder(cur))
            break;
        // A file among the ancestors cannot hold folders. Giving up here happens before anything
        // is created.
        if (platform::PathExists(cur))
            return false;
        missing.push_back(cur);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Folders made before a failure stay behind.
        if (!platform::MakeFolder(*it))
            return false;
    }
    return platform::IsFolder(norm);
}

bool DeleteFileSilent(const std::wstring& path) {
    if (!ShellPathFits(path))
        return false;
    // A folder is handed to RemoveTree in spite of this function's name, so one call can take away
    // more than a file.
    return platform::IsFolder(path) ? platform::RemoveTree(path) : platform::RemoveFile(path);
}

bool RenameFileSilent(const std::wstring& from, const std::wstring& to) {
    // Both lengths are tested before the move, so a refused path leaves both files untouched.
    return ShellPathFits(from) && ShellPathFits(to) && platform::MoveReplace(from, to);
}

bool CopyFileSilent(const std::wstring& from, const std::wstring& to) {
    return ShellPathFits(from) && ShellPathFits(to) && platform::CopyReplace(from, to);
}
