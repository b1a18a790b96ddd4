#pragma once
// What peers.cpp (every system, and the POSIX start and stop) lends to peers_win.cpp (the Windows
// start and stop). Tests use peers.h.

#include "common/peers.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testpeers::detail {

// GET (no body) or POST (with body) over plain HTTP on loopback, never through a proxy; the
// status, or -1 when the server could not be reached or took longer than `timeoutSeconds`.
long HttpCall(const std::string& url, const std::string* postBody, std::string& reply,
              long timeoutSeconds = 10);

std::string Narrow(const wchar_t* text);

// The last 2000 bytes of a file (error output for a failure message); empty when unreadable.
std::string ReadTail(const std::filesystem::path& path);

// What `peers.py serve` announces, as it printed it: host paths stay host paths.
struct Announcement {
    std::string resourceHttps, resourceHttp, baseUrl, modelServer, proxy;
    std::string root, modelsDir;
    std::vector<std::pair<std::string, std::string>> env; // what the program should be given
};

// Reads the JSON object peers.py printed. False, with the reason in `error`, when an address is
// missing (the proxy's only when `wantProxy`) or something could not be published.
bool ReadAnnouncement(const std::string& text, bool wantProxy, Announcement& out,
                      std::string& error);

// The `peers.py serve` options that `options` ask for, with the package configuration of
// `packageKinds` (work folder and output aside).
std::vector<std::string> ServeOptions(const PeersOptions& options,
                                      const std::string& packageKinds);

// Runs datpack on `source` into `output` (each system starts it its own way); true on success.
bool RunDatpack(const std::string& header, const std::filesystem::path& source,
                const std::filesystem::path& output);

} // namespace testpeers::detail
