// Starting and stopping the stand-ins from a Windows test program under Wine. Wine cannot start a
// host program, so tests/wine/run_with_peers.py, which runs the test program, starts `peers.py
// serve` on our behalf: its address is in PELORIN_PEERS_LAUNCHER. Paths cross between the two
// sides through Wine's own kernel32 calls (Z: is the host's root, C: lies in the Wine prefix).
// The rest of the scaffolding is shared with Linux (peers.cpp).
#include "common/peers.h"
#include "common/peers_shared.h"

#include "platform/process.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace testpeers {
namespace {

// peers.py packs its containers with datpack.exe through Wine and makes a CA: slower than on
// Linux, but bounded by the launcher itself.
constexpr long kStartLimitSeconds = 90;

// Wine's kernel32 extensions; both return memory of the process heap.
using UnixNameOf = char*(__cdecl*)(const wchar_t*);
using DosNameOf = wchar_t*(__cdecl*)(const char*);

template <typename Function> Function WineCall(const char* name) {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel ? GetProcAddress(kernel, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
}

// The host's name of a path of ours; empty when there is none (or no Wine).
std::string HostPath(const fs::path& path) {
    static const UnixNameOf unixNameOf = WineCall<UnixNameOf>("wine_get_unix_file_name");
    if (!unixNameOf)
        return {};
    char* name = unixNameOf(fs::absolute(path).wstring().c_str());
    if (!name)
        return {};
    std::string host(name);
    HeapFree(GetProcessHeap(), 0, name);
    return host;
}

// Our name of a host path; empty when there is none.
fs::path LocalPath(const std::string& hostPath) {
    static const DosNameOf dosNameOf = WineCall<DosNameOf>("wine_get_dos_file_name");
    if (!dosNameOf || hostPath.empty())
        return {};
    wchar_t* name = dosNameOf(hostPath.c_str());
    if (!name)
        return {};
    fs::path local(name);
    HeapFree(GetProcessHeap(), 0, name);
    return local;
}

std::string Launcher() {
    const char* address = std::getenv("PELORIN_PEERS_LAUNCHER");
    return address ? address : "";
}

} // namespace

// ---- Peers

bool Peers::Start(const PeersOptions& options) {
    const std::string launcher = Launcher();
    if (launcher.empty()) {
        error_ = "PELORIN_PEERS_LAUNCHER is not set: run this program through "
                 "tests/wine/run_with_peers.py (ctest does)";
        return false;
    }
    fs::create_directories(workdir());
    const std::string hostWorkdir = HostPath(workdir());
    if (hostWorkdir.empty()) {
        error_ = "no host path for " + workdir().string() + " (the stand-ins need Wine)";
        return false;
    }
    // The Windows program reads only the Windows package configuration, and the setup programs
    // on the resource server are the Windows stand-ins.
    const std::vector<std::string> args = detail::ServeOptions(options, "windows");
    cf::BkJson::Document command;
    command.Member(L"dir").SetString(cf::Utf8ToWide(hostWorkdir));
    cf::BkJson::Handle list = command.Member(L"args");
    list.SetArray();
    for (size_t i = 0; i < args.size(); ++i)
        list.Element(static_cast<int>(i)).SetString(cf::Utf8ToWide(args[i]));
    const std::string request = cf::WideToUtf8(command.ToText());

    std::string reply;
    const long status = detail::HttpCall(launcher + "/start", &request, reply, kStartLimitSeconds);
    cf::BkJson::Document doc;
    if (status != 200 || !doc.Parse(cf::Utf8ToWide(reply))) {
        error_ = "the launcher at " + launcher + " did not start the stand-ins (status " +
                 std::to_string(status) + "): " + reply;
        return false;
    }
    pid_ = static_cast<int>(doc.Find(L"id").GetInt64());
    detail::Announcement announced;
    if (!detail::ReadAnnouncement(cf::WideToUtf8(doc.Find(L"peers").ToText()), options.proxy,
                                  announced, error_))
        return false;
    // Schannel checks a server against our CA by host name only, so HTTPS goes to "localhost".
    resourceHttps_ = announced.baseUrl;
    resourceHttp_ = announced.resourceHttp;
    modelServer_ = announced.modelServer;
    proxy_ = announced.proxy;
    root_ = LocalPath(announced.root);
    modelsDir_ = LocalPath(announced.modelsDir);
    if (root_.empty() || modelsDir_.empty()) {
        error_ = "no Windows path for " + announced.root + " or " + announced.modelsDir;
        return false;
    }
    for (const auto& [name, value] : announced.env) {
        // The Windows setup stand-ins carry their programs; a folder to copy from would be the
        // host's build of them.
        if (name == "PELORIN_PEERS_BIN")
            continue;
        const std::string local = value.starts_with("/") ? LocalPath(value).string() : value;
        env_.push_back(std::make_unique<testenv::ScopedEnv>(name, local));
    }
    return true;
}

void Peers::Stop() {
    if (pid_ > 0) {
        // The launcher ends peers.py and whatever still runs from its work folder.
        const std::string request = "{\"id\": " + std::to_string(pid_) + "}";
        std::string reply;
        if (detail::HttpCall(Launcher() + "/stop", &request, reply, kStartLimitSeconds) != 200)
            ADD_FAILURE() << "the launcher did not stop the stand-ins: " << reply;
        pid_ = -1;
    }
    env_.clear();
}

// ---- free helpers

bool detail::RunDatpack(const std::string& header, const fs::path& source,
                        const fs::path& output) {
    std::optional<platform::Process> packer =
        platform::StartProcess({cf::Utf8ToWide(PELORIN_DATPACK), L"--header",
                                cf::Utf8ToWide(header), source.wstring(), output.wstring()});
    std::optional<int> status = packer ? packer->Wait(60000) : std::nullopt;
    if (packer && !status) {
        packer->KillTree();
        packer->Wait(-1);
    }
    return status == 0;
}

int KillProcessesUnder(const fs::path& folder) {
    // An empty, relative or root folder would match every program of the user (the test runner
    // included): refuse it. A fixture whose set-up failed early passes an empty one.
    std::error_code ec;
    const fs::path canonical = folder.is_absolute() ? fs::weakly_canonical(folder, ec) : fs::path();
    if (ec || canonical.empty() || canonical == canonical.root_path())
        return 0;
    const std::vector<platform::ProcessId> found =
        platform::FindProcessesUnder(canonical.wstring());
    int killed = 0;
    for (const platform::ProcessId pid : found) {
        if (pid != platform::CurrentProcessId() && platform::KillProcessTree(pid))
            ++killed;
    }
    testenv::WaitUntil([&] { return platform::FindProcessesUnder(canonical.wstring()).empty(); });
    return killed;
}

} // namespace testpeers
