/*
 * Looks up settings by key and works out which address the model server is reached at. The named
 * getters go through Get, which tries the process environment, then the ini file, then the
 * caller's fallback. The model server has one more layer: MoveModelServer stores a per-user
 * registry value, and ModelServer lets it replace the configured address.
 */
#include "engine/settings.h"

#include "engine/install_layout.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "support/ini_wrapper.h"

#include <cwctype>
#include <mutex>

namespace settings {
namespace {

// Threads that arrive together wait for the one load; later edits to the file are not seen by a
// running process.
const cf::ini::KIniWrapper& File() {
    static cf::ini::KIniWrapper ini;
    static std::once_flag once;
    std::call_once(once, [] { ini.Load(GetProgramDataPath(L"settings.ini")); });
    return ini;
}

// Callers append paths that begin with '/', so a slash left here would be doubled.
std::wstring WithoutTrailingSlash(std::wstring text) {
    while (!text.empty() && text.back() == L'/')
        text.pop_back();
    return text;
}

} // namespace

// "model_server" is overridden by PELORIN_MODEL_SERVER. An empty variable counts as unset and
// cannot blank out the file's value.
std::wstring Get(const std::wstring& key, const std::wstring& fallback) {
    std::wstring variable = L"PELORIN_";
    for (wchar_t c : key)
        variable += static_cast<wchar_t>(std::towupper(c));
    if (auto value = platform::GetProcessVariable(variable); value && !value->empty())
        return *value;
    std::wstring value = File().GetString(L"pelorin", key);
    return value.empty() ? fallback : value;
}

std::wstring ResourceServer() {
    return WithoutTrailingSlash(Get(L"resource_server", L"https://res.quillmoor.com"));
}
constexpr wchar_t kMoveKey[] = L"Software\\Pelorin";
constexpr wchar_t kMoveValue[] = L"model_server_moved";

std::wstring ConfiguredModelServer() {
    return WithoutTrailingSlash(Get(L"model_server", L"http://127.0.0.1:11434"));
}

std::wstring ModelServer() {
    const std::wstring configured = ConfiguredModelServer();
    // "FROM TO": the move holds only while FROM is still what is configured.
    const auto value = platform::RegRead(platform::RegRoot::CurrentUser, kMoveKey, kMoveValue);
    if (!value || value->type != platform::RegType::String)
        return configured;
    const auto gap = value->text.find(L' ');
    // FROM is compared as exact text with an address already stripped of trailing slashes, which
    // is why MoveModelServer strips both addresses before storing them.
    if (gap == std::wstring::npos || value->text.substr(0, gap) != configured)
        return configured;
    const std::wstring to = WithoutTrailingSlash(value->text.substr(gap + 1));
    return to.empty() ? configured : to;
}

void MoveModelServer(const std::wstring& from, const std::wstring& to) {
    if (to.empty()) {
        platform::RegDeleteValue(platform::RegRoot::CurrentUser, kMoveKey, kMoveValue);
        return;
    }
    platform::RegWriteString(platform::RegRoot::CurrentUser, kMoveKey, kMoveValue,
                             WithoutTrailingSlash(from) + L" " + WithoutTrailingSlash(to));
}
std::wstring Website() {
    return Get(L"website", L"https://www.deepseek.com");
}
std::wstring ChatboxSettingsDir() {
    return Get(L"chatbox_settings_dir", L"xyz.chatboxapp.app");
}
std::wstring AnalyticsReceiver() {
    return Get(L"analytics_receiver");
}
std::wstring AnalyticsProject() {
    return Get(L"analytics_project");
}
std::wstring CrashProductId() {
    return Get(L"crash_product_id");
}

} // namespace settings
