// The real registry, always through its 32-bit view. Names and values are checked with the same
// rules as the file store of the other platforms, so a value refused there is refused here too.

#include "platform/registry.h"

#include <windows.h>
// windows.h maps this name to RegDeleteValueW; ours is meant.
#undef RegDeleteValue

#include <vector>

#include "platform/reg_format.h"

namespace platform {

namespace {

// Owns one open registry key.
class UniqueKey {
public:
    UniqueKey() = default;
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    ~UniqueKey() {
        if (key_ != nullptr) {
            ::RegCloseKey(key_);
        }
    }
    HKEY Get() const { return key_; }
    HKEY* Out() { return &key_; }

private:
    HKEY key_ = nullptr;
};

HKEY RootKey(RegRoot root) {
    switch (root) {
    case RegRoot::CurrentUser:
        return HKEY_CURRENT_USER;
    case RegRoot::LocalMachine:
        return HKEY_LOCAL_MACHINE;
    case RegRoot::ClassesRoot:
        return HKEY_CLASSES_ROOT;
    }
    return HKEY_CURRENT_USER;
}

bool OpenForReading(RegRoot root, const std::wstring& key, UniqueKey& out) {
    if (key.size() > reg::kMaxKeyPathLength || key.find(L'\0') != std::wstring::npos) {
        return false;
    }
    return ::RegOpenKeyExW(RootKey(root), key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, out.Out()) ==
           ERROR_SUCCESS;
}

// Text the registry can keep and give back unchanged: no NUL, and every surrogate in a pair.
bool IsStorableText(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\0' || (c >= 0xDC00 && c <= 0xDFFF)) {
            return false;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

// The value as the registry keeps it: UTF-16 with its terminator, or four bytes. Text is checked
// here rather than by the store format's encoder, which takes each wide character for a whole
// code point and so would refuse every surrogate pair.
std::optional<reg::Entry> Encode(const std::wstring& name, const RegValue& value) {
    if (value.type == RegType::Dword) {
        return reg::EncodeValue(name, value);
    }
    if ((value.type != RegType::String && value.type != RegType::ExpandString) ||
        !IsStorableText(value.text) ||
        (value.text.size() + 1) * sizeof(wchar_t) > reg::kMaxValueDataBytes) {
        return std::nullopt;
    }
    reg::Entry entry{name, static_cast<std::uint32_t>(value.type), {}};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.text.c_str());
    entry.data.assign(bytes, bytes + (value.text.size() + 1) * sizeof(wchar_t));
    return entry;
}

} // namespace

std::wstring RegStoreDir() {
    return L"";
}

std::optional<RegValue> RegRead(RegRoot root, const std::wstring& key, const std::wstring& name) {
    UniqueKey opened;
    if (name.find(L'\0') != std::wstring::npos || !OpenForReading(root, key, opened)) {
        return std::nullopt;
    }
    // The value may change between asking its size and reading it; ask again when it grew.
    std::vector<std::uint8_t> data;
    DWORD type = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        if (::RegQueryValueExW(opened.Get(), name.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        data.resize(size);
        LSTATUS status =
            ::RegQueryValueExW(opened.Get(), name.c_str(), nullptr, &type, data.data(), &size);
        if (status == ERROR_MORE_DATA) {
            continue;
        }
        if (status != ERROR_SUCCESS) {
            return std::nullopt;
        }
        data.resize(size);
        // Strings end at their first NUL, whether the writer stored a terminator or not.
        return reg::DecodeValue(reg::Entry{name, type, std::move(data)});
    }
    return std::nullopt;
}

bool RegKeyExists(RegRoot root, const std::wstring& key) {
    UniqueKey opened;
    return OpenForReading(root, key, opened);
}

bool RegWrite(RegRoot root, const std::wstring& key, const std::wstring& name,
              const RegValue& value) {
    auto entry = Encode(name, value);
    if (!entry || !reg::IsValidKeyPath(key) || !reg::IsValidValueName(name)) {
        return false;
    }
    UniqueKey created;
    if (::RegCreateKeyExW(RootKey(root), key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, created.Out(),
                          nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The encoded data is what the registry keeps: UTF-16LE with its terminator, or four bytes.
    return ::RegSetValueExW(created.Get(), name.c_str(), 0, entry->type, entry->data.data(),
                            static_cast<DWORD>(entry->data.size())) == ERROR_SUCCESS;
}

bool RegDeleteValue(RegRoot root, const std::wstring& key, const std::wstring& name) {
    if (name.find(L'\0') != std::wstring::npos || key.size() > reg::kMaxKeyPathLength ||
        key.find(L'\0') != std::wstring::npos) {
        return false;
    }
    UniqueKey opened;
    if (::RegOpenKeyExW(RootKey(root), key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                        opened.Out()) != ERROR_SUCCESS) {
        return false;
    }
    return ::RegDeleteValueW(opened.Get(), name.c_str()) == ERROR_SUCCESS;
}

} // namespace platform
