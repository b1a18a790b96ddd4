#include "runtime/log.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "support/utf.h"

#include <memory>

namespace {

constexpr char kSeparator[] =
    "=====================================================================\n\n";
constexpr char kBom[] = "\xEF\xBB\xBF";

// The log lock is re-entrant so a thread that logs from inside a line cannot deadlock itself.
std::recursive_mutex& LogLock() {
    static std::recursive_mutex lock;
    return lock;
}

bool CreateParentFolders(const std::wstring& file) {
    const auto cut = file.find_last_of(L'/');
    if (cut == std::wstring::npos || cut == 0)
        return true;
    const std::wstring folder = file.substr(0, cut);
    if (platform::IsFolder(folder))
        return true;
    if (!CreateParentFolders(folder))
        return false;
    return platform::MakeFolder(folder);
}

struct StaticState {
    bool enabled = false;
};

StaticState& State() {
    static StaticState state = [] {
        StaticState s;
        // A "log" folder beside the program (in the user's state folder for an installed
        // program); a plain file of that name gives way to it.
        const std::wstring stateDir = platform::ProgramStateDir();
        const std::wstring programLog = stateDir + L"log";
        if (!platform::IsFolder(programLog)) {
            if (platform::IsFile(programLog))
                platform::RemoveFile(programLog);
            // The state folder may be new; the program's own folder is never made here.
            if (stateDir != platform::ProgramDir())
                CreateParentFolders(programLog);
            platform::MakeFolder(programLog);
        }
        const auto value = platform::RegRead(platform::RegRoot::LocalMachine,
                                             L"software\\quillmoor", L"enableLog");
        s.enabled = value && value->type == platform::RegType::Dword && value->dword != 0;
        return s;
    }();
    return state;
}

// Text written through the log goes out as Windows text mode would write it: LF becomes CR LF.
std::string ToFileText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 8);
    for (char c : utf8) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::unique_ptr<KLog>& Instance() {
    static std::unique_ptr<KLog> log;
    return log;
}

} // namespace

void KLog::StaticInit() {
    (void)State();
}

bool KLog::IsEnabled() {
    return State().enabled;
}

std::wstring KLog::LogFilePath() {
    const std::wstring appData = platform::AppDataDir();
    if (appData.empty())
        return {};
    return appData + L"/quillmoor/" + L"log/Pelorin.log.txt";
}

KLog::KLog() {
    path_ = LogFilePath();
    if (path_.empty())
        return;
    CreateParentFolders(path_);

    const std::wstring rotated = path_ + L".1";
    if (auto size = platform::FileSize(path_);
        size && static_cast<std::uint32_t>(*size) >= kRotateSize) {
        if (platform::IsFile(rotated))
            platform::RemoveFile(rotated);
        platform::MoveReplace(path_, rotated);
    }

    const auto size = platform::FileSize(path_);
    const bool append = !size || (*size <= kRotateSize && *size < (1ull << 32));
    file_ = platform::OpenCFile(path_, append ? "ab" : "wb");
    if (!file_)
        return;
    // A fresh file starts with the byte-order mark, as the runtime's UTF-8 text mode writes it.
    if (std::fseek(file_, 0, SEEK_END) == 0 && std::ftell(file_) == 0)
        std::fwrite(kBom, 1, 3, file_);
    WriteRaw(kSeparator);
    std::fflush(file_);
}

KLog::~KLog() {
    if (file_) {
        std::fflush(file_);
        std::fclose(file_);
    }
}

KLog& KLog::BeginLine() {
    // The folder beside the program comes with the first line even when nobody asked whether
    // logging is on before.
    (void)State();
    LogLock().lock();
    auto& log = Instance();
    if (!log)
        log.reset(new KLog());
    return *log;
}

void KLog::WriteRaw(const std::string& utf8) {
    const std::string text = ToFileText(utf8);
    std::fwrite(text.data(), 1, text.size(), file_);
}

void KLog::WritePrefixIfNeeded() {
    if (lineStarted_)
        return;
    const platform::LocalTime t = platform::NowLocal();
    char prefix[80];
    std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d %03d|~%04u| ", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                  platform::OsThreadId());
    WriteRaw(prefix);
    lineStarted_ = true;
}

KLog& KLog::AppendText(const wchar_t* text) {
    if (!file_)
        return *this;
    WritePrefixIfNeeded();
    if (text)
        WriteRaw(cf::WideToUtf8(text));
    return *this;
}

KLog& KLog::AppendInt(long long value) {
    if (!file_)
        return *this;
    WritePrefixIfNeeded();
    WriteRaw(std::to_string(value));
    return *this;
}

KLog& KLog::AppendUInt(unsigned long value) {
    if (!file_)
        return *this;
    WritePrefixIfNeeded();
    WriteRaw(std::to_string(value));
    return *this;
}

void KLog::EndLine() {
    if (file_) {
        WriteRaw("\n");
        std::fflush(file_);
        lineStarted_ = false;
    }
    LogLock().unlock();
}
