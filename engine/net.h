#pragma once
// Every HTTP and HTTPS transfer of the program goes through these three blocking calls. Each
// builds its own libcurl easy handle, performs on the calling thread and frees the handle, so the
// calls are re-entrant. Results: 0 when the transfer completed with status 200, else a libcurl
// result code (below 100: 2 when no handle or target file, 28 time-out, 42 aborted by the
// listener), else the HTTP status. Which proxy a transfer takes is decided in engine/proxy.h: the
// model server always directly, everything else as the user set it.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace net {

class IDownloadProgress {
public:
    // Bytes received so far and bytes expected (0 while unknown). Non-zero aborts the transfer.
    virtual int OnProgress(double now, double total) = 0;

protected:
    ~IDownloadProgress() = default;
};

// Aborts a transfer at its next progress report once the flag is set; shows nothing.
class CancelOnFlag : public IDownloadProgress {
public:
    explicit CancelOnFlag(const std::atomic<bool>& cancel) : cancel_(cancel) {}
    int OnProgress(double, double) override { return cancel_.load() ? 1 : 0; }

private:
    const std::atomic<bool>& cancel_;
};

class IResponseCallback {
public:
    // One chunk of the response body, in arrival order; not NUL-terminated.
    virtual void OnData(const char* data, int size) = 0;
    virtual ~IResponseCallback() = default;
};

// Where a collected body goes: to the callback when set, else appended to the text.
struct ResponseSink {
    std::string* text = nullptr;
    IResponseCallback* callback = nullptr;
};

using HeaderMap = std::map<std::string, std::string>;

constexpr int kCurlUnsupportedProtocol = 1;
constexpr int kCurlFailedInit = 2;
constexpr int kCurlPartialFile = 18;
constexpr int kCurlWriteError = 23;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlAborted = 42;
constexpr int kCurlFileTooLarge = 63;

// Bodies of configuration files (package configuration, switch file) are never larger; a longer
// reply is not one of them.
constexpr std::int64_t kConfigBodyLimit = 4 * 1024 * 1024;

// Further terms of a file download; the defaults give the plain download.
struct DownloadOptions {
    // Body bytes taken at most (0: no cap). A longer body, announced or not, ends the transfer
    // with kCurlFileTooLarge.
    std::int64_t maxBytes = 0;
    // Continue a partial file: keep its first `resumeFrom` bytes and ask for the rest with Range
    // and If-Range (`ifRange`, the ETag the partial file was fetched with). A server that answers
    // with the whole file instead (it has no ranges, or the file changed) starts the file over.
    std::int64_t resumeFrom = 0;
    std::string ifRange;
    // Size the finished file must have, -1 when unknown; any other size is kCurlPartialFile.
    std::int64_t expectedSize = -1;
    // Flush the file to the disk before reporting success.
    bool sync = false;
    // Write to a new file with a unique name beside `path` instead of `path` itself; the name
    // used is stored in `createdPath` (empty when no file was created).
    bool uniqueName = false;
    std::wstring* createdPath = nullptr;
    // Follow up to kMaxRedirects redirects, to https addresses only (publishers' download
    // addresses hand over to their content networks). Off: a redirect is an answer like others.
    bool followRedirects = false;
};

constexpr long kMaxRedirects = 5;

// Whether a transfer to `url` may start: https anywhere, plain http only to this machine's
// loopback addresses (the model server, local stand-ins). Every transfer of this layer checks it
// and refuses others with kCurlUnsupportedProtocol.
bool IsTrustedTransport(const std::wstring& url);

// Initialises libcurl once for the process; call before starting threads that transfer. Every
// transfer also makes sure of it, so forgetting is harmless on a single thread.
void GlobalInit();

// Downloads `url` into `path` (created or truncated). The file stays whatever the result.
int DownloadToFile(const std::wstring& path, const std::wstring& url, long timeoutSeconds,
                   const std::vector<std::string>* requestHeaders = nullptr,
                   HeaderMap* responseHeaders = nullptr, IDownloadProgress* progress = nullptr);

// The same with further terms. With resumeFrom > 0, a status of 206 counts as success.
int DownloadToFile(const std::wstring& path, const std::wstring& url, long timeoutSeconds,
                   const DownloadOptions& options,
                   const std::vector<std::string>* requestHeaders = nullptr,
                   HeaderMap* responseHeaders = nullptr, IDownloadProgress* progress = nullptr);

// Header-only request; `size` receives the announced Content-Length, -1 when none was given.
// `progress`, when given, is asked at least once a second and can abort the request (result 42),
// so a caller can cancel a query to a server that does not answer.
// `headers`, when given, receives the response headers (as DownloadToFile collects them).
int QueryContentLength(const std::wstring& url, double& size, long timeoutSeconds,
                       IDownloadProgress* progress = nullptr, HeaderMap* headers = nullptr,
                       bool followRedirects = false);

// A small text body (a checksum list, say) into `body`, at most `maxBytes` of it (a longer one is
// kCurlFileTooLarge), following https redirects. `progress` can abort it.
int FetchText(const std::wstring& url, long timeoutSeconds, std::int64_t maxBytes,
              std::string& body, IDownloadProgress* progress = nullptr);

// What a header-only request learnt about a download address, redirects followed.
struct ResourceProbe {
    long status = 0;      // HTTP status of the final answer; 0 when none came
    double length = -1;   // announced Content-Length; -1 when none
    std::string finalUrl; // where the redirects ended
};
// Returns the libcurl result (0 when an answer came, whatever its status).
int ProbeResource(const std::wstring& url, long timeoutSeconds, ResourceProbe& probe);

// Whether something accepts connections at the address's host and port within `timeoutMs`;
// nothing is sent.
bool AddressAccepts(const std::wstring& url, long timeoutMs);

// Streams a pull request to the local model server (the `model_server` setting + "/api/pull").
int PostPullRequest(const std::string& body, ResponseSink sink, IDownloadProgress* progress,
                    IResponseCallback* callback);

// The same with an explicit URL; the pull client and tests use it.
int PostPullRequestTo(const std::wstring& url, const std::string& body, ResponseSink sink,
                      IDownloadProgress* progress, IResponseCallback* callback);

// Asks the local model server to delete a model (DELETE `model_server` + "/api/delete" with the
// JSON body), within `timeoutSeconds`. 0 on status 200. `progress`, when given, is asked at least
// once a second and can abort the request (result 42).
int DeleteModelRequest(const std::string& body, long timeoutSeconds,
                       IDownloadProgress* progress = nullptr);

// Whether the local model server (the `model_server` setting) accepts a connection within
// `timeoutMs`; nothing is sent.
bool ModelServerAccepts(long timeoutMs);

} // namespace net
