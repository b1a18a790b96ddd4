#pragma once
// A shared library loaded at run time from a full path, and the exports found in it.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class DynamicLibrary {
public:
    // Loads the library at `path`, which must be absolute so no search path is consulted.
    // Nothing when the path is relative or the file is missing or is not a loadable library.
    // A library's private dependencies live in "depdlls" beside it. On Linux the library finds
    // them through the search path recorded in it ($ORIGIN/depdlls); on Windows they are looked
    // for there, in the library's folder and in the system folder, never in the current folder
    // or along PATH.
    static std::optional<DynamicLibrary> Open(const std::wstring& path);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    // Unloads the library (one reference of it) unless KeepLoaded was called.
    ~DynamicLibrary();

    // Address of an exported symbol; null when the library does not export it.
    void* Symbol(const char* name) const;
    // The export as a function of the given pointer type; null when missing.
    template <class Function> Function Find(const char* name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }

    // Leaves the library loaded for the rest of the process (its code may still be running or be
    // referenced by objects handed out earlier); the handle stays usable.
    void KeepLoaded() { keep_ = true; }

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void Close();

    void* handle_ = nullptr;
    bool keep_ = false;
};

// File name of a shared library on this platform: "name" -> "libname.so" ("name.dll" on Windows).
std::wstring SharedLibraryFileName(std::wstring_view name);

} // namespace platform
