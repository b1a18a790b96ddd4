#include "platform/process.h"

#include "platform/win32/win32_util.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

namespace platform {

using win32::ProcessUserSid;
using win32::UniqueHandle;

namespace {

// The exit code of a process we end by force, as `taskkill /f` leaves it.
constexpr UINT kKilledExitCode = 1;
// Longest path QueryFullProcessImageNameW and the path functions hand out.
constexpr DWORD kMaxPath = 32768;
// Rounds of looking for children started while a family was being ended.
constexpr int kFamilyRounds = 32;

// File names and paths compare the way the file system compares them: ordinal, ignoring case.
bool SameName(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool StartsWithName(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

std::wstring_view BaseName(std::wstring_view path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

// Absolute form of a path, with forward slashes turned into backslashes; empty on failure.
std::wstring FullPath(const std::wstring& path) {
    if (path.empty() || path.find(L'\0') != std::wstring::npos) {
        return L"";
    }
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()),
                                           full.data(), nullptr);
        if (n == 0) {
            return L"";
        }
        if (n < full.size()) {
            full.resize(n);
            return full;
        }
        full.resize(n);
    }
}

// The long form of an existing path (a short 8.3 name spelled out); the path itself otherwise.
std::wstring LongPath(const std::wstring& path) {
    std::wstring longer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetLongPathNameW(path.c_str(), longer.data(),
                                           static_cast<DWORD>(longer.size()));
        if (n == 0) {
            return path;
        }
        if (n < longer.size()) {
            longer.resize(n);
            return longer;
        }
        longer.resize(n);
    }
}

std::wstring ImagePath(HANDLE process) {
    std::wstring path(kMaxPath, L'\0');
    DWORD size = kMaxPath;
    if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
        return L"";
    }
    path.resize(size);
    return path;
}

std::wstring OwnImagePath() {
    std::wstring path(kMaxPath, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), kMaxPath);
    path.resize(n < kMaxPath ? n : 0);
    return path;
}


bool OwnedByUs(HANDLE process) {
    static const std::vector<BYTE> ours = ProcessUserSid(::GetCurrentProcess());
    const std::vector<BYTE> theirs = ProcessUserSid(process);
    return !ours.empty() && theirs == ours;
}

bool HasEnded(HANDLE process) {
    return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

ULONGLONG CreationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

struct SnapshotEntry {
    DWORD pid = 0;
    DWORD parent = 0;
};

std::vector<SnapshotEntry> Snapshot() {
    std::vector<SnapshotEntry> entries;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return entries;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
         more = ::Process32NextW(snapshot.Get(), &entry)) {
        entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    }
    return entries;
}

// A process of ours held open: while we hold the handle its id cannot pass to another process, so
// what we read about it and what we end are the same process.
struct HeldProcess {
    DWORD pid = 0;
    UniqueHandle handle;
    ULONGLONG created = 0;
    bool ended = false; // by us
};

constexpr DWORD kQueryAccess = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
constexpr DWORD kKillAccess = kQueryAccess | PROCESS_TERMINATE;

std::optional<HeldProcess> OpenOurs(DWORD pid, DWORD access) {
    if (pid == 0 || pid == ::GetCurrentProcessId()) {
        return std::nullopt;
    }
    UniqueHandle handle(::OpenProcess(access, FALSE, pid));
    if (!handle || !OwnedByUs(handle.Get())) {
        return std::nullopt;
    }
    HeldProcess held;
    held.pid = pid;
    held.created = CreationTime(handle.Get());
    held.handle = std::move(handle);
    return held;
}

// Running processes of ours (never this one) whose program file satisfies `matches`.
template <typename Match> std::vector<HeldProcess> FindOurs(DWORD access, Match matches) {
    std::vector<HeldProcess> found;
    for (const SnapshotEntry& entry : Snapshot()) {
        auto held = OpenOurs(entry.pid, access);
        if (!held || HasEnded(held->handle.Get())) {
            continue;
        }
        const std::wstring image = ImagePath(held->handle.Get());
        if (!image.empty() && matches(image)) {
            found.push_back(std::move(*held));
        }
    }
    return found;
}

// Ends the given processes and, round by round, every process of ours started by one of them.
// Every member stays held, so its id is not reused while its children are looked for, and a child
// counts only when it was created after its parent. True when at least one was ended.
bool KillFamily(std::vector<HeldProcess> roots) {
    std::map<DWORD, HeldProcess> family;
    for (HeldProcess& root : roots) {
        const DWORD pid = root.pid;
        family.emplace(pid, std::move(root));
    }
    bool any = false;
    for (int round = 0; round < kFamilyRounds && !family.empty(); ++round) {
        for (auto& [pid, member] : family) {
            if (!member.ended) {
                member.ended = true;
                any = ::TerminateProcess(member.handle.Get(), kKilledExitCode) != 0 || any;
            }
        }
        bool grew = false;
        for (const SnapshotEntry& entry : Snapshot()) {
            auto parent = family.find(entry.parent);
            if (parent == family.end() || family.contains(entry.pid)) {
                continue;
            }
            auto child = OpenOurs(entry.pid, kKillAccess);
            if (child && child->created >= parent->second.created) {
                family.emplace(entry.pid, std::move(*child));
                grew = true;
            }
        }
        if (!grew) {
            break;
        }
    }
    return any;
}

std::vector<HeldProcess> FindByPath(const std::wstring& path, DWORD access) {
    const std::wstring full = FullPath(path);
    if (full.empty()) {
        return {};
    }
    const std::wstring spelled = LongPath(full);
    return FindOurs(access, [&](const std::wstring& image) {
        return SameName(image, full) || SameName(image, spelled);
    });
}

// The program file CreateProcessW is to run: a path as it is (with ".exe" added when only that
// names a file), a bare name looked up the way the system looks up programs.
std::wstring ResolveProgram(const std::wstring& program) {
    auto isFile = [](const std::wstring& path) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    if (program.find_first_of(L"\\/:") != std::wstring::npos) {
        if (isFile(program)) {
            return program;
        }
        if (BaseName(program).find(L'.') == std::wstring_view::npos && isFile(program + L".exe")) {
            return program + L".exe";
        }
        return L"";
    }
    std::wstring found(kMaxPath, L'\0');
    const DWORD n = ::SearchPathW(nullptr, program.c_str(), L".exe", kMaxPath, found.data(),
                                  nullptr);
    if (n == 0 || n >= kMaxPath) {
        return L"";
    }
    found.resize(n);
    return isFile(found) ? found : L"";
}

// Our environment with `changes` set or replaced, as the sorted block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT. Nothing when a name is empty or holds '='.
std::optional<std::wstring>
EnvironmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
    struct Variable {
        std::wstring name;
        std::wstring entry; // NAME=value
    };
    std::vector<Variable> variables;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0';) {
            const std::wstring text(entry);
            entry += text.size() + 1;
            // Names such as "=C:" (the current folder of a drive) start with '='.
            const std::size_t equals = text.find(L'=', 1);
            if (equals != std::wstring::npos) {
                variables.push_back({text.substr(0, equals), text});
            }
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        if (name.empty() || name.find_first_of(std::wstring(L"=\0", 2)) != std::wstring::npos ||
            value.find(L'\0') != std::wstring::npos) {
            return std::nullopt;
        }
        std::erase_if(variables, [&](const Variable& v) { return SameName(v.name, name); });
        variables.push_back({name, name + L"=" + value});
    }
    // The system keeps the block sorted by name without regard to case.
    std::stable_sort(variables.begin(), variables.end(), [](const Variable& a, const Variable& b) {
        return ::CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()),
                                      b.name.data(), static_cast<int>(b.name.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const Variable& variable : variables) {
        block += variable.entry;
        block += L'\0';
    }
    block += L'\0';
    if (variables.empty()) {
        block += L'\0';
    }
    return block;
}

// The file a program's output is appended to. Inheritable, because the handle list that hands it
// to the program takes only inheritable handles; no other program is started with inheritance on.
UniqueHandle OpenOutputFile(const std::wstring& path) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.bInheritHandle = TRUE;
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
        // Append-only access already writes at the end; the position is put there as well for
        // file systems that ignore it.
        LARGE_INTEGER zero{};
        ::SetFilePointerEx(file.Get(), zero, nullptr, FILE_END);
    }
    return file;
}

// The attribute list that limits the handles a program inherits to exactly one.
class HandleList {
public:
    explicit HandleList(HANDLE handle) : handle_(handle) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<std::uint64_t[]>(size / sizeof(std::uint64_t) + 1);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_,
                                         sizeof(handle_), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~HandleList() {
        if (list_ != nullptr) {
            ::DeleteProcThreadAttributeList(list_);
        }
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

private:
    HANDLE handle_;
    std::unique_ptr<std::uint64_t[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

} // namespace

ProcessId CurrentProcessId() {
    return static_cast<ProcessId>(::GetCurrentProcessId());
}

// ---- Process ----

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, nullptr)),
      job_(std::exchange(other.job_, nullptr)), reaped_(other.reaped_),
      exitCode_(other.exitCode_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Release();
        pid_ = std::exchange(other.pid_, 0);
        handle_ = std::exchange(other.handle_, nullptr);
        job_ = std::exchange(other.job_, nullptr);
        reaped_ = other.reaped_;
        exitCode_ = other.exitCode_;
    }
    return *this;
}

Process::~Process() {
    Release();
}

void Process::Release() {
    // The job has no kill-on-close limit: closing it leaves the program and its children running.
    UniqueHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
    UniqueHandle(static_cast<HANDLE>(std::exchange(job_, nullptr)));
    pid_ = 0;
}

std::optional<int> Process::Wait(int ms) {
    if (!Valid()) {
        return std::nullopt;
    }
    if (!reaped_) {
        if (!WaitEnded(ms)) {
            return std::nullopt;
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) {
            return std::nullopt;
        }
        reaped_ = true;
        exitCode_ = static_cast<int>(code);
    }
    return exitCode_;
}

bool Process::WaitEnded(int ms) {
    if (!Valid()) {
        return false;
    }
    const DWORD limit = ms < 0 ? INFINITE : static_cast<DWORD>(ms);
    return reaped_ || ::WaitForSingleObject(static_cast<HANDLE>(handle_), limit) == WAIT_OBJECT_0;
}

bool Process::HasEnded() {
    return Wait(0).has_value();
}

void Process::Kill() {
    if (!Valid() || reaped_) {
        return;
    }
    ::TerminateProcess(static_cast<HANDLE>(handle_), kKilledExitCode);
    Wait(-1);
}

bool Process::KillTree() {
    if (!Valid()) {
        return false;
    }
    // First by parent ids from the process itself, which also finds children that left the job;
    // then the job, which also holds children whose parent had already ended.
    // Our handle keeps the id ours even after the process ended, so its children are still found.
    bool any = KillProcessTree(pid_);
    if (job_ != nullptr) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        const bool members =
            ::QueryInformationJobObject(static_cast<HANDLE>(job_),
                                        JobObjectBasicAccountingInformation, &accounting,
                                        sizeof(accounting), nullptr) &&
            accounting.ActiveProcesses > 0;
        if (members && ::TerminateJobObject(static_cast<HANDLE>(job_), kKilledExitCode)) {
            any = true;
        }
    }
    return any;
}

std::optional<Process> StartProcess(const std::vector<std::wstring>& argv,
                                    const std::wstring& workDir) {
    StartOptions options;
    options.workDir = workDir;
    return StartProcessWith(argv, options);
}

namespace {

// A started program: its id, process handle and job, handed to a Process.
struct Launched {
    ProcessId pid = 0;
    HANDLE process = nullptr;
    HANDLE job = nullptr;
};

// Runs `program` with `commandLine` exactly as given: the program reads its own command line, and
// some (NSIS setups with "/D=") read it raw rather than by the quoting rules.
std::optional<Launched> Launch(const std::wstring& program, std::wstring commandLine,
                               const StartOptions& options);

} // namespace

std::optional<Process> StartProcessWith(const std::vector<std::wstring>& argv,
                                        const StartOptions& options) {
    if (argv.empty() || argv[0].empty()) {
        return std::nullopt;
    }
    for (const std::wstring& arg : argv) {
        if (arg.find(L'\0') != std::wstring::npos) {
            return std::nullopt;
        }
    }
    std::wstring commandLine;
    if (options.lastArgumentAsIs && argv.size() > 1) {
        commandLine = JoinCommandLine({argv.begin(), argv.end() - 1});
        if (!commandLine.empty()) {
            commandLine += L" " + argv.back();
        }
    } else {
        commandLine = JoinCommandLine(argv);
    }
    const std::optional<Launched> launched =
        Launch(ResolveProgram(argv[0]), commandLine, options);
    if (!launched) {
        return std::nullopt;
    }
    return Process(launched->pid, launched->process, launched->job);
}

namespace {

std::optional<Launched> Launch(const std::wstring& program, std::wstring commandLine,
                               const StartOptions& options) {
    if (commandLine.empty() || program.empty() ||
        options.workDir.find(L'\0') != std::wstring::npos ||
        options.outputFile.find(L'\0') != std::wstring::npos) {
        return std::nullopt;
    }
    std::optional<std::wstring> environment;
    if (!options.environment.empty()) {
        environment = EnvironmentBlock(options.environment);
        if (!environment) {
            return std::nullopt;
        }
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    // Programs we start live on their own: a console of their own that nobody sees (so Ctrl-C in
    // ours never reaches them), a process group of their own, and none of our handles.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP |
                  CREATE_NO_WINDOW;
    BOOL inherit = FALSE;
    UniqueHandle output;
    std::optional<HandleList> handles;
    if (!options.outputFile.empty()) {
        output = OpenOutputFile(options.outputFile);
        if (!output) {
            return std::nullopt;
        }
        handles.emplace(output.Get());
        if (handles->Get() == nullptr) {
            return std::nullopt;
        }
        startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nullptr;
        startup.StartupInfo.hStdOutput = output.Get();
        startup.StartupInfo.hStdError = output.Get();
        startup.lpAttributeList = handles->Get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE; // only what the list names
    }

    // Each program runs in a job of its own so that KillTree reaches what it started. The job
    // does not end its members when we close it: a model server or a tray program outlives us.
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    PROCESS_INFORMATION info{};
    auto create = [&](DWORD extra) {
        return ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, inherit,
                                flags | extra,
                                environment ? static_cast<void*>(environment->data()) : nullptr,
                                options.workDir.empty() ? nullptr : options.workDir.c_str(),
                                &startup.StartupInfo, &info) != 0;
    };
    // Leaving a job we run in keeps the program alive when that job is closed with us; a job that
    // does not allow it refuses with "access denied", and then the program stays in it.
    if (!create(CREATE_BREAKAWAY_FROM_JOB) &&
        (::GetLastError() != ERROR_ACCESS_DENIED || !create(0))) {
        return std::nullopt;
    }
    UniqueHandle thread(info.hThread);
    UniqueHandle process(info.hProcess);
    if (job && !::AssignProcessToJobObject(job.Get(), process.Get())) {
        job.Reset(); // KillTree then goes by parent ids alone
    }
    ::ResumeThread(thread.Get());

    return Launched{static_cast<ProcessId>(info.dwProcessId), process.Release(), job.Release()};
}

} // namespace

std::optional<Process> StartCommandLine(const std::wstring& commandLine,
                                        const std::wstring& workDir) {
    const std::vector<std::wstring> argv = SplitCommandLine(commandLine);
    if (argv.empty() || argv[0].empty() || commandLine.find(L'\0') != std::wstring::npos) {
        return std::nullopt;
    }
    StartOptions options;
    options.workDir = workDir;
    const std::optional<Launched> launched = Launch(ResolveProgram(argv[0]), commandLine, options);
    if (!launched) {
        return std::nullopt;
    }
    return Process(launched->pid, launched->process, launched->job);
}

// ---- Finding and stopping processes ----

std::wstring ImagePathOfProcess(ProcessId pid) {
    if (pid <= 0) {
        return L"";
    }
    UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    return process ? ImagePath(process.Get()) : L"";
}

std::vector<ProcessId> FindProcessesByPath(const std::wstring& path) {
    std::vector<ProcessId> pids;
    const std::wstring full = FullPath(path);
    const std::wstring own = OwnImagePath();
    if (!full.empty() && (SameName(full, own) || SameName(LongPath(full), own))) {
        pids.push_back(CurrentProcessId());
    }
    for (const HeldProcess& held : FindByPath(path, kQueryAccess)) {
        pids.push_back(static_cast<ProcessId>(held.pid));
    }
    return pids;
}

bool IsRunningByPath(const std::wstring& path) {
    return !FindProcessesByPath(path).empty();
}

std::vector<ProcessId> FindProcessesUnder(const std::wstring& folder) {
    std::vector<ProcessId> pids;
    std::wstring prefix = FullPath(folder);
    if (prefix.empty()) {
        return pids;
    }
    prefix = LongPath(prefix);
    while (!prefix.empty() && prefix.back() == L'\\') {
        prefix.pop_back();
    }
    prefix += L'\\';
    auto inside = [&](const std::wstring& image) { return StartsWithName(image, prefix); };
    for (const HeldProcess& held : FindOurs(kQueryAccess, inside)) {
        pids.push_back(static_cast<ProcessId>(held.pid));
    }
    return pids;
}

bool AskToEnd(ProcessId pid) {
    if (pid <= 0 || !OpenOurs(static_cast<DWORD>(pid), kQueryAccess)) {
        return false;
    }
    // What closing its windows does: each top-level window of the process gets WM_CLOSE. A
    // program without windows (a console server) cannot be asked this way.
    struct Search {
        DWORD pid;
        int asked;
    } search{static_cast<DWORD>(pid), 0};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* search = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == search->pid && ::PostMessageW(window, WM_CLOSE, 0, 0)) {
                ++search->asked;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.asked > 0;
}

bool KillByPath(const std::wstring& path) {
    bool any = false;
    for (HeldProcess& held : FindByPath(path, kKillAccess)) {
        any = ::TerminateProcess(held.handle.Get(), kKilledExitCode) != 0 || any;
    }
    return any;
}

bool KillByImageName(const std::wstring& imageName) {
    if (imageName.empty() || imageName.find_first_of(std::wstring(L"\\/\0", 3)) !=
                                 std::wstring::npos) {
        return false;
    }
    // The folder the kill is confined to, in the long form program paths have, ending in '\\'.
    std::optional<std::wstring> scope;
    const DWORD needed = ::GetEnvironmentVariableW(L"PELORIN_KILL_SCOPE", nullptr, 0);
    if (needed > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        std::wstring within(needed, L'\0');
        within.resize(::GetEnvironmentVariableW(L"PELORIN_KILL_SCOPE", within.data(), needed));
        const bool absolute = (within.size() >= 3 && within[1] == L':' &&
                               (within[2] == L'\\' || within[2] == L'/')) ||
                              within.rfind(L"\\\\", 0) == 0;
        const std::wstring full = absolute ? LongPath(FullPath(within)) : L"";
        const DWORD attributes =
            full.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(full.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return false;
        }
        scope = full.back() == L'\\' ? full : full + L'\\';
    }
    return KillFamily(FindOurs(kKillAccess, [&](const std::wstring& image) {
        return SameName(BaseName(image), imageName) &&
               (!scope || StartsWithName(LongPath(image), *scope));
    }));
}

bool KillProcessTree(ProcessId root) {
    if (root <= 0) {
        return false;
    }
    std::vector<HeldProcess> roots;
    if (auto held = OpenOurs(static_cast<DWORD>(root), kKillAccess)) {
        roots.push_back(std::move(*held));
    }
    return KillFamily(std::move(roots));
}

bool MarkExecutable(const std::wstring& path) {
    // Whether a file runs depends on its name here, not on a mode: an existing file is enough.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace platform
