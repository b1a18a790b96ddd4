// Our usage-event library. Events are queued in a file of the data folder as soon as they are
// tracked, so none is lost when the receiver cannot be reached; a flush posts what is queued and
// takes out of the file only what the receiver accepted.
//
// Files in the data folder, for database name N:
//   N          the queue: one event per line (see event_queue.h)
//   N.common   the common properties as one JSON object, replaced as a whole

#include "cloud/infostat/event_queue.h"
#include "cloud/infostat/infostat_abi.h"
#include "cloud/infostat/receiver_client.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#define INFOSTAT_EXPORT extern "C" __attribute__((visibility("default")))

namespace infostat {
namespace {

constexpr wchar_t kLibraryTag[] = L"infostat/1.0";
constexpr size_t kMaxEventsPerPost = 100;
constexpr size_t kMaxBodyBytes = 512u << 10;
constexpr size_t kMaxCommonFileBytes = 256u << 10;
// Far above a full public CA bundle (about 200 KB).
constexpr size_t kMaxCaBundleBytes = 4u << 20;
// After the receiver could not be reached at all, flushes to it only queue for this long, so a
// dead or hanging receiver costs each caller at most one time-out a minute.
constexpr auto kUnreachablePause = std::chrono::seconds(60);

// ---- properties objects

struct Property {
    std::wstring name;
    bool isText = false;
    std::int32_t number = 0;
    std::wstring text;
};

struct PropertiesImpl : InfostatProperties {
    std::vector<Property> items; // in the order first set
    std::wstring presetPrefix;
};

std::wstring FromUtf16(const char16_t* text) {
    return text ? cf::Utf16ToWide(std::u16string_view(text)) : std::wstring();
}

// Runs an operation without letting anything escape through the C boundary: a failure (only
// allocation can fail) just drops the operation.
template <class Body> void Guarded(Body body) {
    try {
        body();
    } catch (...) {
    }
}

PropertiesImpl* Props(InfostatProperties* p) {
    return static_cast<PropertiesImpl*>(p);
}

Property& Slot(PropertiesImpl* self, std::wstring name) {
    for (Property& item : self->items) {
        if (item.name == name)
            return item;
    }
    Property item;
    item.name = std::move(name);
    self->items.push_back(std::move(item));
    return self->items.back();
}

void PropsReserved(InfostatProperties*) {}

void PropsRelease(InfostatProperties* self) {
    delete Props(self);
}

void PropsSetPresetPrefix(InfostatProperties* self, const char16_t* prefix) {
    if (!self)
        return;
    Guarded([&] { Props(self)->presetPrefix = FromUtf16(prefix); });
}

void PropsSetInt(InfostatProperties* self, const char16_t* name, std::int32_t value) {
    if (!self || !name || !*name)
        return;
    Guarded([&] {
        Property& item = Slot(Props(self), FromUtf16(name));
        item.isText = false;
        item.number = value;
        item.text.clear();
    });
}

void PropsSetText(InfostatProperties* self, const char16_t* name, const char16_t* value) {
    if (!self || !name || !*name)
        return;
    Guarded([&] {
        Property& item = Slot(Props(self), FromUtf16(name));
        item.isText = true;
        item.number = 0;
        item.text = FromUtf16(value);
    });
}

constexpr InfostatPropertiesOps kPropertiesOps = {
    PropsReserved, PropsRelease,  PropsSetPresetPrefix, PropsSetInt,
    PropsReserved, PropsReserved, PropsSetText,
};

// Copies the properties into a JSON object handle.
void WriteProperties(cf::BkJson::Handle target, const PropertiesImpl& props) {
    for (const Property& item : props.items) {
        if (item.isText)
            target.Member(item.name).SetString(item.text);
        else
            target.Member(item.name).SetInt(item.number);
    }
}

// Copies the text and integer members of a stored JSON object.
void CopyMembers(cf::BkJson::Handle target, const cf::BkJson::Handle& source) {
    for (const std::wstring& name : source.Keys()) {
        const cf::BkJson::Handle value = source.Find(name);
        switch (value.GetKind()) {
        case cf::BkJson::kString:
            target.Member(name).SetString(value.GetString());
            break;
        case cf::BkJson::kLong:
        case cf::BkJson::kLongLong:
            target.Member(name).SetInt64(value.GetInt64());
            break;
        case cf::BkJson::kBool:
            target.Member(name).SetBool(value.GetBool());
            break;
        default:
            break;
        }
    }
}

// ---- instances

struct InstanceImpl : InfostatInstance {
    bool ready = false;
    std::wstring project;
    std::string receiver; // UTF-8
    std::wstring queuePath;
    std::wstring commonPath;
    bool debug = false;
};

InstanceImpl* Inst(InfostatInstance* p) {
    return static_cast<InstanceImpl*>(p);
}

// A database name is one plain file name inside the data folder.
bool IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..")
        return false;
    return name.find_first_of(L"/\\") == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

std::string NewEventId() {
    static std::mutex lock;
    static std::mt19937_64 generator{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    std::lock_guard<std::mutex> hold(lock);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

// UTC time with milliseconds: "2024-05-01 09:30:00.125".
std::wstring UtcNowText() {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{now - day};
    wchar_t text[32];
    std::swprintf(text, 32, L"%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(time.subseconds().count()));
    return text;
}

// The shipped CA bundle's text, empty when there is none.
std::string CaBundle() {
    const std::wstring bundle = platform::JoinPath(platform::ShippedFilesDir(), L"data/cacert.pem");
    return platform::ReadWholeFile(bundle, kMaxCaBundleBytes).value_or(std::string());
}

void InstReserved(InfostatInstance*) {}

std::int32_t InstInitialise(InfostatInstance* self, const char16_t* project,
                            const char16_t* receiver, const char16_t* dataFolder,
                            const char16_t* databaseName, std::uint8_t debug) {
    if (!self)
        return -1;
    std::int32_t status = -1;
    Guarded([&] {
        InstanceImpl* inst = Inst(self);
        inst->ready = false;
        const std::wstring folder = FromUtf16(dataFolder);
        const std::wstring database = FromUtf16(databaseName);
        inst->project = FromUtf16(project);
        if (inst->project.empty() || folder.empty() || !IsPlainFileName(database))
            return;
        if (!platform::IsFolder(folder) && !platform::MakeFolder(folder))
            return;
        inst->receiver = cf::WideToUtf8(FromUtf16(receiver));
        inst->queuePath = platform::JoinPath(folder, database);
        inst->commonPath = inst->queuePath + L".common";
        inst->debug = debug != 0;
        inst->ready = true;
        status = 0;
    });
    return status;
}

void InstRelease(InfostatInstance* self) {
    delete Inst(self);
}

void InstSetCommonProperties(InfostatInstance* self, InfostatProperties* properties) {
    if (!self || !properties || !Inst(self)->ready)
        return;
    Guarded([&] {
        cf::BkJson::Document doc;
        doc.SetObject();
        WriteProperties(doc, *Props(properties));
        platform::WriteFileAtomic(Inst(self)->commonPath, cf::WideToUtf8(doc.ToText()));
    });
}

void InstTrack(InfostatInstance* self, const char16_t* eventName, InfostatProperties* properties) {
    if (!self || !eventName || !*eventName || !Inst(self)->ready)
        return;
    Guarded([&] {
        InstanceImpl* inst = Inst(self);
        cf::BkJson::Document record;
        record.Member(L"id").SetString(cf::Utf8ToWide(NewEventId()));
        record.Member(L"project").SetString(inst->project);
        record.Member(L"event").SetString(FromUtf16(eventName));
        record.Member(L"time").SetString(UtcNowText());
        cf::BkJson::Handle props = record.Member(L"properties");
        props.SetObject();
        // Common properties first; the event's own win where names meet.
        if (auto stored = platform::ReadWholeFile(inst->commonPath, kMaxCommonFileBytes)) {
            cf::BkJson::Document common;
            if (common.Parse(cf::Utf8ToWide(*stored)) && common.GetKind() == cf::BkJson::kObject)
                CopyMembers(props, common);
        }
        if (properties) {
            const PropertiesImpl& own = *Props(properties);
            if (!own.presetPrefix.empty())
                props.Member(own.presetPrefix + L"lib").SetString(kLibraryTag);
            WriteProperties(props, own);
        }
        EventQueue(inst->queuePath).Append(cf::WideToUtf8(record.ToText()));
    });
}

// Receivers that could not be reached, and until when they are left alone.
std::mutex& PauseLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, std::chrono::steady_clock::time_point>& Paused() {
    static std::map<std::string, std::chrono::steady_clock::time_point> paused;
    return paused;
}

bool IsPaused(const std::string& receiver) {
    std::lock_guard<std::mutex> hold(PauseLock());
    auto it = Paused().find(receiver);
    if (it == Paused().end())
        return false;
    if (std::chrono::steady_clock::now() < it->second)
        return true;
    Paused().erase(it);
    return false;
}

void SetPaused(const std::string& receiver, bool paused) {
    std::lock_guard<std::mutex> hold(PauseLock());
    if (paused)
        Paused()[receiver] = std::chrono::steady_clock::now() + kUnreachablePause;
    else
        Paused().erase(receiver);
}

std::string BatchBody(const std::wstring& project, bool debug,
                      const std::vector<QueuedEvent>& events, size_t from, size_t to) {
    cf::BkJson::Document envelope;
    envelope.Member(L"project").SetString(project);
    envelope.Member(L"debug").SetBool(debug);
    envelope.Member(L"sent").SetString(UtcNowText());
    std::string body = cf::WideToUtf8(envelope.ToText());
    // The queued lines are JSON objects already; they go into the array as they are.
    body.pop_back(); // the closing brace
    body += ",\"events\":[";
    for (size_t i = from; i < to; ++i) {
        if (i > from)
            body += ',';
        body += events[i].json;
    }
    body += "]}";
    return body;
}

void InstFlush(InfostatInstance* self) {
    if (!self || !Inst(self)->ready)
        return;
    Guarded([&] {
        InstanceImpl* inst = Inst(self);
        // One flush at a time, so no event is posted twice.
        static std::mutex flushLock;
        std::lock_guard<std::mutex> hold(flushLock);
        if (!IsHttpsUrl(inst->receiver) || IsPaused(inst->receiver))
            return;
        EventQueue queue(inst->queuePath);
        const std::vector<QueuedEvent> events = queue.ReadAll();
        const std::string caBundle = CaBundle();
        std::set<std::string> accepted;
        size_t from = 0;
        while (from < events.size()) {
            size_t to = from;
            size_t bytes = 0;
            while (to < events.size() && to - from < kMaxEventsPerPost &&
                   (to == from || bytes + events[to].json.size() + 1 <= kMaxBodyBytes)) {
                bytes += events[to].json.size() + 1;
                ++to;
            }
            const PostOutcome outcome =
                PostJson(inst->receiver, BatchBody(inst->project, inst->debug, events, from, to),
                         caBundle, inst->debug);
            SetPaused(inst->receiver, outcome.unreachable);
            if (!outcome.accepted)
                break; // kept for the next flush
            for (size_t i = from; i < to; ++i)
                accepted.insert(events[i].id);
            from = to;
        }
        if (!accepted.empty())
            queue.Remove(accepted);
    });
}

constexpr InfostatInstanceOps kInstanceOps = {
    InstReserved, InstInitialise, InstRelease,  InstTrack, InstSetCommonProperties,
    InstReserved, InstReserved,   InstReserved, InstFlush,
};

bool SameGuid(const InfostatGuid& a, const InfostatGuid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

} // namespace
} // namespace infostat

INFOSTAT_EXPORT InfostatInstance* GetInterface(const InfostatGuid* interfaceId) {
    if (!interfaceId || !infostat::SameGuid(*interfaceId, kInfostatInterfaceId))
        return nullptr;
    auto* instance = new (std::nothrow) infostat::InstanceImpl();
    if (instance)
        instance->ops = &infostat::kInstanceOps;
    return instance;
}

INFOSTAT_EXPORT InfostatProperties* NewTDJsonObject(std::int32_t) {
    auto* properties = new (std::nothrow) infostat::PropertiesImpl();
    if (properties)
        properties->ops = &infostat::kPropertiesOps;
    return properties;
}
