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
    // The library's own dependencies come from its folder and the system folder only. A missing
    // or broken file must fail quietly, never with a message box.
    DWORD oldMode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    HMODULE module = ::LoadLibraryExW(
        native->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    ::SetThreadErrorMode(oldMode, nullptr);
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
