// The typed writers are RegWrite with the value spelled out; the store behind it belongs to each
// back end.

#include "platform/registry.h"

namespace platform {

bool RegWriteString(RegRoot root, const std::wstring& key, const std::wstring& name,
                    const std::wstring& text) {
    return RegWrite(root, key, name, RegValue{RegType::String, text, 0});
}

bool RegWriteDword(RegRoot root, const std::wstring& key, const std::wstring& name,
                   std::uint32_t value) {
    return RegWrite(root, key, name, RegValue{RegType::Dword, L"", value});
}

} // namespace platform
