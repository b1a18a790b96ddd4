#pragma once
// The evaluated switches held in memory, with the facts they were evaluated against and the two
// switch files they come from: the downloaded copy (preferred) and the copy shipped with the
// program. Queries may come from any thread while another thread reloads.

#include "cloud/switch_config.h"
#include "support/mutex.h"

#include <cstdint>
#include <string>

class SwitchStore {
public:
    SwitchStore() = default;
    SwitchStore(const SwitchStore&) = delete;
    SwitchStore& operator=(const SwitchStore&) = delete;

    void Configure(std::int32_t tryNo, const std::wstring& downloadedPath,
                   const std::wstring& builtInPath, const SwitchIdentity& identity);

    // Loads the downloaded copy, else the built-in copy. False when neither could be loaded; the
    // store is then empty, or, when neither file could even be read, as it was.
    bool Load();
    // Loads one switch file (a scrambled container holding the XML). A file that cannot be read
    // leaves the store as it was; one that reads but is not a switch document empties it.
    bool LoadFile(const std::wstring& path);

    // The first switch of the group (exact name) whose name matches ignoring case: whether it is on
    // for this load, and its percent (0 when there is no such switch).
    bool IsOn(const std::wstring& group, const std::wstring& name) const;
    std::int32_t GetPercent(const std::wstring& group, const std::wstring& name) const;

    std::int32_t TryNo() const;
    void Clear();

    // Tests replace the random rollout draw with a fixed one.
    void SetRolloutDraw(RolloutDraw draw);

private:
    const SwitchEntry* Find(const std::wstring& group, const std::wstring& name) const;

    mutable cf::KSectionMutex lock_; // guards everything below
    SwitchGroups groups_;
    std::int32_t tryNo_ = 0;
    std::wstring downloadedPath_;
    std::wstring builtInPath_;
    SwitchIdentity identity_;
    RolloutDraw draw_ = DrawRolloutNumber;
};
