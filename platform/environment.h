#pragma once
// Environment variables of this process and of the user's future sessions.
//
// On Windows a user variable is a REG_SZ value of HKEY_CURRENT_USER\Environment (written and read
// literally, never expanded), announced with a WM_SETTINGCHANGE "Environment" broadcast that waits
// at most 2 s for each window. %PELORIN_USER_ENVIRONMENT_KEY%, when set, names another key below
// HKEY_CURRENT_USER to use instead (tests use it so they never change the real user's variables).
// The key itself stays when its last variable is removed.

#include <optional>
#include <string>

namespace platform {

std::optional<std::wstring> GetProcessVariable(const std::wstring& name);
bool SetProcessVariable(const std::wstring& name, const std::wstring& value);

// Persists the variable for the user's sessions and announces the change to running ones
// (best effort, bounded wait). False only when the persistent record could not be written.
bool SetUserVariable(const std::wstring& name, const std::wstring& value);
// Takes the variable out of the user's sessions again; the record file goes when nothing else is
// left in it. True when the variable is no longer recorded.
bool RemoveUserVariable(const std::wstring& name);
// The persisted value, if any.
std::optional<std::wstring> GetUserVariable(const std::wstring& name);

} // namespace platform
