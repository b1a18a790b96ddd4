#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/linux/posix_util.h"
#include "platform/reg_format.h"
#include "support/utf.h"

namespace platform {

namespace {

using posix::UniqueFd;

std::optional<std::string> StoreFile(RegRoot root) {
    std::wstring dir = RegStoreDir();
    if (dir.empty()) {
        return std::nullopt;
    }
    std::wstring name = std::wstring(reg::RootName(root)) + L".reg";
    return posix::OsPath(JoinPath(dir, name));
}

// The root's document as it is on disk now; a missing, unreadable or corrupt file reads as empty.
reg::Document ReadDocument(RegRoot root) {
    auto file = StoreFile(root);
    std::string text;
    if (!file ||
        posix::ReadRegularFile(*file, reg::kMaxFileBytes, text) != posix::ReadOutcome::Ok) {
        return {};
    }
    return reg::Parse(text, reg::RootName(root)).value_or(reg::Document{});
}

// Moves a file that is not a store file out of the way, to "<file>.bak" or, when that is taken
// by an earlier one, "<file>.<n>.bak": a hand-edited file is never lost to our next write.
bool SetAsideCorrupt(const std::string& file) {
    for (int n = 0; n < 1000; ++n) {
        std::string backup = n == 0 ? file + ".bak" : file + "." + std::to_string(n) + ".bak";
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return false;
        }
        // The file system cannot refuse to replace; we hold the store lock, so test then move.
        struct stat st {};
        if (::lstat(backup.c_str(), &st) == 0) {
            continue;
        }
        return ::rename(file.c_str(), backup.c_str()) == 0;
    }
    return false;
}

// Read-modify-write of one root under the store's lock. `change` returns false to refuse (nothing
// is written) and sets `modified` when there is something to write.
bool UpdateDocument(RegRoot root, const std::function<bool(reg::Document&, bool&)>& change) {
    auto file = StoreFile(root);
    if (!file || !posix::MakeFolderTree(posix::ParentOf(*file), 0700)) {
        return false;
    }
    UniqueFd lock(
        ::open((*file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.Valid()) {
        return false;
    }
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    std::string text;
    reg::Document document;
    switch (posix::ReadRegularFile(*file, reg::kMaxFileBytes, text)) {
    case posix::ReadOutcome::Missing:
        break;
    case posix::ReadOutcome::Ok:
        if (auto parsed = reg::Parse(text, reg::RootName(root))) {
            document = std::move(*parsed);
            break;
        }
        [[fallthrough]];
    case posix::ReadOutcome::TooLarge:
        if (!SetAsideCorrupt(*file)) {
            return false;
        }
        break;
    case posix::ReadOutcome::Failed:
        return false;
    }
    bool modified = false;
    if (!change(document, modified)) {
        return false;
    }
    return !modified ||
           posix::ReplaceFileAtomically(*file, reg::Format(document, reg::RootName(root)));
}

} // namespace

std::wstring RegStoreDir() {
    if (auto dir = posix::EnvText("PELORIN_REGISTRY_DIR")) {
        return cf::Utf8ToWide(*dir);
    }
    std::wstring appData = AppDataDir();
    if (appData.empty()) {
        return L"";
    }
    return JoinPath(JoinPath(appData, L"Pelorin"), L"registry");
}

std::optional<RegValue> RegRead(RegRoot root, const std::wstring& key, const std::wstring& name) {
    reg::Document document = ReadDocument(root);
    const reg::Entry* entry = reg::FindValue(document, key, name);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return reg::DecodeValue(*entry);
}

bool RegKeyExists(RegRoot root, const std::wstring& key) {
    return reg::KeyExists(ReadDocument(root), key);
}

bool RegWrite(RegRoot root, const std::wstring& key, const std::wstring& name,
              const RegValue& value) {
    auto entry = reg::EncodeValue(name, value);
    if (!entry || !reg::IsValidKeyPath(key) || !reg::IsValidValueName(name)) {
        return false;
    }
    return UpdateDocument(root, [&](reg::Document& document, bool& modified) {
        modified = reg::SetValue(document, key, name, entry->type, std::move(entry->data));
        return modified;
    });
}

bool RegDeleteValue(RegRoot root, const std::wstring& key, const std::wstring& name) {
    // Nothing to delete means nothing to lock or rewrite.
    if (reg::FindValue(ReadDocument(root), key, name) == nullptr) {
        return false;
    }
    bool found = false;
    bool written = UpdateDocument(root, [&](reg::Document& document, bool& modified) {
        found = reg::DeleteValue(document, key, name);
        modified = found;
        return true;
    });
    return written && found;
}

} // namespace platform
