#pragma once
// The program's settings: data/settings.ini beside the program, read once, section [pelorin];
// each key can be overridden by the environment variable PELORIN_<KEY> (upper case), which tests
// and the demo use to point the program at local stand-ins.

#include <string>

namespace settings {

// The override when set, else the file's value, else `fallback`.
std::wstring Get(const std::wstring& key, const std::wstring& fallback = L"");

// Scheme and host of the maker's resource server, without a trailing slash.
std::wstring ResourceServer();
// Base address of the local model server, without a trailing slash.
std::wstring ModelServer();
std::wstring Website();
// Folder name of the chat client's settings under application data.
std::wstring ChatboxSettingsDir();
std::wstring AnalyticsReceiver();
std::wstring AnalyticsProject();
std::wstring CrashProductId();

} // namespace settings
