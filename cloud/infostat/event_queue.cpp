/*
 * Keeps JSON event lines in a file that is read back in append order, dropping the oldest when a
 * new line would push it past its bound. EventId is the gate on both sides: Append refuses a line
 * without an id, and ReadLocked skips one. Append, ReadAll and Remove each hold the process-wide
 * lock for their whole run, while ReadLocked and Rewrite rely on the caller holding it. No event
 * is cached in the object, so every call works from the file as it stands.
 */
#include "cloud/infostat/event_queue.h"

#include "platform/files.h"
#include "support/bk_json.h"
#include "support/fs_path.h"
#include "support/utf.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

namespace infostat {
namespace {

// One lock for every queue file of the process: several objects may name the same file.
std::mutex& QueueLock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path FsPath(const std::wstring& path) {
    return cf::ToFsPath(path);
}

// Size of the file, 0 when it is missing or unreadable.
std::uint64_t SizeOf(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// An empty or missing file counts as ended, so the first event gets no blank line before it. A
// failed read counts as not ended; the extra line end that follows is harmless, since ReadLocked
// skips empty lines.
bool EndsWithLineEnd(const std::filesystem::path& path, std::uint64_t size) {
    if (size == 0)
        return true;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - 1));
    char last = 0;
    return in.get(last) && last == '\n';
}

} // namespace

std::string EventId(const std::string& json) {
    // The first byte must be the brace itself: leading white space is refused.
    if (json.empty() || json.size() > kMaxEventBytes || json.front() != '{')
        return "";
    cf::BkJson::Document doc;
    if (!doc.Parse(cf::Utf8ToWide(json)) || doc.GetKind() != cf::BkJson::kObject)
        return "";
    const wchar_t* id = doc.Find(L"id").GetString();
    return id ? cf::WideToUtf8(id) : "";
}

EventQueue::EventQueue(std::wstring path, std::uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

// Call with QueueLock held. The mutex is not recursive, so Append and Remove must use this and not
// ReadAll.
std::vector<QueuedEvent> EventQueue::ReadLocked() const {
    std::vector<QueuedEvent> events;
    const std::filesystem::path path = FsPath(path_);
    const std::uint64_t size = SizeOf(path);
    if (size == 0)
        return events;
    std::ifstream in(path, std::ios::binary);
    // A file above the bound (written by something else) is read from its newest part only; the
    // line cut at the start of that part reads as garbage and is skipped.
    const std::uint64_t skip = size > maxBytes_ ? size - maxBytes_ : 0;
    in.seekg(static_cast<std::streamoff>(skip));
    std::string bytes(static_cast<size_t>(size - skip), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Trimmed to what was really read, so a short read leaves no NUL padding to parse.
    bytes.resize(static_cast<size_t>(in.gcount()));

    std::string_view rest(bytes);
    bool first = true;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const bool cut = first && skip > 0;
        first = false;
        if (cut)
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string id = EventId(line);
        if (!id.empty())
            events.push_back({std::move(id), std::move(line)});
    }
    return events;
}

bool EventQueue::Rewrite(const std::vector<QueuedEvent>& events) const {
    // No events means no file; removing one that is already missing also succeeds.
    if (events.empty()) {
        const std::filesystem::path path = FsPath(path_);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return !ec;
    }
    std::string bytes;
    for (const QueuedEvent& event : events) {
        bytes += event.json;
        bytes += '\n';
    }
    return platform::WriteFileAtomic(path_, bytes);
}

bool EventQueue::Append(const std::string& json) {
    // A line end inside the text would split the event into two lines when read back.
    if (json.find('\n') != std::string::npos || EventId(json).empty())
        return false;
    std::lock_guard<std::mutex> hold(QueueLock());
    const std::filesystem::path path = FsPath(path_);
    const std::uint64_t size = SizeOf(path);
    // A torn last line must not swallow the new one.
    const bool separate = !EndsWithLineEnd(path, size);
    const std::uint64_t need = json.size() + 1 + (separate ? 1 : 0);
    if (json.size() + 1 > maxBytes_)
        return false;

    if (size + need > maxBytes_) {
        std::vector<QueuedEvent> events = ReadLocked();
        std::uint64_t total = 0;
        for (const QueuedEvent& event : events)
            total += event.json.size() + 1;
        // Make room for a quarter of the bound at once, so a full queue is not rewritten on
        // every single event.
        const std::uint64_t target = maxBytes_ - maxBytes_ / 4;
        // With a bound of 1000, ten stored lines of 100 bytes and a new one of 100, the target is
        // 750: four are dropped and 700 bytes remain. A new event above the target empties the
        // list and is written alone.
        size_t drop = 0;
        while (drop < events.size() && total + json.size() + 1 > target)
            total -= events[drop++].json.size() + 1;
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(drop));
        events.push_back({EventId(json), json});
        return Rewrite(events);
    }

    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out)
        return false;
    if (separate)
        out.put('\n');
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    out.put('\n');
    out.flush();
    // Checked after the flush, so a failed write of buffered bytes is reported too.
    return static_cast<bool>(out);
}

std::vector<QueuedEvent> EventQueue::ReadAll() const {
    std::lock_guard<std::mutex> hold(QueueLock());
    return ReadLocked();
}

bool EventQueue::Remove(const std::set<std::string>& ids) {
    // Held from read to rewrite, so an event appended since the caller's ReadAll is read here and
    // kept.
    std::lock_guard<std::mutex> hold(QueueLock());
    std::vector<QueuedEvent> events = ReadLocked();
    std::vector<QueuedEvent> kept;
    kept.reserve(events.size());
    for (QueuedEvent& event : events) {
        if (!ids.contains(event.id))
            kept.push_back(std::move(event));
    }
    return Rewrite(kept);
}

} // namespace infostat
