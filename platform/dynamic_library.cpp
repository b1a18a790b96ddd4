// Moving and unloading are the same everywhere; opening, closing and finding exports belong to
// each system's loader.

#include "platform/dynamic_library.h"

#include <utility>

namespace platform {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), keep_(other.keep_) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        keep_ = other.keep_;
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    Close();
}

} // namespace platform
