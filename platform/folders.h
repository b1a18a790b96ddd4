#pragma once
// Known folders of the user and the program, volume free space and the names of the outside
// programs on this platform.
//
// On Windows: the program folder comes from GetModuleFileNameW and ends in a backslash; the shipped
// files, the private libraries and the program's own state all live in it (a Windows program is
// installed whole into one folder); AppDataDir is the roaming application data, CacheDir the
// all-users application data (ProgramData), HomeDir the user's profile and RuntimeDir the user's
// local application data, all from SHGetKnownFolderPath. AutostartDir and ApplicationsDir are
// empty: the desktop there has no such folders of files, and callers skip what needs them.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Folder of the running program file, always ending in the path separator. $PELORIN_PROGRAM_DIR,
// when set, stands in for it (the demo and integration tests bring their own data folder).
std::wstring ProgramDir();
// Root of the read-only files shipped with the program, ending in the path separator. It holds
// "data/" (settings, containers, the chat client template, loose UI files in data/res) and
// "ressrc/" (scaling settings, per-scale images, the package variant). A program run from a
// self-contained folder (the build folder, an unpacked archive) has them beside itself:
// ProgramDir() when "<ProgramDir>data" is a folder. An installed program (PREFIX/bin) finds them in
// PREFIX/share/pelorin/. When neither is there the answer is ProgramDir(), so any message about a
// missing file names the place beside the program.
std::wstring ShippedFilesDir();
// Full path of one of the program's private libraries (e.g. "libinfostat.so"): beside the program,
// else in PREFIX/lib/pelorin/ of an installed program; beside the program when neither holds it.
std::wstring PrivateLibraryPath(const std::wstring& fileName);
// Folder for what the program writes about itself (its log, the usage event queue), ending in the
// path separator: beside the program when it runs from a self-contained folder (see
// ShippedFilesDir), else "$XDG_STATE_HOME/pelorin/" (~/.local/state/pelorin/), as an installed
// program's folder is not the user's to write.
std::wstring ProgramStateDir();
// Roaming application data ($XDG_CONFIG_HOME or ~/.config), without a trailing separator;
// empty when it cannot be determined.
std::wstring AppDataDir();
// Machine-wide cache ($XDG_CACHE_HOME or ~/.cache), without a trailing separator.
std::wstring CacheDir();
// The user's home folder, without a trailing separator.
std::wstring HomeDir();
// Where a program installed per user goes while the user has chosen nothing: the root of drive C
// on Windows, the home folder elsewhere. No trailing separator.
std::wstring DefaultInstallParent();
// Per-user runtime folder for locks and sockets: $XDG_RUNTIME_DIR, else a 0700 folder under /tmp.
std::wstring RuntimeDir();

// Free bytes of the volume holding the path (the path or its nearest existing ancestor).
std::optional<std::uint64_t> FreeBytes(const std::wstring& path);

#ifdef _WIN32
constexpr wchar_t kPathSeparator = L'\\';
#else
constexpr wchar_t kPathSeparator = L'/';
#endif

// File names of the outside programs and installers on this platform.
enum class ProgramName {
    ModelServer,    // ollama
    ModelServerApp, // ollama-app (the tray program)
    ChatClient,     // chatbox
    ModelServerSetup,
    ChatClientSetup,
};
const wchar_t* ExecutableName(ProgramName which);

// The operating system family the maker publishes packages for ("linux"); it names the folder of
// the remote package configuration made for this platform. Empty on Windows: the configuration
// for Windows is the one at the root of that folder.
const wchar_t* PackageFlavour();
// The processor family of this machine as the kernel names it ("x86_64", "aarch64"); empty when
// unknown. Package configurations pick their download per machine by it.
std::wstring MachineName();
// Where the user's desktop looks for programs started at log-in and for menu entries:
// $XDG_CONFIG_HOME/autostart/ and $XDG_DATA_HOME/applications/ (both ending in the separator).
std::wstring AutostartDir();
std::wstring ApplicationsDir();

} // namespace platform
