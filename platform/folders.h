#pragma once
// Known folders of the user and the program, volume free space and the names of the outside
// programs on this platform.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Folder of the running program file, always ending in the path separator. $PELORIN_PROGRAM_DIR,
// when set, stands in for it (the demo and integration tests bring their own data folder).
std::wstring ProgramDir();
// Roaming application data ($XDG_CONFIG_HOME or ~/.config), without a trailing separator;
// empty when it cannot be determined.
std::wstring AppDataDir();
// Machine-wide cache ($XDG_CACHE_HOME or ~/.cache), without a trailing separator.
std::wstring CacheDir();
// The user's home folder, without a trailing separator.
std::wstring HomeDir();
// Per-user runtime folder for locks and sockets: $XDG_RUNTIME_DIR, else a 0700 folder under /tmp.
std::wstring RuntimeDir();

// Free bytes of the volume holding the path (the path or its nearest existing ancestor).
std::optional<std::uint64_t> FreeBytes(const std::wstring& path);

constexpr wchar_t kPathSeparator = L'/';

// File names of the outside programs and installers on this platform.
enum class ProgramName {
    ModelServer,     // ollama
    ModelServerApp,  // ollama-app (the tray program)
    ChatClient,      // chatbox
    ModelServerSetup,
    ChatClientSetup,
};
const wchar_t* ExecutableName(ProgramName which);

} // namespace platform
