#pragma once
// The pending events of one database: an append-only file with one JSON object per line, each
// carrying its own "id". Appending never rewrites what is there, unless the file would grow past
// its bound: then the oldest events are dropped until the file is down to three quarters of the
// bound, new event included. Lines that do not read as
// an event (a torn write, stray bytes) are skipped and disappear at the next rewrite.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace infostat {

inline constexpr std::uint64_t kMaxQueueBytes = 1u << 20;
// Longest single event line taken.
inline constexpr std::size_t kMaxEventBytes = 64u << 10;

struct QueuedEvent {
    std::string id;
    std::string json; // the whole line, without its line end
};

class EventQueue {
public:
    explicit EventQueue(std::wstring path, std::uint64_t maxBytes = kMaxQueueBytes);

    // Adds one event line (a JSON object with a string "id"). False when the line is refused
    // (not such an object, too long) or the file cannot be written.
    bool Append(const std::string& json);
    // The readable events, oldest first. Of a file above the bound only its newest part is read.
    std::vector<QueuedEvent> ReadAll() const;
    // Takes the events with these ids out of the file (unreadable lines go with them).
    bool Remove(const std::set<std::string>& ids);

    const std::wstring& Path() const { return path_; }

private:
    std::vector<QueuedEvent> ReadLocked() const;
    bool Rewrite(const std::vector<QueuedEvent>& events) const;

    std::wstring path_;
    std::uint64_t maxBytes_;
};

// The "id" of an event line; empty when the line is not a JSON object with a non-empty string id.
std::string EventId(const std::string& json);

} // namespace infostat
