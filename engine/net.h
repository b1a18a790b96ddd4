#pragma once
// Every HTTP and HTTPS transfer of the program goes through these three blocking calls. Each
// builds its own libcurl easy handle, performs on the calling thread and frees the handle, so the
// calls are re-entrant. Results: 0 when the transfer completed with status 200, else a libcurl
// result code (below 100: 2 when no handle or target file, 28 time-out, 42 aborted by the
// listener), else the HTTP status.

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

constexpr int kCurlFailedInit = 2;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlAborted = 42;

// Initialises libcurl once for the process; call before starting threads that transfer. Every
// transfer also makes sure of it, so forgetting is harmless on a single thread.
void GlobalInit();

// Downloads `url` into `path` (created or truncated). The file stays whatever the result.
int DownloadToFile(const std::wstring& path, const std::wstring& url, long timeoutSeconds,
                   const std::vector<std::string>* requestHeaders = nullptr,
                   HeaderMap* responseHeaders = nullptr, IDownloadProgress* progress = nullptr);

// Header-only request; `size` receives the announced Content-Length, -1 when none was given.
// `progress`, when given, is asked at least once a second and can abort the request (result 42),
// so a caller can cancel a query to a server that does not answer.
int QueryContentLength(const std::wstring& url, double& size, long timeoutSeconds,
                       IDownloadProgress* progress = nullptr);

// Streams a pull request to the local model server (the `model_server` setting + "/api/pull").
int PostPullRequest(const std::string& body, ResponseSink sink, IDownloadProgress* progress,
                    IResponseCallback* callback);

// The same with an explicit URL; the pull client and tests use it.
int PostPullRequestTo(const std::wstring& url, const std::string& body, ResponseSink sink,
                      IDownloadProgress* progress, IResponseCallback* callback);

// Whether the local model server (the `model_server` setting) accepts a connection within
// `timeoutMs`; nothing is sent.
bool ModelServerAccepts(long timeoutMs);

} // namespace net
