#pragma once
// Parameters of a test window: its class name doubles as its title.

#include "platform/native_window.h"

namespace testwin {

inline platform::NativeWindowParams Params(const wchar_t* name, platform::Rect rect = {}) {
    platform::NativeWindowParams params;
    params.className = name;
    params.title = name;
    params.rect = rect;
    return params;
}

} // namespace testwin
