/*
 * Works out where the program finds and keeps its files, and reports free space and the machine
 * type. ProgramDir is the base for the installed side: ShippedFilesDir chooses between a
 * self-contained folder and PREFIX/share, and ProgramStateDir follows that choice. The user side
 * takes an absolute XDG variable first and then a folder under the home folder. Folder lookups are
 * computed anew on each call and return an empty string when there is no answer.
 */
#include "platform/folders.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "platform/linux/posix_util.h"
#include "support/utf.h"

namespace platform {

namespace {

std::string WithoutTrailingSlashes(std::string path) {
    // The size test keeps the root: "/srv/x//" becomes "/srv/x", but "/" stays "/".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// An XDG base folder variable counts only when it holds an absolute path.
std::optional<std::string> XdgFolder(const char* variable) {
    auto value = posix::EnvText(variable);
    if (!value || value->front() != '/') {
        return std::nullopt;
    }
    return WithoutTrailingSlashes(*value);
}

std::string HomeNative() {
    if (auto home = posix::EnvText("HOME")) {
        return WithoutTrailingSlashes(*home);
    }
    // The strings in entry point into this buffer, so the folder is copied into a string before
    // the buffer goes away.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an account entry gives a return of 0 with found null, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return "";
    }
    return WithoutTrailingSlashes(found->pw_dir);
}

std::wstring XdgOrHome(const char* variable, const char* homeRelative) {
    if (auto folder = XdgFolder(variable)) {
        return cf::Utf8ToWide(*folder);
    }
    std::string home = HomeNative();
    if (home.empty()) {
        return L"";
    }
    // With "/" as home the prefix is dropped, which gives "/.config" and not "//.config".
    return cf::Utf8ToWide((home == "/" ? "" : home) + "/" + homeRelative);
}

// Our private folder under /tmp: created 0700 when missing, and accepted only when it is a real
// folder (not a link planted by someone else) that we own and nobody else can enter.
std::string PrivateTmpFolder() {
    uid_t uid = ::getuid();
    std::string path = "/tmp/pelorin-" + std::to_string(uid);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return "";
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
        return "";
    }
    // A folder of ours with mode 0755 has 055 left under the mask and is tightened to 0700; it is
    // refused only if that fails.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        return "";
    }
    return path;
}

} // namespace

std::wstring ProgramDir() {
    // The demo and the integration tests run the program against a data folder of their own.
    if (auto dir = posix::EnvText("PELORIN_PROGRAM_DIR")) {
        if (dir->back() != '/') {
            dir->push_back('/');
        }
        return cf::Utf8ToWide(*dir);
    }
    auto exe = posix::ReadExeLink("/proc/self/exe");
    if (!exe) {
        return L"";
    }
    std::size_t slash = exe->find_last_of('/');
    if (slash == std::string::npos) {
        return L"";
    }
    // The slash is kept, so "/usr/bin/pelorin" gives "/usr/bin/" and callers can append a name
    // directly.
    return cf::Utf8ToWide(std::string_view(*exe).substr(0, slash + 1));
}

namespace {

// The parent of a folder given with a trailing separator ("/usr/bin/" -> "/usr/"); the program
// folder comes from the resolved /proc/self/exe, so a lexical step up is the real one.
std::wstring ParentFolder(const std::wstring& dir) {
    std::wstring parent = dir;
    while (parent.size() > 1 && parent.back() == L'/') {
        parent.pop_back();
    }
    const std::size_t slash = parent.find_last_of(L'/');
    if (slash == std::wstring::npos) {
        return L"";
    }
    return parent.substr(0, slash + 1);
}

// PREFIX/<relative>/ for a program installed in PREFIX/bin; empty when the program folder has no
// parent.
std::wstring InstalledFolder(const std::wstring& programDir, const wchar_t* relative) {
    const std::wstring prefix = ParentFolder(programDir);
    // "/usr/bin/" with "share/pelorin/" gives "/usr/share/pelorin/".
    return prefix.empty() ? L"" : prefix + relative;
}

bool RunsSelfContained(const std::wstring& programDir) {
    return IsFolder(programDir + L"data");
}

} // namespace

std::wstring ShippedFilesDir() {
    const std::wstring programDir = ProgramDir();
    // A data folder beside the program wins over an installed one, so an unpacked copy uses its
    // own files.
    if (programDir.empty() || RunsSelfContained(programDir)) {
        return programDir;
    }
    const std::wstring installed = InstalledFolder(programDir, L"share/pelorin/");
    if (!installed.empty() && IsFolder(installed + L"data")) {
        return installed;
    }
    return programDir;
}

// Looks beside the program, then in PREFIX/lib/pelorin. When neither has the file, the path beside
// the program is still returned, so a result does not prove that the file exists.
std::wstring PrivateLibraryPath(const std::wstring& fileName) {
    const std::wstring programDir = ProgramDir();
    const std::wstring beside = programDir + fileName;
    if (programDir.empty() || IsFile(beside)) {
        return beside;
    }
    const std::wstring installed = InstalledFolder(programDir, L"lib/pelorin/");
    if (!installed.empty() && IsFile(installed + fileName)) {
        return installed + fileName;
    }
    return beside;
}

std::wstring ProgramStateDir() {
    const std::wstring programDir = ProgramDir();
    // State stays beside the program unless the shipped files were found under PREFIX/share; only
    // then does it go to the user's state folder.
    if (programDir.empty() || ShippedFilesDir() == programDir) {
        return programDir;
    }
    const std::wstring state = XdgOrHome("XDG_STATE_HOME", ".local/state");
    return state.empty() ? programDir : state + L"/pelorin/";
}

// Comes without a trailing slash unless it is the root, unlike ProgramDir, so callers must add a
// separator.
std::wstring AppDataDir() {
    return XdgOrHome("XDG_CONFIG_HOME", ".config");
}

std::wstring CacheDir() {
    return XdgOrHome("XDG_CACHE_HOME", ".cache");
}

std::wstring HomeDir() {
    return cf::Utf8ToWide(HomeNative());
}

std::wstring DefaultInstallParent() {
    return HomeDir();
}

std::wstring RuntimeDir() {
    // Without a usable variable the private /tmp folder serves, and the result is empty if that
    // one is refused.
    if (auto folder = XdgFolder("XDG_RUNTIME_DIR")) {
        return cf::Utf8ToWide(*folder);
    }
    return cf::Utf8ToWide(PrivateTmpFolder());
}

std::optional<std::uint64_t> FreeBytes(const std::wstring& path) {
    auto native = posix::OsPath(path);
    if (!native) {
        return std::nullopt;
    }
    // Walk up to the nearest folder that exists: the volume that would hold the path.
    std::string probe = *native;
    struct stat st {};
    // For "/mnt/new/sub" where only "/mnt" exists, two steps up end at "/mnt". Errors other than a
    // missing or non-folder component stop the search, since going higher could name another
    // volume.
    while (::stat(probe.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
        std::string parent = posix::ParentOf(probe);
        if (parent.empty()) {
            parent = ".";
        }
        // A parent equal to the path itself means there is nothing higher to try; without this
        // test the loop would not end.
        if (parent == probe) {
            return std::nullopt;
        }
        probe = parent;
    }
    struct statvfs vfs {};
    if (::statvfs(probe.c_str(), &vfs) != 0) {
        return std::nullopt;
    }
    std::uint64_t blocks = vfs.f_bfree;
    std::uint64_t size = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // Dividing first detects a product too large for 64 bits, which is reported as the maximum
    // instead of wrapping to a small number.
    if (size != 0 && blocks > UINT64_MAX / size) {
        return UINT64_MAX;
    }
    return blocks * size;
}

const wchar_t* PackageFlavour() {
    return L"linux";
}

// The kernel's name for the hardware, such as "x86_64", not the type this program was built for.
std::wstring MachineName() {
    struct utsname name {};
    if (::uname(&name) != 0) {
        return L"";
    }
    return cf::Utf8ToWide(name.machine);
}

std::wstring AutostartDir() {
    const std::wstring config = AppDataDir();
    return config.empty() ? std::wstring() : config + L"/autostart/";
}

std::wstring ApplicationsDir() {
    const std::wstring data = XdgOrHome("XDG_DATA_HOME", ".local/share");
    return data.empty() ? std::wstring() : data + L"/applications/";
}

const wchar_t* ExecutableName(ProgramName which) {
    switch (which) {
    case ProgramName::ModelServer:
        return L"ollama";
    case ProgramName::ModelServerApp:
        return L"ollama-app";
    case ProgramName::ChatClient:
        return L"chatbox";
    case ProgramName::ModelServerSetup:
        return L"OllamaSetup.run";
    case ProgramName::ChatClientSetup:
        return L"ChatboxSetup.run";
    }
    // Reached only by a value outside the listed cases; a new program name needs its own case
    // above.
    return L"";
}

} // namespace platform
