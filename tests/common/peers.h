#pragma once
// The outside programs' stand-ins for integration tests, on free loopback ports.
//
//   testenv::IsolatedUser user;              // private HOME, XDG folders, registry store
//   testpeers::Peers peers;                  // resource server (HTTP + HTTPS) and model server
//   ASSERT_TRUE(peers.ok()) << peers.error();
//   testpeers::ProgramFolder program(&peers); // temp program folder with data/: cacert.pem,
//                                             // settings.ini, pelor_config.dat, model_config.dat
//
// Peers
//   Starts `peers.py serve` (tools/peers) in a process group of its own and waits up to 15 s for
//   the addresses; when they do not come, the test fails with the reason and ok() is false.
//   Under Wine the launcher that runs the test program (tests/wine/run_with_peers.py) starts
//   them, in their Windows form: the Windows setup programs and package configuration, and
//   resourceHttps() names "localhost" (Schannel checks our CA by host name only).
//   While it lives, the environment points the program at the stand-ins: PELORIN_RESOURCE_SERVER
//   (the HTTPS address), PELORIN_MODEL_SERVER, OLLAMA_HOST, PELORIN_PEERS_BIN, ...
//   The destructor stops every server (and anything still running from its work folder) and
//   removes the work folder. Addresses: resourceHttps(), resourceHttp(), modelServer(); the CA
//   the servers' certificate is signed by: cacert(); an unrelated CA: otherCa().
//   The resource server serves the files below root() (Publish puts more there); its behaviour
//   per path is changed with Control (a POST /__control JSON, see resource_server.py) or
//   SetBehaviour(path, behaviour); Requests() is its request log. ModelControl/ModelRequests are
//   the same for the model server emulator (see model_server.py), ProxyControl/ProxyRequests for
//   the forward proxy that PeersOptions::proxy adds (see proxy_server.py). The proxy variables
//   are left alone: a test sets http_proxy and the like itself.
//
// ProgramFolder
//   A temporary folder that PELORIN_PROGRAM_DIR names for its lifetime, holding data/ with the
//   shipped settings.ini, the packed shipped pelor_config.dat and model_config.dat and, given
//   peers, their CA as cacert.pem. WriteDat packs any text into a container with datpack.
//
// KillProcessesUnder(folder) SIGKILLs this user's processes whose program file lies under folder
// (stand-in programs that an installer placed there); it refuses an empty or root folder.

#include "common/test_env.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testpeers {

struct PeersOptions {
    bool modelServer = true; // false: only a port is reserved (the tray stand-in starts one)
    std::string modelMode;   // pull mode of the model server emulator; empty: success
    bool proxy = false;      // also a forward proxy (tools/peers/proxy_server.py)
    // What the Linux package configuration on the resource server names: the setup programs
    // ("setup") or the publishers' Linux packages, an archive and an AppImage ("linux").
    std::string packageKinds = "setup";
};

struct LoggedRequest {
    std::string method;
    std::string path; // with its query
    std::string scheme;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;                           // requests that carried one
    std::string outcome; // the forward proxy's: "forwarded", "tunnelled", "refused", ...
};

class Peers {
public:
    explicit Peers(PeersOptions options = {});
    ~Peers();
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    const std::string& resourceHttps() const { return resourceHttps_; } // "https://127.0.0.1:N"
    const std::string& resourceHttp() const { return resourceHttp_; }
    const std::string& modelServer() const { return modelServer_; }
    const std::string& proxy() const { return proxy_; } // "http://127.0.0.1:N" when started
    std::filesystem::path cacert() const { return workdir() / "tls" / "cacert.pem"; }
    std::filesystem::path otherCa() const { return workdir() / "tls" / "other-ca.pem"; }
    std::filesystem::path root() const { return root_; }
    std::filesystem::path modelsDir() const { return modelsDir_; }
    std::filesystem::path workdir() const { return dir_.path() / "peers"; }

    // Address of a path on the resource server ("/client/..."), HTTPS unless told otherwise.
    std::wstring Url(const std::string& remotePath, bool https = true) const;

    // Puts bytes on the resource server under remotePath.
    bool Publish(const std::string& remotePath, std::string_view bytes) const;

    // POST /__control of the resource server; true when it took the command.
    bool Control(const std::string& json) const;
    // {"set": {path: behaviour}} in one call; behaviourJson is a JSON object.
    bool SetBehaviour(const std::string& path, const std::string& behaviourJson) const;
    std::vector<LoggedRequest> Requests() const;
    bool ClearLog() const { return Control(R"({"clear_log": true})"); }

    bool ModelControl(const std::string& json) const;
    std::vector<LoggedRequest> ModelRequests() const;

    // The forward proxy's POST /__control ({"mode": "refuse"}, ...) and its request log, where
    // path is the request target ("127.0.0.1:N" for CONNECT, an absolute URL for forwarding).
    bool ProxyControl(const std::string& json) const;
    std::vector<LoggedRequest> ProxyRequests() const;

private:
    bool Start(const PeersOptions& options);
    void Stop();

    testenv::TempDir dir_;
    bool ok_ = false;
    std::string error_;
    int pid_ = -1; // peers.py; under Windows the launcher's number for it
    std::string resourceHttps_, resourceHttp_, modelServer_, proxy_;
    std::filesystem::path root_, modelsDir_;
    std::vector<std::unique_ptr<testenv::ScopedEnv>> env_;
};

// The package configuration a test's program folder starts from: the setup programs from the
// resource server, run with their silent switches.
inline constexpr char kLocalPackageConfig[] =
    "[chatbox]\ninstall_cmd=/S /D=\"%s\"\n[ollama]\ninstall_cmd=/verysilent /dir=\"%s\"\n";

class ProgramFolder {
public:
    explicit ProgramFolder(const Peers* peers = nullptr);
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    std::filesystem::path dir() const { return dir_.path(); }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path DataFile(const std::string& name) const { return data() / name; }

    bool WriteFile(const std::string& name, std::string_view bytes) const;
    // Packs UTF-8 text into data/<name>; header "cf" (the usual) or "tmp".
    bool WriteDat(const std::string& name, const std::string& text,
                  const std::string& header = "cf") const;
    std::optional<std::string> ReadFile(const std::string& name) const;

private:
    testenv::TempDir dir_;
    testenv::ScopedEnv programDir_;
};

// SIGKILLs every process of this user whose program file lies under `folder` and waits (up to
// 5 s) until they are gone. Returns how many were signalled. An empty, relative or root folder
// is refused (0), so a fixture whose set-up failed before it chose its folder kills nothing.
int KillProcessesUnder(const std::filesystem::path& folder);

// Packs UTF-8 text into a container file at `output` with the datpack tool.
bool PackDat(const std::string& text, const std::filesystem::path& output,
             const std::string& header = "cf");

// Text of a file, or nothing.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Lines a stand-in program logged (one per start), waiting up to 5 s for `expected` of them:
// programs started without waiting write theirs a moment later. No wait when `expected` is 0.
int LoggedLines(const std::filesystem::path& log, int expected = 0);

} // namespace testpeers
