// The stand-ins as a test sees them: their control endpoints and request logs, the addresses they
// announce, the program folder and the file helpers, the same on every system. Starting and
// stopping them is the system's part: the POSIX one at the end of this file, the Windows one
// (under Wine, through the launcher of tests/wine/run_with_peers.py) in peers_win.cpp.
#include "common/peers.h"
#include "common/peers_shared.h"

#include "support/bk_json.h"
#include "support/utf.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <fstream>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace testpeers {
namespace detail {

// ---- small HTTP client for the servers' control endpoints (plain HTTP on loopback)

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
    // curl delivers the body in pieces without a closing zero, so the length must be given.
    // Returning any other number than the bytes received would make curl abort the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Sends a POST when there is a body and a GET when postBody is null. The result is the HTTP
// status, or -1 when no complete answer came. The body is appended to reply, so callers pass an
// empty string.
long HttpCall(const std::string& url, const std::string* postBody, std::string& reply,
              long timeoutSeconds) {
    // Repeated calls only raise a counter inside libcurl, so each request may make its own.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* h = curl_easy_init();
    if (!h)
        return -1;
    // The list is built for a GET as well but attached only to a POST. It is freed below in both
    // cases.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would disturb a test program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
    // Turns off proxies for every host. A proxy variable in the environment would otherwise draw
    // these loopback calls away from the server they are meant for.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (postBody) {
        // curl keeps this pointer and does not copy the body, so the string must live until the
        // transfer has ended. The explicit size below lets a body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    // Stays -1 when the transfer itself fails. An error status such as 500 is still a completed
    // transfer for curl and is returned as that number.
    long status = -1;
    if (curl_easy_perform(h) == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl only refers to the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return status;
}

// Turns a null pointer into an empty string, so the JSON readers below need no check of their own
// for a missing text.
std::string Narrow(const wchar_t* text) {
    return text ? cf::WideToUtf8(text) : std::string();
}

// Gives at most the last 2000 bytes, for error messages: of a 5000-byte log, the bytes from 3000
// on. A file that cannot be read gives an empty string.
std::string ReadTail(const fs::path& path) {
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text)
        return {};
    return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

} // namespace detail

namespace {

using detail::HttpCall;
using detail::Narrow;

// Anything but status 200 is recorded as a test failure, so a refused command does not go
// unnoticed when the caller ignores the result.
bool PostControl(const std::string& base, const std::string& json) {
    std::string reply;
    const long status = HttpCall(base + "/__control", &json, reply);
    if (status != 200)
        ADD_FAILURE() << "control " << json << " refused (" << status << "): " << reply;
    return status == 200;
}

// Drops fraction and exponent parts of numbers outside strings.
std::string WithIntegerNumbers(const std::string& json) {
    // Copies the text and leaves out the cut parts: {"t": 12.5e3, "b": "1.5"} becomes {"t": 12,
    // "b": "1.5"}. The number is cut, not rounded, and its exponent is lost.
    std::string out;
    out.reserve(json.size());
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out += c;
            // An escape is copied as a pair, so the quote in \" does not end the string.
            if (c == '\\' && i + 1 < json.size())
                out += json[++i];
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        // An e counts as an exponent only right after a digit. That leaves the e in true and false
        // alone.
        if (c == '.' || ((c == 'e' || c == 'E') && i > 0 &&
                         std::isdigit(static_cast<unsigned char>(json[i - 1])))) {
            // Skip the rest of the number.
            ++i;
            // Takes digits, exponent letters and signs together, so in 12.5e-3 everything from the
            // point up to the 3 is passed over.
            while (i < json.size() &&
                   (std::isdigit(static_cast<unsigned char>(json[i])) || json[i] == 'e' ||
                    json[i] == 'E' || json[i] == '+' || json[i] == '-'))
                ++i;
            // The scan stopped on the first character after the number. The loop's own ++i would
            // skip it, so one step back keeps the comma or brace.
            --i;
            continue;
        }
        out += c;
    }
    return out;
}

// A failed call or an unreadable answer is recorded as a test failure and gives an empty list. A
// test that expects no requests therefore still fails when the log could not be read.
std::vector<LoggedRequest> FetchLog(const std::string& base) {
    std::string reply;
    std::vector<LoggedRequest> requests;
    if (HttpCall(base + "/__log", nullptr, reply) != 200) {
        ADD_FAILURE() << "cannot read the request log of " << base;
        return requests;
    }
    cf::BkJson::Document doc;
    if (!doc.Parse(cf::Utf8ToWide(WithIntegerNumbers(reply)))) {
        ADD_FAILURE() << "unreadable request log: " << reply.substr(0, 200);
        return requests;
    }
    const cf::BkJson::Handle list = doc.Find(L"requests");
    for (int i = 0; i < list.Size(); ++i) {
        const cf::BkJson::Handle item = list.At(i);
        LoggedRequest request;
        request.method = Narrow(item.Find(L"method").GetString());
        request.path = Narrow(item.Find(L"path").GetString());
        request.scheme = Narrow(item.Find(L"scheme").GetString());
        request.body = Narrow(item.Find(L"body").GetString());
        request.outcome = Narrow(item.Find(L"outcome").GetString());
        const cf::BkJson::Handle headers = item.Find(L"headers");
        for (const std::wstring& name : headers.Keys())
            request.headers[cf::WideToUtf8(name)] = Narrow(headers.Find(name).GetString());
        requests.push_back(std::move(request));
    }
    return requests;
}

} // namespace

// ---- Peers

Peers::Peers(PeersOptions options) {
    // A constructor cannot return a failure, so ok_ keeps it and tests ask ok(). Start may fail
    // with peers.py still running, for example at the time limit, so Stop clears up before the
    // failure is recorded.
    ok_ = Start(options);
    if (!ok_) {
        Stop();
        ADD_FAILURE() << "test peers did not start: " << error_;
    }
}

Peers::~Peers() {
    // After a failed start this is the second Stop. pid_ is -1 by then, so it only looks for
    // leftover processes and clears the environment again.
    Stop();
}

bool detail::ReadAnnouncement(const std::string& text, bool wantProxy, Announcement& out,
                              std::string& error) {
    // Works on the text alone, so the way the addresses were obtained does not matter here. On
    // false, error tells why and out may be partly filled; callers use out only after true.
    cf::BkJson::Document doc;
    if (!doc.Parse(cf::Utf8ToWide(text))) {
        error = "unreadable addresses: " + text;
        return false;
    }
    out.resourceHttps = Narrow(doc.Find(L"resource_https").GetString());
    out.resourceHttp = Narrow(doc.Find(L"resource_http").GetString());
    out.baseUrl = Narrow(doc.Find(L"base_url").GetString());
    out.modelServer = Narrow(doc.Find(L"model_server").GetString());
    out.proxy = Narrow(doc.Find(L"proxy").GetString());
    out.root = Narrow(doc.Find(L"root").GetString());
    out.modelsDir = Narrow(doc.Find(L"models_dir").GetString());
    // The proxy address is demanded only when a proxy was asked for.
    if (out.resourceHttps.empty() || out.resourceHttp.empty() || out.modelServer.empty() ||
        (wantProxy && out.proxy.empty())) {
        error = "addresses missing in: " + text;
        return false;
    }
    // The servers can be up although some files could not be published. This counts as a failed
    // start, so the cause is named here and not left to show as odd download errors in the tests.
    const cf::BkJson::Handle missing = doc.Find(L"missing");
    if (missing.Size() > 0) {
        error = "the peers could not publish everything (build the targets peers and datpack): " +
                cf::WideToUtf8(missing.ToText());
        return false;
    }
    const cf::BkJson::Handle env = doc.Find(L"env");
    for (const std::wstring& name : env.Keys())
        out.env.emplace_back(cf::WideToUtf8(name), Narrow(env.Find(name).GetString()));
    return true;
}

std::vector<std::string> detail::ServeOptions(const PeersOptions& options,
                                              const std::string& packageKinds) {
    // The options that depend on what the test asked for. The caller puts them after its own fixed
    // arguments.
    std::vector<std::string> args = {"--package-kinds=" + packageKinds};
    if (!options.modelServer)
        args.push_back("--no-model-server");
    if (options.proxy)
        args.push_back("--proxy");
    if (!options.modelMode.empty()) {
        args.push_back("--model-mode");
        args.push_back(options.modelMode);
    }
    return args;
}

std::wstring Peers::Url(const std::string& remotePath, bool https) const {
    // The two parts are joined as they are. The base addresses carry no closing slash, so
    // remotePath must begin with one.
    return cf::Utf8ToWide((https ? resourceHttps_ : resourceHttp_) + remotePath);
}

bool Peers::Publish(const std::string& remotePath, std::string_view bytes) const {
    // relative_path drops the leading slash. Joining an absolute path would replace root_
    // altogether: /a/b.zip would be written to the root of the disk and not below root_.
    const fs::path target = root_ / fs::path(remotePath).relative_path();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The bytes go to a temporary name in the same folder and are then renamed, so a server that
    // reads the file meanwhile does not see half of it.
    const fs::path temporary = target.string() + ".publishing";
    {
        // The inner block ends the stream's life, which flushes and closes the file before the
        // rename.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file)
            return false;
    }
    fs::rename(temporary, target, ec);
    return !ec;
}

bool Peers::Control(const std::string& json) const {
    return PostControl(resourceHttp_, json);
}

bool Peers::SetBehaviour(const std::string& path, const std::string& behaviourJson) const {
    // Both texts are put in unescaped: path may hold no quote or backslash, and behaviourJson must
    // be valid JSON. For /a.zip and 404 the command is {"set": {"/a.zip": 404}}.
    return Control("{\"set\": {\"" + path + "\": " + behaviourJson + "}}");
}

std::vector<LoggedRequest> Peers::Requests() const {
    return FetchLog(resourceHttp_);
}

bool Peers::ModelControl(const std::string& json) const {
    return PostControl(modelServer_, json);
}

std::vector<LoggedRequest> Peers::ModelRequests() const {
    return FetchLog(modelServer_);
}

bool Peers::ProxyControl(const std::string& json) const {
    // Needs peers started with options.proxy. Otherwise no proxy address is demanded at the start,
    // and a call to an empty one ends as a recorded failure.
    return PostControl(proxy_, json);
}

std::vector<LoggedRequest> Peers::ProxyRequests() const {
    return FetchLog(proxy_);
}

// ---- ProgramFolder

ProgramFolder::ProgramFolder(const Peers* peers) : programDir_("PELORIN_PROGRAM_DIR", dir_.str()) {
    // Every file written below goes into this folder, so it has to exist first.
    fs::create_directories(data());
    const fs::path sources = fs::path(PELORIN_SOURCE_DIR) / "data";
    std::error_code ec;
#ifdef PELORIN_UNPACK_LIBRARY
    // The program loads its unpacker from its own folder, as an installed one does.
    const fs::path unpacker = PELORIN_UNPACK_LIBRARY;
    fs::create_symlink(unpacker, dir() / unpacker.filename(), ec);
#endif
    fs::copy_file(sources / "chatbox_config.json", data() / "chatbox_config.json", ec);
    std::string settings = ReadWholeFile(sources / "settings.ini").value_or("");
    // With a null pointer, or peers that did not start, the folder keeps the settings as they are
    // in the source tree and gets no certificate.
    if (peers && peers->ok()) {
        fs::copy_file(peers->cacert(), data() / "cacert.pem", ec);
        // The addresses start with a line break, so they get lines of their own even when the
        // settings text does not end with one.
        settings += "\nresource_server=" + peers->resourceHttps() +
                    "\nmodel_server=" + peers->modelServer() + "\n";
    }
    WriteFile("settings.ini", settings);
    // The shipped package configuration names the publishers' own addresses; tests start from
    // one that names none, so a refresh that fails falls back on the resource server's defaults.
    if (!PackDat(kLocalPackageConfig, data() / "pelor_config.dat"))
        ADD_FAILURE() << "cannot pack pelor_config.dat with " << PELORIN_DATPACK;
    if (!PackDat(ReadWholeFile(sources / "model_config.json").value_or(""),
                 data() / "model_config.dat"))
        ADD_FAILURE() << "cannot pack model_config.json with " << PELORIN_DATPACK;
}

bool ProgramFolder::WriteFile(const std::string& name, std::string_view bytes) const {
    std::ofstream file(DataFile(name), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

bool ProgramFolder::WriteDat(const std::string& name, const std::string& text,
                             const std::string& header) const {
    return PackDat(text, DataFile(name), header);
}

std::optional<std::string> ProgramFolder::ReadFile(const std::string& name) const {
    return ReadWholeFile(DataFile(name));
}

// ---- free helpers

std::optional<std::string> ReadWholeFile(const fs::path& path) {
    // Binary mode keeps line ends and the byte count unchanged on Windows. A file that cannot be
    // opened gives no value, an empty file gives an empty string; IsGone relies on the difference.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // A read error throws from inside the stream buffer whatever the stream's mask, as when a
    // /proc file of a process that just ended answers ESRCH.
    try {
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad())
            return std::nullopt;
        return text;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

bool PackDat(const std::string& text, const fs::path& output, const std::string& header) {
    // datpack reads from a file, so the text is first written beside the output, as in
    // name.dat.src. The block below closes that file before datpack opens it.
    const fs::path source = output.string() + ".src";
    {
        std::ofstream file(source, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file)
            return false;
    }
    const bool ok = detail::RunDatpack(header, source, output);
    std::error_code ec;
    // Done whether datpack succeeded or not, so no source file is left in the data folder. The
    // separate error code keeps a failed removal from changing the result.
    fs::remove(source, ec);
    return ok;
}

// Waits for at least the expected number of lines, then counts afresh. The result can be higher
// when more was logged, or lower when the wait ran out, so callers compare it themselves.
int LoggedLines(const fs::path& log, int expected) {
    const auto count = [&] {
        // A log not yet created counts as 0 lines, and a last line without its line break is not
        // counted yet.
        const std::string text = ReadWholeFile(log).value_or("");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    testenv::WaitUntil([&] { return count() >= expected; });
    return count();
}

// ---- starting and stopping, POSIX: peers.py as a child in a process group of its own

#ifndef _WIN32
namespace {

// The message in Start names these 15 seconds in words, so change both together.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr int kStopLimitMs = 10000;

using detail::ReadTail;

// ---- child processes

// Starts argv in a process group of its own that ends with this thread. stdout goes to
// `stdoutFd` (or /dev/null when -1), stderr to the file `stderrPath`.
int Spawn(const std::vector<std::string>& argv, int stdoutFd, const std::string& stderrPath) {
    // All memory is allocated before the fork. The child of a program with several threads may
    // hold copies of locks that nobody will release, so allocating there could hang.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    // Taken before the fork, so the child can compare its parent with it.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: only system calls from here on.
    setpgid(0, 0);
    // The kernel sends SIGTERM to the child when the thread that started it ends, so an aborted
    // test run does not leave it behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the request above took effect, and then no signal would
    // come. A changed parent id shows this, and the child gives up.
    if (getppid() != parent)
        _exit(127);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // dup2 makes a descriptor without the close-on-exec flag. The pipe end from Start carries that
    // flag and yet reaches the new program as its stdout.
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(err >= 0 ? err : devnull, 2);
    // Returns only when the program could not be started, so the lines below are the failure path.
    // Their message goes to the error file, which Start quotes.
    execvp(args[0], args.data());
    static const char kFailed[] = "cannot run the program: ";
    ssize_t ignored = write(2, kFailed, sizeof kFailed - 1);
    ignored = write(2, args[0], std::strlen(args[0]));
    ignored = write(2, "\n", 1);
    (void)ignored;
    // _exit skips the exit handlers and the stream buffers copied from the parent, which would
    // otherwise run and be written twice.
    _exit(127);
}

// Waits for a child up to `ms`; its wait status, or nothing when it is still running.
std::optional<int> WaitChild(pid_t pid, int ms) {
    int status = 0;
    // A pidfd becomes readable when the process ends, which lets poll wait with a limit and no
    // signal handler. A limit of -1 waits without end.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, ms);
        close(fd);
    }
    // WNOHANG returns 0 when the child still runs after the poll. Without a pidfd there is nothing
    // to poll, so waitpid blocks until the child ends.
    const pid_t got = waitpid(pid, &status, fd >= 0 ? WNOHANG : 0);
    // The child is reaped now and the system may give its number to another process, so callers
    // must not signal this pid again.
    if (got == pid)
        return status;
    return std::nullopt;
}

// Runs a program to its end; true when it exited with 0.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& stderrPath) {
    const pid_t pid = Spawn(argv, -1, stderrPath);
    if (pid < 0)
        return false;
    const std::optional<int> status = WaitChild(pid, 60000);
    if (!status) {
        // The negative number addresses the whole process group, which Spawn set up, so helpers
        // the program started in that group end too.
        kill(-pid, SIGKILL);
        // Reaps the killed child, so it does not stay behind as a zombie.
        WaitChild(pid, -1);
        return false;
    }
    // A program ended by a signal counts as failed, not just one with an exit code other than 0.
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Calls `visit` with the /proc folder and id of every process but this one.
void ForEachOtherProcess(const std::function<void(const fs::path&, pid_t)>& visit) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only folders named by digits are processes: 1234 is passed on, self and sys are not.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid != getpid())
            visit(entry.path(), pid);
    }
}

// Processes whose command line mentions `needle` (servers started from our work folder).
std::vector<pid_t> ProcessesMentioning(const std::string& needle) {
    std::vector<pid_t> found;
    ForEachOtherProcess([&](const fs::path& proc, pid_t pid) {
        // A process can end between the listing and this read. It then gives no value and is left
        // out. The arguments are separated by zero bytes, so needle must lie within a single
        // argument.
        std::optional<std::string> cmdline = ReadWholeFile(proc / "cmdline");
        if (cmdline && cmdline->find(needle) != std::string::npos)
            found.push_back(pid);
    });
    return found;
}

bool IsGone(pid_t pid) {
    std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    // The program name stands in brackets and may itself hold brackets or blanks, so the last
    // closing one is sought. In "812 (a) b) Z 1" it is the one after b, and the state Z lies two
    // places further.
    const auto close = stat->rfind(')');
    // A zombie counts as gone: it no longer runs, and only its own parent can reap it.
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

void WaitGone(const std::vector<pid_t>& pids, int ms) {
    // One deadline for the whole list: with 5000 ms, three processes share five seconds. These
    // need not be children of this process, so their state is polled and not waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (pid_t pid : pids) {
        while (!IsGone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

// ---- Peers

bool Peers::Start(const PeersOptions& options) {
    fs::create_directories(workdir());
    const fs::path jsonOut = dir_.path() / "peers.json";
    const std::string errLog = (dir_.path() / "peers.err").string();
    std::vector<std::string> argv = {PELORIN_PYTHON,   PELORIN_PEERS_SCRIPT, "serve",
                                     "--dir",          workdir().string(),   "--json-out",
                                     jsonOut.string(), "--peers-bin",        PELORIN_PEERS_BIN_DIR,
                                     "--datpack",      PELORIN_DATPACK};
    for (std::string& option : detail::ServeOptions(options, options.packageKinds))
        argv.push_back(std::move(option));

    int out[2];
    // Close-on-exec keeps both ends out of other programs the test may start. A stray copy of the
    // write end would hide the end of peers.py from the reader.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    pid_ = Spawn(argv, out[1], errLog);
    // The parent has to give up its own write end, or read would never report the end of output
    // when the child dies.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        error_ = "fork failed";
        return false;
    }

    // peers.py prints its addresses as one indented JSON object once every server answers.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool complete = false;
    bool ended = false;
    while (!complete && !ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        // A timeout or an interrupting signal leads back to the head of the loop, where the
        // deadline decides whether to go on.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        // End of output before the object was complete means that peers.py has closed its end, as
        // it does when it exits.
        if (got <= 0) {
            ended = true;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        // Inner closing braces are indented, so a brace alone at the start of a line is the
        // outermost one. The whole text is searched because the mark may be split between two
        // reads.
        complete = text.find("\n}\n") != std::string::npos;
    }
    close(out[0]);
    if (!complete) {
        std::string why = "no addresses within 15 s from ";
        if (ended) {
            // The pipe can close slightly before the process has ended, hence the short wait. In
            // the message, -1 stands for an end by signal and ? for a status that could not be
            // had.
            const std::optional<int> status = WaitChild(pid_, 5000);
            why = "ended (status " +
                  (status ? std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1)
                          : std::string("?")) +
                  ") before it announced its addresses: ";
            // The child is already reaped, so Stop must not signal this number. After a mere time
            // limit pid_ is kept, and the Stop called by the constructor ends the process.
            if (status)
                pid_ = -1;
        }
        error_ = why + PELORIN_PYTHON + " " + PELORIN_PEERS_SCRIPT + "\n--- error output:\n" +
                 ReadTail(errLog) + ReadTail(workdir() / "resource-server.err") +
                 ReadTail(workdir() / "model-server.err");
        return false;
    }

    detail::Announcement announced;
    // peers.py is still running on this way out; the constructor stops it.
    if (!detail::ReadAnnouncement(text, options.proxy, announced, error_))
        return false;
    resourceHttps_ = announced.resourceHttps;
    resourceHttp_ = announced.resourceHttp;
    modelServer_ = announced.modelServer;
    proxy_ = announced.proxy;
    root_ = announced.root;
    modelsDir_ = announced.modelsDir;
    // The stand-ins that start the model server emulator use the same interpreter.
    env_.push_back(std::make_unique<testenv::ScopedEnv>("PELORIN_PYTHON", PELORIN_PYTHON));
    // Set only after the start, so peers.py itself does not inherit them. The guards live in env_
    // until Stop clears it.
    for (const auto& [name, value] : announced.env)
        env_.push_back(std::make_unique<testenv::ScopedEnv>(name, value));
    return true;
}

void Peers::Stop() {
    if (pid_ > 0) {
        // A polite stop lets peers.py stop its servers; a group kill is the fallback.
        kill(-pid_, SIGTERM);
        // Waits up to ten seconds for peers.py to end its servers. After that the whole group is
        // killed, and the unlimited wait reaps the child.
        if (!WaitChild(pid_, kStopLimitMs)) {
            kill(-pid_, SIGKILL);
            WaitChild(pid_, -1);
        }
        pid_ = -1;
    }
    // The servers run in sessions of their own and end when peers.py does; make sure of it.
    const std::vector<pid_t> left = ProcessesMentioning(workdir().string());
    for (pid_t pid : left)
        kill(pid, SIGKILL);
    WaitGone(left, 5000);
    // Comes last, so the variables that name the peers are given up only after the processes are
    // dealt with.
    env_.clear();
}

// ---- free helpers

bool detail::RunDatpack(const std::string& header, const fs::path& source, const fs::path& output) {
    // datpack's error output is discarded; callers learn only whether it succeeded.
    return RunToEnd({PELORIN_DATPACK, "--header", header, source.string(), output.string()},
                    "/dev/null");
}

int KillProcessesUnder(const fs::path& folder) {
    // An empty, relative or root folder would match every program of the user (the test runner
    // and its shell included): refuse it. A fixture whose set-up failed early passes an empty one.
    std::error_code ec;
    // /proc gives executables by their resolved path, so links and dots in folder must be resolved
    // too before comparing. The weak form also accepts a folder that no longer exists.
    const fs::path canonical = folder.is_absolute() ? fs::weakly_canonical(folder, ec) : fs::path();
    if (ec || canonical.empty() || canonical == canonical.root_path())
        return 0;
    // With the closing slash, /tmp/a does not match a program in /tmp/ab.
    const std::string prefix = canonical.string() + "/";
    std::vector<pid_t> killed;
    ForEachOtherProcess([&](const fs::path& proc, pid_t pid) {
        std::error_code linkError;
        // The link cannot be read for kernel threads, for processes of other users or for one that
        // just ended; those are passed over.
        std::string exe = fs::read_symlink(proc / "exe", linkError).string();
        if (linkError)
            return;
        // Linux adds this mark to the link once the executable's file is deleted. It is cut off,
        // so /tmp/a/tool (deleted) is compared as /tmp/a/tool.
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
            exe.resize(exe.size() - kDeleted.size());
        // Only processes that took the signal are counted and waited for.
        if (exe.rfind(prefix, 0) == 0 && kill(pid, SIGKILL) == 0)
            killed.push_back(pid);
    });
    WaitGone(killed, 5000);
    return static_cast<int>(killed.size());
}

#endif // _WIN32

} // namespace testpeers
