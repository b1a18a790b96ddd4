/*
 * Text goes from SwitchXml through PackSwitchFile to WriteFile, and ProgramFolder and ResourcePeer
 * put the result where the program or the server looks for it. Both classes work through an
 * environment variable set for their lifetime, so they must exist before the code under test reads
 * it. ResourcePeer also owns a child process: its constructor starts it and learns the port, and
 * its destructor ends it. What the server was asked comes back through its log file, which is read
 * anew on each call.
 */
#pragma once
// Scaffolding of the switch tests: switch containers packed in the test, a private program folder
// (data/switch_config.dat, ressrc/chs/uplive.svr), and the resource server stand-in
// (tools/peers/resource_server.py) on a free loopback port, logging every request to a file.

#include "common/test_env.h"
#include "engine/net.h"
#include "support/scrambled_file.h"
#include "support/utf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace switchtest {

namespace fs = std::filesystem;

// A file that cannot be opened gives nullopt, while an empty file gives an empty string.
inline std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes to a neighbouring name and renames it into place, so a reader running at the same time
// sees the old file or the new one but not a half-written one.
inline bool WriteFile(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    // The error is not checked here: without the folder the stream below fails to open, and the
    // function returns false there.
    fs::create_directories(path.parent_path(), ec);
    const fs::path temporary = path.string() + ".writing";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return false;
    }
    fs::rename(temporary, path, ec);
    return !ec;
}

// The primary mask's byte, learnt from the reader itself: a body of zero bytes reads back as the
// mask.
inline unsigned char PrimaryMaskByte() {
    // PackSwitchFile calls this for each character; the static makes the probe file be written and
    // read just once per process.
    static const unsigned char mask = [] {
        testenv::TempDir dir;
        const fs::path probe = dir / "probe.dat";
        // The explicit length is needed because the zero bytes would otherwise end the string
        // after the header.
        WriteFile(probe, std::string("\xCF\xEE\x90\x80\0\0\0\0", 8));
        const auto body = cf::ReadScrambledFile(probe.wstring());
        return body && !body->empty() ? static_cast<unsigned char>((*body)[0]) : 0;
    }();
    return mask;
}

// A switch container as the maker's packer makes it (the mask is one byte repeated).
inline std::string PackSwitchFile(const std::string& text) {
    // XOR undoes itself, so masking here with the byte the reader applies gives back the plain
    // text on reading. Only the body is masked, not these four header bytes.
    std::string out("\xCF\xEE\x90\x80", 4);
    for (char c : text)
        out.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ PrimaryMaskByte()));
    return out;
}

// A document with one group holding the given switch elements.
inline std::string SwitchXml(const std::string& group, const std::string& switches) {
    // Both arguments are inserted without escaping, so the caller must pass text that is valid
    // inside XML.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<switches><group name=\"" + group + "\">" +
           switches + "</group></switches>\n";
}

// A program folder of our own: PELORIN_PROGRAM_DIR names it while the object lives.
class ProgramFolder {
public:
    ProgramFolder() : env_("PELORIN_PROGRAM_DIR", dir_.str()) {}

    fs::path dir() const { return dir_.path(); }
    fs::path BuiltInSwitchFile() const { return dir_ / "data" / "switch_config.dat"; }

    bool WriteBuiltInSwitches(const std::string& xml) const {
        return WriteFile(BuiltInSwitchFile(), PackSwitchFile(xml));
    }
    bool WriteVariantFile(const std::string& text) const {
        return WriteFile(dir_ / "ressrc" / "chs" / "uplive.svr", text);
    }

private:
    // Must come before env_, whose initialiser uses its path; in destruction the variable is then
    // given up before the folder.
    testenv::TempDir dir_;
    testenv::ScopedEnv env_;
};

// The resource server stand-in over plain HTTP. PELORIN_RESOURCE_SERVER points at it while the
// object lives. The server ends when we close its standard input (or when this process dies).
class ResourcePeer {
public:
    ResourcePeer() {
        ok_ = Start();
        // A constructor cannot use ASSERT, which returns a value-less return; this records the
        // failure and lets the test stop itself by checking ok().
        if (!ok_)
            ADD_FAILURE() << "resource server did not start: " << error_;
    }
    ~ResourcePeer() { Stop(); }
    // A copy would close the same descriptor and wait for the same child a second time.
    ResourcePeer(const ResourcePeer&) = delete;
    ResourcePeer& operator=(const ResourcePeer&) = delete;

    bool ok() const { return ok_; }
    const std::string& base() const { return base_; }
    fs::path root() const { return dir_ / "root"; }

    bool Publish(const std::string& remotePath, const std::string& bytes) const {
        // relative_path() drops the leading slash: "/a/b.dat" becomes root/a/b.dat. Joined as an
        // absolute path it would replace the root instead.
        return WriteFile(root() / fs::path(remotePath).relative_path(), bytes);
    }

    bool Control(const std::string& json) const {
        std::string reply;
        net::ResponseSink sink;
        sink.text = &reply;
        return net::PostPullRequestTo(cf::Utf8ToWide(base_ + "/__control"), json, sink, nullptr,
                                      nullptr) == 0;
    }
    bool SetBehaviour(const std::string& path, const std::string& behaviourJson) const {
        // Path and value are pasted in as JSON: "/a" with {"hang": true} gives {"set": {"/a":
        // {"hang": true}}}.
        return Control("{\"set\": {\"" + path + "\": " + behaviourJson + "}}");
    }

    // One JSON line per request served (control and log requests excluded).
    std::vector<std::string> LoggedRequests() const {
        std::vector<std::string> lines;
        // A log that does not exist yet counts as no requests.
        std::istringstream in(ReadFile(dir_ / "requests.jsonl").value_or(""));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }

    // Waits until at least `count` requests were logged.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The count is tested before the deadline, so even a limit of zero gets one look at the
        // log.
        while (LoggedRequests().size() < count) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    // Starts the server with pipes on its standard input and output and waits up to 15 seconds for
    // its port. pid_ and stdin_ are stored before that wait, so Stop() can also clean up after a
    // failed start.
    bool Start() {
        fs::create_directories(root());
        const fs::path script =
            fs::path(PELORIN_SOURCE_DIR) / "tools" / "peers" / "resource_server.py";
        const std::string rootArg = root().string();
        const std::string logArg = (dir_ / "requests.jsonl").string();
        const std::string errArg = (dir_ / "server.err").string();

        int input[2], output[2];
        // Close-on-exec removes the original pipe ends from the server. Without it the server
        // would hold the write end of its own input and never see it close. The dup2 copies do not
        // inherit the flag and survive the exec.
        if (pipe2(input, O_CLOEXEC) != 0)
            return Fail("pipe");
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return Fail("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            // A process group of its own lets Stop() kill the server together with its children.
            setpgid(0, 0);
            dup2(input[0], 0);
            dup2(output[1], 1);
            const int err = open(errArg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0)
                dup2(err, 2);
            execlp("python3", "python3", script.c_str(), "--root", rootArg.c_str(), "--log",
                   logArg.c_str(), "--watch-stdin", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and stream buffers
            // copied from the parent.
            _exit(127);
        }
        close(input[0]);
        // While the parent held this write end, a server that died early would never show up as
        // end of file in the read below.
        close(output[1]);
        stdin_ = input[1];
        const int reader = output[0];
        if (pid_ < 0) {
            close(reader);
            return Fail("fork");
        }

        // The server announces its ports in one JSON line: {"http": N}.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{reader, POLLIN, 0};
            // The remaining time is tested first because poll takes a negative timeout as "wait
            // forever".
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[256];
            const ssize_t got = read(reader, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        close(reader);
        const auto key = line.find("\"http\": ");
        if (key == std::string::npos)
            return Fail("no port announced: '" + line + "' " +
                        ReadFile(dir_ / "server.err").value_or(""));
        // The key is 8 characters long. In {"http": 8080} it is found at index 1, so parsing
        // starts at index 9, on the first digit, and stops at the brace.
        const int port = std::atoi(line.c_str() + key + 8);
        base_ = "http://127.0.0.1:" + std::to_string(port);
        env_ = std::make_unique<testenv::ScopedEnv>("PELORIN_RESOURCE_SERVER", base_);
        return true;
    }

    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }

    // Can be called after a failed start or a second time, because a closed descriptor and a
    // reaped child are both marked with -1.
    void Stop() {
        env_.reset();
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ <= 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid returns 0 only while the child is running; once it has ended, this same call
        // reaps it.
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(-pid_, SIGKILL);
                // A killed child still has to be reaped, or it stays behind as a zombie.
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    testenv::TempDir dir_;
    bool ok_ = false;
    std::string error_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string base_;
    std::unique_ptr<testenv::ScopedEnv> env_;
};

} // namespace switchtest
