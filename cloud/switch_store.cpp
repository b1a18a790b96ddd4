/*
 * Holds the outcome of the last evaluated switch document and answers queries from it. Configure
 * supplies the facts and file paths, a load reads and evaluates a file against them, and queries
 * look only at the resulting groups. Configure therefore has to come before Load, and changed
 * facts show only after the next load. Rollout draws happen during evaluation, so repeated queries
 * between loads agree.
 */
#include "cloud/switch_store.h"

#include "engine/install_layout.h"
#include "support/scrambled_file.h"

#include <utility>

void SwitchStore::Configure(std::int32_t tryNo, const std::wstring& downloadedPath,
                            const std::wstring& builtInPath, const SwitchIdentity& identity) {
    cf::KMutexGuard guard(lock_);
    tryNo_ = tryNo;
    downloadedPath_ = downloadedPath;
    builtInPath_ = builtInPath;
    identity_ = identity;
}

bool SwitchStore::Load() {
    std::wstring downloaded, builtIn;
    {
        cf::KMutexGuard guard(lock_);
        downloaded = downloadedPath_;
        builtIn = builtInPath_;
    }
    // LoadFile takes the lock itself, so only the paths are copied under it above. A downloaded
    // copy that reads but does not parse empties the store before the built-in copy is tried.
    return LoadFile(downloaded) || LoadFile(builtIn);
}

bool SwitchStore::LoadFile(const std::wstring& path) {
    if (path.empty() || !FileExists(path))
        return false;
    const std::optional<std::string> text = cf::ReadScrambledFile(path);
    if (!text)
        return false;

    std::int32_t tryNo;
    SwitchIdentity identity;
    RolloutDraw draw;
    {
        cf::KMutexGuard guard(lock_);
        tryNo = tryNo_;
        identity = identity_;
        draw = draw_;
    }
    // Evaluated outside the lock and swapped in whole, so a query sees the old switches or the
    // new ones, never half of them.
    std::optional<SwitchGroups> groups = EvaluateSwitchDocument(*text, tryNo, identity, draw);
    cf::KMutexGuard guard(lock_);
    if (!groups) {
        groups_.clear();
        return false;
    }
    groups_ = std::move(*groups);
    return true;
}

// Callers hold lock_ and must finish with the pointer before releasing it, because a reload
// destroys the entries.
const SwitchEntry* SwitchStore::Find(const std::wstring& group, const std::wstring& name) const {
    const auto found = groups_.find(group);
    if (found == groups_.end())
        return nullptr;
    for (const SwitchEntry& entry : found->second) {
        if (EqualsIgnoringCase(entry.name, name))
            return &entry;
    }
    return nullptr;
}

bool SwitchStore::IsOn(const std::wstring& group, const std::wstring& name) const {
    cf::KMutexGuard guard(lock_);
    const SwitchEntry* entry = Find(group, name);
    return entry && entry->enabled;
}

std::int32_t SwitchStore::GetPercent(const std::wstring& group, const std::wstring& name) const {
    cf::KMutexGuard guard(lock_);
    const SwitchEntry* entry = Find(group, name);
    // The percent is reported whatever the draw decided: with percent 50 and a draw of 73, 50 >=
    // 74 fails, so IsOn gives false while this still gives 50.
    return entry ? entry->percent : 0;
}

std::int32_t SwitchStore::TryNo() const {
    cf::KMutexGuard guard(lock_);
    return tryNo_;
}

void SwitchStore::Clear() {
    cf::KMutexGuard guard(lock_);
    // Paths and facts stay, so a later Load can fill the store again.
    groups_.clear();
}

void SwitchStore::SetRolloutDraw(RolloutDraw draw) {
    cf::KMutexGuard guard(lock_);
    draw_ = draw ? std::move(draw) : RolloutDraw(DrawRolloutNumber);
}
