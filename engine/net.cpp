#include "engine/net.h"

#include "engine/install_layout.h"
#include "engine/settings.h"
#include "platform/files.h"
#include "support/utf.h"

#include <algorithm>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>

namespace net {
namespace {

constexpr size_t kHeaderCut = 255;
constexpr size_t kMaxHeaders = 100;
constexpr long kPullTimeoutSeconds = 21600;
constexpr long kDownloadBufferBytes = 128 * 1024;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

int ProgressAdapter(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* listener = static_cast<IDownloadProgress*>(clientp);
    if (!listener)
        return 0;
    const double total = static_cast<double>(dltotal);
    const double now = total < 0.00001 ? 0.0 : static_cast<double>(dlnow);
    return listener->OnProgress(now, total);
}

size_t WriteToFile(char* data, size_t size, size_t count, void* userp) {
    // The file is unbuffered, so a short write here is a real failure (a full disk) and ends the
    // transfer with libcurl's write error.
    return std::fwrite(data, 1, size * count, static_cast<std::FILE*>(userp));
}

size_t WriteToSink(char* data, size_t size, size_t count, void* userp) {
    const size_t bytes = size * count;
    auto* sink = static_cast<ResponseSink*>(userp);
    if (bytes == 0 || !sink)
        return bytes;
    if (sink->callback)
        sink->callback->OnData(data, static_cast<int>(bytes));
    else if (sink->text)
        sink->text->append(data, bytes);
    return bytes;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* userp) {
    const size_t bytes = size * count;
    auto* map = static_cast<HeaderMap*>(userp);
    std::string_view line(data, bytes);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || map->size() >= kMaxHeaders)
        return bytes;
    std::string_view value = line.substr(colon + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
    std::string name(line.substr(0, std::min(colon, kHeaderCut)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    (*map)[name] = std::string(value.substr(0, kHeaderCut));
    return bytes;
}

// Every socket libcurl opens is close-on-exec, so a program started while a transfer runs never
// holds our connection.
curl_socket_t OpenSocketCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Options every transfer shares: verified TLS against our CA bundle when we ship one (else the
// system store), no redirects, no signals.
void SetCommonOptions(CURL* h, const std::string& url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCloseOnExec);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    const std::wstring bundle = GetProgramDataPath(L"cacert.pem");
    if (FileExists(bundle))
        curl_easy_setopt(h, CURLOPT_CAINFO, platform::NativePath(bundle).c_str());
}

void BindProgress(CURL* h, IDownloadProgress* progress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressAdapter);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

int PerformExpecting200(CURL* h) {
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        return static_cast<int>(rc);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? 0 : static_cast<int>(status);
}

Easy NewEasy() {
    GlobalInit();
    return Easy(curl_easy_init());
}

} // namespace

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int DownloadToFile(const std::wstring& path, const std::wstring& url, long timeoutSeconds,
                   const std::vector<std::string>* requestHeaders, HeaderMap* responseHeaders,
                   IDownloadProgress* progress) {
    std::unique_ptr<std::FILE, FileCloser> file(
        std::fopen(platform::NativePath(path).c_str(), "wbe"));
    if (!file)
        return kCurlFailedInit;
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    Easy h = NewEasy();
    if (!h)
        return kCurlFailedInit;
    SetCommonOptions(h.get(), cf::WideToUtf8(url));
    curl_easy_setopt(h.get(), CURLOPT_POST, 0L);
    curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 5L);
    // Larger receive buffer: fewer write calls and callbacks for large files.
    curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, file.get());
    BindProgress(h.get(), progress);

    HeaderList headers;
    if (requestHeaders) {
        for (const auto& line : *requestHeaders) {
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (!grown)
                return kCurlFailedInit;
            (void)headers.release();
            headers.reset(grown);
        }
        curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    if (responseHeaders) {
        curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, CollectHeader);
        curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, responseHeaders);
    }

    int result = PerformExpecting200(h.get());
    // A file that cannot be closed cleanly was not written in full.
    if (std::fclose(file.release()) != 0 && result == 0)
        result = static_cast<int>(CURLE_WRITE_ERROR);
    return result;
}

int QueryContentLength(const std::wstring& url, double& size, long timeoutSeconds,
                       IDownloadProgress* progress) {
    Easy h = NewEasy();
    if (!h)
        return kCurlFailedInit;
    SetCommonOptions(h.get(), cf::WideToUtf8(url));
    curl_easy_setopt(h.get(), CURLOPT_POST, 0L);
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    if (progress)
        BindProgress(h.get(), progress);
    const CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK)
        return static_cast<int>(rc);
    curl_off_t length = -1;
    const CURLcode info = curl_easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (info != CURLE_OK)
        return static_cast<int>(info);
    size = static_cast<double>(length);
    return 0;
}

int PostPullRequest(const std::string& body, ResponseSink sink, IDownloadProgress* progress,
                    IResponseCallback* callback) {
    return PostPullRequestTo(settings::ModelServer() + L"/api/pull", body, sink, progress,
                             callback);
}

int PostPullRequestTo(const std::wstring& url, const std::string& body, ResponseSink sink,
                      IDownloadProgress* progress, IResponseCallback* callback) {
    Easy h = NewEasy();
    if (!h)
        return kCurlFailedInit;
    if (callback)
        sink.callback = callback;
    SetCommonOptions(h.get(), cf::WideToUtf8(url));
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));

    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
    if (!headers)
        return kCurlFailedInit;
    if (!curl_slist_append(headers.get(), "User-Agent: Mozilla/4.0"))
        return kCurlFailedInit;
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kPullTimeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, WriteToSink);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    BindProgress(h.get(), progress);
    return PerformExpecting200(h.get());
}

bool ModelServerAccepts(long timeoutMs) {
    Easy h = NewEasy();
    if (!h)
        return false;
    SetCommonOptions(h.get(), cf::WideToUtf8(settings::ModelServer()));
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    return curl_easy_perform(h.get()) == CURLE_OK;
}

} // namespace net
