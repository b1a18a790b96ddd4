#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// "C:\..." or "\\server\share\...": a path no search can reinterpret.
bool IsFullPath(const std::wstring& path) {
    const bool drive =
        path.size() >= 3 &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path.size() > 2 && (path[0] == L'\\' || path[0] == L'/') &&
                     (path[1] == L'\\' || path[1] == L'/');
    return drive || unc;
}

// The folder beside a library that holds its private dependencies.
constexpr wchar_t kPrivateDependencyFolder[] = L"depdlls";

} // namespace

std::optional<DynamicLibrary> DynamicLibrary::Open(const std::wstring& path) {
    // A name without a folder would send the loader through its search path.
    if (!IsFullPath(path)) {
        return std::nullopt;
    }
    auto native = win32::OsPath(path);
    if (!native) {
        return std::nullopt;
    }
    // The library's own dependencies come from its private folder, its folder and the system
    // folder only. The private folder joins the search for this load alone: the dependencies a
    // library names are loaded with it. A missing or broken file must fail quietly, never with a
    // message box.
    DWORD flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    const std::size_t slash = native->find_last_of(L"\\/");
    const std::wstring privateDir = native->substr(0, slash + 1) + kPrivateDependencyFolder;
    DLL_DIRECTORY_COOKIE cookie = nullptr;
    const DWORD attributes = ::GetFileAttributesW(privateDir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        cookie = ::AddDllDirectory(privateDir.c_str());
        if (cookie != nullptr) {
            flags |= LOAD_LIBRARY_SEARCH_USER_DIRS;
        }
    }
    DWORD oldMode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    HMODULE module = ::LoadLibraryExW(native->c_str(), nullptr, flags);
    ::SetThreadErrorMode(oldMode, nullptr);
    if (cookie != nullptr) {
        ::RemoveDllDirectory(cookie);
    }
    if (module == nullptr) {
        return std::nullopt;
    }
    return DynamicLibrary(module);
}

void DynamicLibrary::Close() {
    if (handle_ != nullptr && !keep_) {
        ::FreeLibrary(static_cast<HMODULE>(handle_));
    }
    handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::wstring SharedLibraryFileName(std::wstring_view name) {
    return std::wstring(name) + L".dll";
}

} // namespace platform
