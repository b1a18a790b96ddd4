#include "platform/folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// A known folder as the shell reports it, without a trailing separator; empty when it has none.
std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::wstring folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) &&
        path != nullptr) {
        folder = path;
    }
    ::CoTaskMemFree(path);
    // "C:\" keeps its separator: without it the path would mean the drive's current folder.
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    return folder;
}

} // namespace

std::wstring ProgramDir() {
    // The demo and the integration tests run the program against a data folder of their own.
    if (auto dir = win32::EnvText(L"PELORIN_PROGRAM_DIR")) {
        if (dir->back() != L'\\' && dir->back() != L'/') {
            dir->push_back(L'\\');
        }
        return *dir;
    }
    auto exe = win32::ModuleFilePath();
    return exe ? win32::FolderOf(*exe) : std::wstring();
}

// An installed Windows program keeps everything in its own folder.
std::wstring ShippedFilesDir() {
    return ProgramDir();
}

std::wstring PrivateLibraryPath(const std::wstring& fileName) {
    return ProgramDir() + fileName;
}

std::wstring ProgramStateDir() {
    return ProgramDir();
}

std::wstring AppDataDir() {
    return KnownFolder(FOLDERID_RoamingAppData);
}

std::wstring CacheDir() {
    return KnownFolder(FOLDERID_ProgramData);
}

std::wstring HomeDir() {
    return KnownFolder(FOLDERID_Profile);
}

std::wstring DefaultInstallParent() {
    return L"C:";
}

std::wstring RuntimeDir() {
    return KnownFolder(FOLDERID_LocalAppData);
}

std::optional<std::uint64_t> FreeBytes(const std::wstring& path) {
    auto native = win32::OsPath(path);
    if (!native) {
        return std::nullopt;
    }
    // Walk up to the nearest folder that exists: the volume that would hold the path. A relative
    // path ends at the current folder.
    std::wstring probe = *native;
    for (;;) {
        ULARGE_INTEGER available{}, total{}, free{};
        if (::GetDiskFreeSpaceExW(probe.c_str(), &available, &total, &free)) {
            return free.QuadPart;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
            error != ERROR_DIRECTORY && error != ERROR_INVALID_NAME) {
            return std::nullopt;
        }
        while (!probe.empty() && (probe.back() == L'\\' || probe.back() == L'/')) {
            probe.pop_back();
        }
        const std::size_t slash = probe.find_last_of(L"\\/");
        std::wstring parent = slash == std::wstring::npos ? L"." : probe.substr(0, slash + 1);
        if (parent == probe || parent == probe + L"\\" || probe == L".") {
            return std::nullopt;
        }
        probe = parent;
    }
}

// The maker's own Windows configuration sits at the root of the configuration folder.
const wchar_t* PackageFlavour() {
    return L"";
}

std::wstring MachineName() {
    // The machine of the system, not of this process: an x64 program emulated on ARM64 still
    // learns "aarch64".
    switch (QueryNativeArchitecture().value_or(kArchitectureUnknown)) {
    case kArchitectureAmd64:
        return L"x86_64";
    case kArchitectureArm64:
        return L"aarch64";
    case kArchitectureX86:
        return L"i686";
    case kArchitectureArm:
        return L"armv7l";
    case kArchitectureIa64:
        return L"ia64";
    default:
        return L"";
    }
}

std::wstring AutostartDir() {
    return L"";
}

std::wstring ApplicationsDir() {
    return L"";
}

const wchar_t* ExecutableName(ProgramName which) {
    switch (which) {
    case ProgramName::ModelServer:
        return L"ollama.exe";
    case ProgramName::ModelServerApp:
        return L"ollama app.exe";
    case ProgramName::ChatClient:
        return L"Chatbox.exe";
    case ProgramName::ModelServerSetup:
        return L"OllamaSetup.exe";
    case ProgramName::ChatClientSetup:
        return L"ChatboxSetup.exe";
    }
    return L"";
}

} // namespace platform
