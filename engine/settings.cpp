#include "engine/settings.h"

#include "engine/install_layout.h"
#include "platform/environment.h"
#include "support/ini_wrapper.h"

#include <cwctype>
#include <mutex>

namespace settings {
namespace {

const cf::ini::KIniWrapper& File() {
    static cf::ini::KIniWrapper ini;
    static std::once_flag once;
    std::call_once(once, [] { ini.Load(GetProgramDataPath(L"settings.ini")); });
    return ini;
}

std::wstring WithoutTrailingSlash(std::wstring text) {
    while (!text.empty() && text.back() == L'/')
        text.pop_back();
    return text;
}

} // namespace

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
std::wstring ModelServer() {
    return WithoutTrailingSlash(Get(L"model_server", L"http://127.0.0.1:11434"));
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
