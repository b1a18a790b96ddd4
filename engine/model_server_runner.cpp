/*
 * Starts, finds and stops the local model server in whichever of its two installed forms is
 * present. The unpacked form is run directly: an address is chosen, the model and log folders are
 * made ready, the process is started and then polled until it accepts connections. The chosen
 * address is kept in the settings, so later starts and net's requests look in the same place.
 * Stopping waits for the port as well as the process, because the next start judges a port taken
 * by whatever answers there.
 */
#include "engine/model_server_runner.h"

#include "runtime/log.h"
#include "engine/client_config.h"
#include "engine/desktop_entry.h"
#include "engine/install_layout.h"
#include "engine/net.h"
#include "engine/process_control.h"
#include "engine/settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/system_info.h"

#include <chrono>
#include <thread>

namespace {

// The longest one connection attempt may take; an address that stays silent costs each look this
// much on top of kLookIntervalMs.
constexpr long kAcceptLookMs = 200;
constexpr int kLookIntervalMs = 100;
constexpr int kPortReleaseWaitMs = 3000;

void Log(const std::wstring& text) {
    if (KLog::IsEnabled())
        KLogLine() << L"model server: " << text;
}

void Set(std::wstring* why, const std::wstring& text) {
    if (why)
        *why = text;
}

// The address with another port.
std::wstring WithPort(const std::wstring& address, int port) {
    const std::wstring hostPort = HostAndPort(address);
    const auto colon = hostPort.find_last_of(L':');
    const std::wstring host = colon == std::wstring::npos ? hostPort : hostPort.substr(0, colon);
    const auto scheme = address.find(L"://");
    const std::wstring prefix =
        scheme == std::wstring::npos ? L"http://" : address.substr(0, scheme + 3);
    return prefix + host + L":" + std::to_wstring(port);
}

int PortOf(const std::wstring& address) {
    const std::wstring hostPort = HostAndPort(address);
    const auto colon = hostPort.find_last_of(L':');
    if (colon == std::wstring::npos || hostPort.back() == L']')
        return address.rfind(L"https://", 0) == 0 ? 443 : 80;
    try {
        return std::stoi(hostPort.substr(colon + 1));
    } catch (...) {
        return 0;
    }
}

// The size is looked at only here, before a start, so the log can outgrow the limit while the
// server runs.
void RotateServerLog(const std::wstring& path) {
    const std::optional<std::uint64_t> size = platform::FileSize(path);
    if (size && *size > kModelServerLogLimit)
        platform::MoveReplace(path, path + L".1");
}

// Waits until `ready` holds, the time is up or a cancel comes; true when ready.
template <typename Ready> bool WaitFor(Ready ready, int waitMs, const CancelCheck& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Looks before it checks the clock, so a wait of 0 still looks once, and a condition that
        // holds wins over a cancel. A look under way is not cut short, so the wait can run over by
        // that much.
        if (ready())
            return true;
        if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookIntervalMs));
    }
}

// The address ours should listen on: the configured one, unless something that is not ours
// answers there; then the first free port above it, remembered for this user.
std::wstring ChooseAddress(std::wstring* why) {
    // Ours must not be running here, since whatever answers is taken for a stranger.
    // StartOwnModelServer comes this far only after finding it not running or after stopping it.
    const std::wstring configured = settings::ConfiguredModelServer();
    const std::wstring current = settings::ModelServer();
    if (!net::AddressAccepts(configured, kAcceptLookMs)) {
        if (current != configured) {
            settings::MoveModelServer(configured, L"");
            Log(L"the configured address " + configured + L" is free again; using it");
        }
        return configured;
    }
    // Someone else answers on the configured address. Keep an earlier move while its port is
    // still free (ours is not running, or it would answer there).
    if (current != configured && !net::AddressAccepts(current, kAcceptLookMs))
        return current;
    const int port = PortOf(configured);
    // From 11434 this tries 11435 to 11454. A port of 0 means that PortOf could not read one;
    // 65535 is the last port there is.
    for (int next = port + 1; port > 0 && next <= port + kPortSearchSpan && next < 65536; ++next) {
        const std::wstring candidate = WithPort(configured, next);
        if (net::AddressAccepts(candidate, kAcceptLookMs))
            continue;
        // Stored before the server starts, so that net::ModelServerAccepts and the model server
        // requests, which read the setting, use the new port.
        settings::MoveModelServer(configured, candidate);
        Log(L"another server that is not ours answers on " + configured + L"; ours takes " +
            candidate);
        return candidate;
    }
    Set(why,
        L"another model server answers on " + configured + L" and no free port was found above it");
    return {};
}

// Wherever ours ends up, an installed chat client's settings go with it.
void FollowInChatClient() {
    if (IsChatboxInstalled())
        UpdateChatboxConfig();
}

} // namespace

std::wstring HostAndPort(const std::wstring& address) {
    std::wstring rest = address;
    const auto scheme = rest.find(L"://");
    if (scheme != std::wstring::npos)
        rest = rest.substr(scheme + 3);
    const auto slash = rest.find(L'/');
    if (slash != std::wstring::npos)
        rest.resize(slash);
    return rest;
}

std::wstring ModelServerLogPath() {
    return platform::ProgramStateDir() + L"log" + platform::kPathSeparator + L"model-server.log";
}

// Matches by program path, so a system-wide server running from another folder is not mistaken for
// ours.
bool IsOwnModelServerRunning() {
    return IsOllamaUnpacked() && platform::IsRunningByPath(GetUnpackedOllamaExePath());
}

// For the setup form the tray program stands for the server, so true does not show that the server
// itself answers.
bool IsModelServerProcessUp() {
    if (IsOllamaUnpacked())
        return IsOwnModelServerRunning();
    return IsProcessRunning(GetOllamaAppExePath());
}

// True only after the address has accepted a connection. A cancel during a wait gives false
// without filling in `why`, and a server started by this call is not stopped then.
bool StartOwnModelServer(int waitMs, const CancelCheck& cancelled, std::wstring* why) {
    if (!IsOllamaUnpacked()) {
        Set(why, L"the model server is not installed in " + GetOllamaDir());
        return false;
    }
    if (IsOwnModelServerRunning()) {
        // Ours runs; give one that is still starting its moment, and replace one that never
        // comes up (it may listen on an address that is no longer the setting's).
        if (WaitFor([] { return net::ModelServerAccepts(kAcceptLookMs); }, waitMs, cancelled)) {
            FollowInChatClient();
            return true;
        }
        if (cancelled && cancelled())
            return false;
        Log(L"ours runs but does not answer on " + settings::ModelServer() +
            L"; starting it again");
        StopOwnModelServer(kOwnServerStopWaitMs);
    }
    const std::wstring address = ChooseAddress(why);
    if (address.empty())
        return false;

    const std::wstring models = GetOllamaModelsDir();
    if (!FolderExists(models))
        CreateFolderTree(models);
    const std::wstring log = ModelServerLogPath();
    // The log goes into a folder that may not exist yet on a first start, so it is made before the
    // process gets its output file.
    CreateFolderTree(log.substr(0, log.find_last_of(platform::kPathSeparator)));
    RotateServerLog(log);

    platform::StartOptions options;
    options.workDir = GetOllamaDir();
    options.environment = {{L"OLLAMA_HOST", HostAndPort(address)},
                           {kModelStoreVariable, models},
                           {L"OLLAMA_NOPRUNE", L"1"}};
    options.outputFile = log;
    std::optional<platform::Process> process =
        platform::StartProcessWith({GetUnpackedOllamaExePath(), L"serve"}, options);
    if (!process) {
        Set(why, L"could not start " + GetUnpackedOllamaExePath());
        Log(L"could not start " + GetUnpackedOllamaExePath());
        return false;
    }
    Log(L"started " + GetUnpackedOllamaExePath() + L" serve on " + HostAndPort(address) +
        L", models in " + models);
    FollowInChatClient();
    // The wait also ends when the process dies, so a start that fails at once does not use up
    // waitMs. Its result therefore does not tell an answer from an early end.
    const bool up =
        WaitFor([&] { return process->HasEnded() || net::AddressAccepts(address, kAcceptLookMs); },
                waitMs, cancelled);
    // Another program could answer on the address after ours has died, so an answer counts only
    // while our process lives.
    if (up && !process->HasEnded())
        return true;
    if (process->HasEnded()) {
        Set(why, L"the model server ended at once; see " + log);
        Log(L"the server ended at once; its output is in " + log);
    } else if (!(cancelled && cancelled())) {
        Set(why, L"the model server did not answer on " + address + L" in time; see " + log);
        Log(L"no answer on " + address + L" in time");
    }
    return false;
}

// Asks first and kills only what outlives waitMs. The waits add up: with kOwnServerStopWaitMs they
// can take about 7 s, 3 for the request, 1 after the kill and 3 for the port.
bool StopOwnModelServer(int waitMs) {
    const std::wstring program = GetUnpackedOllamaExePath();
    // Noted before anything is asked to end; afterwards nothing would tell whether there was a
    // server whose port needs waiting for.
    const bool wasRunning = platform::IsRunningByPath(program);
    for (platform::ProcessId pid : platform::FindProcessesByPath(program))
        platform::AskToEnd(pid);
    bool ended = WaitFor([&] { return !platform::IsRunningByPath(program); }, waitMs, nullptr);
    if (!ended) {
        KillProcessByPath(program);
        ended = WaitFor([&] { return !platform::IsRunningByPath(program); }, 1000, nullptr);
    }
    // What it started may hold the port a moment longer; a start right after must not take
    // our own server on its way out for somebody else's.
    if (wasRunning)
        WaitFor([] { return !net::ModelServerAccepts(kAcceptLookMs); }, kPortReleaseWaitMs,
                nullptr);
    return ended;
}

// What true means depends on the form: the unpacked server accepts connections, while for the
// setup form only the tray program runs or was started. A caller that needs an answering server
// has to wait for that itself.
bool StartModelServerProcess(int waitMs, const CancelCheck& cancelled, std::wstring* why) {
    if (IsOllamaUnpacked())
        return StartOwnModelServer(waitMs, cancelled, why);
    const std::wstring tray = GetOllamaAppExePath();
    if (IsProcessRunning(tray))
        return true;
    std::optional<platform::Process> process = StartProgram({tray});
    if (!process) {
        Set(why, L"could not start " + tray);
        return false;
    }
    // The tray program starts the server and stays; one that ends at once has said its piece.
    WaitFor([&] { return process->HasEnded(); }, waitMs, cancelled);
    return true;
}

void StopModelServerProcesses() {
    if (IsOllamaUnpacked()) {
        StopOwnModelServer(kOwnServerStopWaitMs);
        return;
    }
    KillModelServer();
    KillModelServerApp();
}

bool WriteModelServerAutostart() {
    const std::wstring dir = platform::ProgramFileDir();
    if (dir.empty())
        return false;
    DesktopEntry entry;
    entry.name = L"Pelorin model server";
    entry.comment = L"Starts the local model server that Pelorin installed";
    // The folder comes with its trailing separator, so the program name is appended directly.
    entry.exec = {dir + L"pelorin-deploy", L"--start-server"};
    entry.icon = L"pelorin";
    entry.noDisplay = true;
    entry.autostart = true;
    return WriteDesktopEntry(ModelServerAutostartPath(), entry);
}
