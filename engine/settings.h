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
// Base address of the local model server, without a trailing slash: the configured one, unless
// our own model server had to move away from it because another server holds its port (see
// MoveModelServer).
std::wstring ModelServer();
// The address the file or the environment gives, without any move.
std::wstring ConfiguredModelServer();
// Remembers for this user that the model server answers on `to` while `from` is the configured
// address; a different configured address voids it. An empty `to` forgets the move.
void MoveModelServer(const std::wstring& from, const std::wstring& to);
std::wstring Website();
// Folder name of the chat client's settings under application data.
std::wstring ChatboxSettingsDir();
std::wstring AnalyticsReceiver();
std::wstring AnalyticsProject();
std::wstring CrashProductId();

} // namespace settings
