#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include "platform/linux/posix_util.h"

namespace platform {

std::optional<DynamicLibrary> DynamicLibrary::Open(const std::wstring& path) {
    auto native = posix::OsPath(path);
    // A name without a folder would send the loader through its search path.
    if (!native || native->front() != '/') {
        return std::nullopt;
    }
    // Local binding keeps the library's symbols out of everything loaded later.
    void* handle = ::dlopen(native->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    return DynamicLibrary(handle);
}

void DynamicLibrary::Close() {
    if (handle_ != nullptr && !keep_) {
        ::dlclose(handle_);
    }
    handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) {
        return nullptr;
    }
    return ::dlsym(handle_, name);
}

std::wstring SharedLibraryFileName(std::wstring_view name) {
    return L"lib" + std::wstring(name) + L".so";
}

} // namespace platform
