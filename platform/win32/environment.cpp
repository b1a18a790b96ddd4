// Process variables through the system; user variables as values of HKEY_CURRENT_USER\Environment,
// where the shell reads them for every new session, announced to running programs with a
// WM_SETTINGCHANGE "Environment" broadcast.

#include "platform/environment.h"

#include <windows.h>
// windows.h maps this name to RegDeleteValueW; ours is meant.
#undef RegDeleteValue

#include "platform/env_file.h"
#include "platform/registry.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// Each window gets this long to take the announcement; a hung one is skipped at once.
constexpr UINT kAnnounceLimitMs = 2000;

bool IsVariableName(const std::wstring& name) {
    return !name.empty() && name.find(L'=') == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

// A value the user's session can take back unchanged: no line breaks or other control characters
// but tabs. The name follows the rules of every platform's session records (envfile).
bool IsUserVariableValue(const std::wstring& value) {
    for (wchar_t c : value) {
        if ((c < 0x20 && c != L'\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::wstring UserEnvironmentKey() {
    return win32::EnvText(L"PELORIN_USER_ENVIRONMENT_KEY").value_or(L"Environment");
}

void AnnounceToSession() {
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                          reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG,
                          kAnnounceLimitMs, &result);
}

} // namespace

std::optional<std::wstring> GetProcessVariable(const std::wstring& name) {
    if (!IsVariableName(name)) {
        return std::nullopt;
    }
    // Unlike EnvText, a variable set to the empty text is reported as such.
    ::SetLastError(ERROR_SUCCESS);
    DWORD needed = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::wstring();
    }
    std::wstring value(needed, L'\0');
    DWORD got = ::GetEnvironmentVariableW(name.c_str(), value.data(), needed);
    if (got >= needed) {
        return std::nullopt; // changed by another thread meanwhile
    }
    value.resize(got);
    return value;
}

bool SetProcessVariable(const std::wstring& name, const std::wstring& value) {
    if (!IsVariableName(name) || value.find(L'\0') != std::wstring::npos) {
        return false;
    }
    return ::SetEnvironmentVariableW(name.c_str(), value.c_str()) != 0;
}

bool SetUserVariable(const std::wstring& name, const std::wstring& value) {
    if (!envfile::IsValidName(name) || !IsUserVariableValue(value)) {
        return false;
    }
    // Kept as plain text, never expanded: a folder name may hold a '%'.
    if (!RegWriteString(RegRoot::CurrentUser, UserEnvironmentKey(), name, value)) {
        return false;
    }
    AnnounceToSession();
    return true;
}

bool RemoveUserVariable(const std::wstring& name) {
    if (!IsVariableName(name)) {
        return false;
    }
    const std::wstring key = UserEnvironmentKey();
    if (!RegRead(RegRoot::CurrentUser, key, name)) {
        return true;
    }
    if (!RegDeleteValue(RegRoot::CurrentUser, key, name)) {
        return !RegRead(RegRoot::CurrentUser, key, name);
    }
    AnnounceToSession();
    return true;
}

std::optional<std::wstring> GetUserVariable(const std::wstring& name) {
    if (!IsVariableName(name)) {
        return std::nullopt;
    }
    auto value = RegRead(RegRoot::CurrentUser, UserEnvironmentKey(), name);
    if (!value || value->type == RegType::Dword) {
        return std::nullopt;
    }
    return value->text;
}

} // namespace platform
