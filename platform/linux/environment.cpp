// Process variables through the C library; user variables in the environment.d file that the
// user's service manager reads at login, announced to the running session with
// "systemctl --user set-environment".
//
// PELORIN_SYSTEMCTL names the program used for the announcement instead of "systemctl" from PATH
// (tests point it at a stand-in so they never change the real session); set but empty, no
// announcement is made.

#include "platform/environment.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/env_file.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/linux/child_process.h"
#include "platform/linux/posix_util.h"
#include "support/utf.h"

namespace platform {

namespace {

constexpr int kAnnounceLimitMs = 2000;

bool IsProcessVariableName(const std::wstring& name) {
    return !name.empty() && name.find(L'=') == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

std::optional<std::string> UserEnvironmentFile() {
    std::wstring config = AppDataDir();
    if (config.empty()) {
        return std::nullopt;
    }
    return posix::OsPath(JoinPath(JoinPath(config, L"environment.d"), L"60-pelorin.conf"));
}

// Two of our processes changing different variables at once must both be kept: the record is
// changed only under this lock. The lock file's name does not end in ".conf", so the session
// manager ignores it. Not valid when the lock could not be had.
posix::UniqueFd LockRecord(const std::string& file) {
    posix::UniqueFd lock(
        ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.Valid()) {
        return lock;
    }
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return posix::UniqueFd();
        }
    }
    return lock;
}

// Tells the running session about the new value; bounded, and silent whatever happens.
void AnnounceToSession(const std::string& assignment, const char* verb = "set-environment") {
    const char* override = std::getenv("PELORIN_SYSTEMCTL");
    if (override != nullptr && *override == '\0') {
        return;
    }
    std::string program = override != nullptr ? override : "systemctl";
    auto pid = posix::SpawnChild({program, "--user", verb, assignment}, "", true);
    if (!pid) {
        return;
    }
    if (!posix::WaitChild(*pid, kAnnounceLimitMs)) {
        ::kill(*pid, SIGKILL);
        posix::WaitChild(*pid, -1);
    }
}

} // namespace

std::optional<std::wstring> GetProcessVariable(const std::wstring& name) {
    if (!IsProcessVariableName(name)) {
        return std::nullopt;
    }
    const char* value = std::getenv(cf::WideToUtf8(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return cf::Utf8ToWide(value);
}

bool SetProcessVariable(const std::wstring& name, const std::wstring& value) {
    if (!IsProcessVariableName(name) || value.find(L'\0') != std::wstring::npos) {
        return false;
    }
    return ::setenv(cf::WideToUtf8(name).c_str(), cf::WideToUtf8(value).c_str(), 1) == 0;
}

bool SetUserVariable(const std::wstring& name, const std::wstring& value) {
    auto line = envfile::FormatAssignment(name, value);
    auto file = UserEnvironmentFile();
    if (!line || !file || !posix::MakeFolderTree(posix::ParentOf(*file), 0755)) {
        return false;
    }
    {
        posix::UniqueFd lock = LockRecord(*file);
        if (!lock.Valid()) {
            return false;
        }
        std::string text;
        auto outcome = posix::ReadRegularFile(*file, 1 << 20, text);
        if (outcome != posix::ReadOutcome::Ok && outcome != posix::ReadOutcome::Missing) {
            return false;
        }
        auto updated = envfile::Assign(text, name, value);
        if (!updated || !posix::ReplaceFileAtomically(*file, *updated)) {
            return false;
        }
    }
    AnnounceToSession(cf::WideToUtf8(name) + "=" + cf::WideToUtf8(value));
    return true;
}

bool RemoveUserVariable(const std::wstring& name) {
    auto file = UserEnvironmentFile();
    if (!file || !IsProcessVariableName(name)) {
        return false;
    }
    {
        posix::UniqueFd lock = LockRecord(*file);
        if (!lock.Valid()) {
            return false;
        }
        std::string text;
        auto outcome = posix::ReadRegularFile(*file, 1 << 20, text);
        if (outcome == posix::ReadOutcome::Missing) {
            return true;
        }
        if (outcome != posix::ReadOutcome::Ok) {
            return false;
        }
        const std::string rest = envfile::Remove(text, name);
        const bool empty = rest.find_first_not_of(" \t\r\n") == std::string::npos;
        if (empty ? ::unlink(file->c_str()) != 0 : !posix::ReplaceFileAtomically(*file, rest)) {
            return false;
        }
        if (empty) {
            ::unlink((*file + ".lock").c_str());
        }
    }
    AnnounceToSession(cf::WideToUtf8(name), "unset-environment");
    return true;
}

std::optional<std::wstring> GetUserVariable(const std::wstring& name) {
    auto file = UserEnvironmentFile();
    std::string text;
    if (!file || posix::ReadRegularFile(*file, 1 << 20, text) != posix::ReadOutcome::Ok) {
        return std::nullopt;
    }
    return envfile::Lookup(text, name);
}

} // namespace platform
