/*
 * Carries out the program's HTTP work over libcurl: file downloads that can continue a partial
 * copy, small text fetches, header probes, and the pull and delete requests to the model server. A
 * function that sends a request first asks Refused about the address, then takes a handle with the
 * shared options and a proxy, adds its own options and blocks until the transfer ends. The
 * callbacks get pointers to that function's locals, which must therefore outlive the transfer.
 * Most results share one int: 0 for success, a libcurl code for a failed transfer, or the HTTP
 * status that was not wanted.
 */
#include "engine/net.h"

#include "engine/install_layout.h"
#include "engine/proxy.h"
#include "engine/settings.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "runtime/log.h"
#include "support/utf.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <optional>

namespace net {
namespace {

// Bounds on what CollectHeaderLine keeps, so that a server cannot fill memory with headers: names
// and values are cut to 255 bytes, and at most 100 names are stored.
constexpr size_t kHeaderCut = 255;
constexpr size_t kMaxHeaders = 100;
// Six hours. CURLOPT_TIMEOUT covers the whole transfer, so this must be long enough for the
// largest model on a slow line.
constexpr long kPullTimeoutSeconds = 21600;
constexpr long kDownloadBufferBytes = 128 * 1024;
// Far above a full public CA bundle (about 200 KB); a larger file is not taken for one.
constexpr std::uint64_t kMaxCaBundleBytes = 4 * 1024 * 1024;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The listener of a transfer, and the bytes a continued download already had: its figures count
// from the start of the file, not of the range.
struct ProgressBinding {
    IDownloadProgress* listener = nullptr;
    double base = 0;
};

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Passes libcurl's figures on to the listener, whose non-zero answer makes libcurl abort the
// transfer; that is how a cancel takes effect. Continuing from byte 1000 of 5000, libcurl reports
// 500 of 4000 and the listener hears 1500 of 5000.
int ProgressAdapter(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* binding = static_cast<ProgressBinding*>(clientp);
    if (!binding || !binding->listener)
        return 0;
    double total = static_cast<double>(dltotal);
    // While the length is unknown the listener hears (0, 0), whatever has arrived, so it never
    // gets a count without a total.
    double now = total < 0.00001 ? 0.0 : static_cast<double>(dlnow);
    if (total >= 0.00001) {
        total += binding->base;
        now += binding->base;
    }
    return binding->listener->OnProgress(now, total);
}

// Where a file download's body goes. The first body bytes decide what to do with the file: a
// continued download appends to it when the server sent the asked range, starts it over when the
// server sent the whole file, and leaves it alone when the answer is an error page.
struct FileSink {
    enum class Use { Undecided, Write, Discard };

    CURL* handle = nullptr;
    platform::OutputFile file;
    const DownloadOptions* options = nullptr;
    ProgressBinding* progress = nullptr;
    std::int64_t rangeStart = -1; // from Content-Range of a 206 answer
    // Body bytes of this transfer only; the part a continued download already had is not in it.
    std::int64_t received = 0;
    Use use = Use::Undecided;
    // This flag and wrongRange are set just before a callback ends the transfer. libcurl reports
    // such an end as a plain write error, and the flags let DownloadToFile return the real cause.
    bool overLimit = false;
    bool wrongRange = false;

    // Runs once the status and headers are in; false ends the transfer. Continuing from 1000, a
    // 206 that starts at 1000 is appended, a 206 that starts elsewhere is a wrong range, a 200
    // empties the file first, and a 404 is read and dropped so that the 1000 bytes stay as they
    // are.
    bool Decide() {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (options->resumeFrom <= 0) {
            use = Use::Write; // error pages too: the caller may read them
            return true;
        }
        if (status == 206) {
            // rangeStart is also -1 when the header was absent or unreadable, so a 206 that does
            // not state its offset is turned down as well.
            if (rangeStart != options->resumeFrom) {
                wrongRange = true;
                return false;
            }
            use = Use::Write;
            progress->base = static_cast<double>(options->resumeFrom);
            return true;
        }
        if (status == 200) {
            // No ranges, or the file changed since the partial copy: start over.
            if (!file.Resize(0))
                return false;
            use = Use::Write;
            return true;
        }
        use = Use::Discard; // an error page must not be appended to the partial copy
        return true;
    }
};

// libcurl goes on only when the returned count equals the bytes it handed over; a smaller one ends
// the transfer.
size_t WriteToFile(char* data, size_t size, size_t count, void* userp) {
    auto* sink = static_cast<FileSink*>(userp);
    const size_t bytes = size * count;
    if (sink->use == FileSink::Use::Undecided && !sink->Decide())
        return 0;
    const std::int64_t limit = sink->options->maxBytes;
    // Tested before the write, so a chunk that would cross the limit is not written even in part:
    // with a limit of 1000 and 900 received, a chunk of 200 leaves the count at 900.
    if (limit > 0 && sink->received + static_cast<std::int64_t>(bytes) > limit) {
        sink->overLimit = true;
        return 0;
    }
    sink->received += static_cast<std::int64_t>(bytes);
    // Reports the bytes as taken, so the transfer runs to its end and the HTTP status, not a write
    // error, becomes the result.
    if (sink->use == FileSink::Use::Discard)
        return bytes;
    // Every write goes straight to the file, so a short write here is a real failure (a full
    // disk) and ends the transfer with libcurl's write error.
    return sink->file.Write(data, bytes);
}

// The callback takes precedence over the text, and with neither the body is dropped. The full
// count is returned in each case, so a listener cannot stop the transfer from here; the progress
// callback does that.
size_t WriteToSink(char* data, size_t size, size_t count, void* userp) {
    const size_t bytes = size * count;
    auto* sink = static_cast<ResponseSink*>(userp);
    if (bytes == 0 || !sink)
        return bytes;
    // Chunks end wherever the network cut them, so the listener has to put lines together itself.
    // The status is not checked first, so the body of an error answer arrives here too.
    if (sink->callback)
        sink->callback->OnData(data, static_cast<int>(bytes));
    else if (sink->text)
        sink->text->append(data, bytes);
    return bytes;
}

// Stores one "Name: value" line under its lower-cased name, so look-ups must use lower case. A
// status line or the blank line at the end has no ": " and is skipped. A repeated name replaces
// the earlier value, but once the map is full nothing more is taken, not even for a name it holds.
void CollectHeaderLine(std::string_view line, HeaderMap* map) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || map->size() >= kMaxHeaders)
        return;
    std::string_view value = line.substr(colon + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
    std::string name(line.substr(0, std::min(colon, kHeaderCut)));
    std::transform(name.begin(), name.end(), name.begin(), LowerAscii);
    (*map)[name] = std::string(value.substr(0, kHeaderCut));
}

// libcurl hands over one complete header line per call, without a terminating zero, hence the view
// with an explicit length.
size_t CollectHeader(char* data, size_t size, size_t count, void* userp) {
    const size_t bytes = size * count;
    CollectHeaderLine(std::string_view(data, bytes), static_cast<HeaderMap*>(userp));
    return bytes;
}

// Only the text is lower-cased, so the prefix must be given in lower case or it never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != prefix[i])
            return false;
    }
    return true;
}

// Header lines of a file download: the first offset of a Content-Range (a continued download
// checks it), and the caller's map when there is one.
struct DownloadHeaders {
    FileSink* sink = nullptr;
    HeaderMap* map = nullptr;
};

size_t CollectDownloadHeader(char* data, size_t size, size_t count, void* userp) {
    const size_t bytes = size * count;
    auto* headers = static_cast<DownloadHeaders*>(userp);
    const std::string_view line(data, bytes);
    // With redirects or interim answers several header blocks pass through here; an offset left
    // from an earlier one must not be matched with the final status.
    if (StartsWithNoCase(line, "http/"))
        headers->sink->rangeStart = -1; // a new answer (after a 100 Continue, say)
    constexpr std::string_view kRange = "content-range: bytes ";
    if (StartsWithNoCase(line, kRange)) {
        const std::string_view rest = line.substr(kRange.size());
        std::int64_t start = -1;
        const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), start);
        headers->sink->rangeStart = parsed.ec == std::errc() &&
                                            parsed.ptr != rest.data() + rest.size() &&
                                            *parsed.ptr == '-'
                                        ? start
                                        : -1;
    }
    if (headers->map)
        CollectHeaderLine(line, headers->map);
    return bytes;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), LowerAscii);
    return text;
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    // Dotted IPv4 in 127.0.0.0/8; libcurl has already normalised shorter forms.
    int parts = 0;
    int first = -1;
    const char* at = host.data();
    const char* end = host.data() + host.size();
    while (at < end) {
        int value = -1;
        const auto parsed = std::from_chars(at, end, value);
        // from_chars would accept a minus sign and leading zeros; the range and length tests rule
        // out "-1" and "0127".
        if (parsed.ec != std::errc() || value < 0 || value > 255 || parsed.ptr - at > 3)
            return false;
        if (parts == 0)
            first = value;
        ++parts;
        at = parsed.ptr;
        if (at == end)
            break;
        if (*at != '.')
            return false;
        ++at;
        // A dot has to be followed by another number, so "127.0.0." is not accepted.
        if (at == end)
            return false;
    }
    return parts == 4 && first == 127;
}

// Refuses a transfer that could be read or changed on the way, with a line in the log.
bool Refused(const std::wstring& url) {
    // True means that the caller must stop before it makes a handle; the callers return
    // kCurlUnsupportedProtocol.
    if (IsTrustedTransport(url))
        return false;
    if (KLog::IsEnabled())
        KLogLine() << L"net: refused " << url
                   << L": only https, or plain http to this machine, may carry a transfer";
    return true;
}

// Every socket libcurl opens is close-on-exec, so a program started while a transfer runs never
// holds our connection.
curl_socket_t OpenSocketCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
    return static_cast<curl_socket_t>(
        platform::OpenPrivateSocket(address->family, address->socktype, address->protocol));
}

// Options every transfer shares: verified TLS against our CA bundle when we ship one (else the
// system store), no redirects, no signals.
void SetCommonOptions(CURL* h, const std::string& url) {
    // libcurl copies the address, so the caller's string may go away before the transfer runs.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Refused() already let only trusted addresses through; libcurl enforces the same schemes.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Without this libcurl may use signals to time out name look-ups, which does not suit a
    // program with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCloseOnExec);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 also requires the certificate to be made out to the host in the address; checking the
    // issuer alone would accept a valid certificate of any other host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The bundle goes to libcurl as bytes: it would open a file by a narrow path, which on
    // Windows misses a program folder whose name the ANSI code page cannot spell.
    if (std::optional<std::string> bundle =
            platform::ReadWholeFile(GetProgramDataPath(L"cacert.pem"), kMaxCaBundleBytes)) {
        // CURL_BLOB_COPY makes libcurl keep its own bytes, because the bundle is gone at the end
        // of this block, before the transfer starts.
        curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
}

// Redirects stay on https (the protocols option set in SetCommonOptions) and are bounded.
void FollowRedirects(CURL* h) {
    // Called after SetCommonOptions, which turns redirects off; the functions that want them turn
    // them on again here.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
}

// A text body with a cap: past it the transfer stops.
struct CappedText {
    std::string* text;
    std::int64_t limit;
    bool overLimit;
};

// A limit of 0 or below means no cap. A chunk that would cross the cap is not added in part;
// returning 0 ends the transfer, and the flag tells a caller why.
size_t WriteCapped(char* data, size_t size, size_t count, void* userp) {
    const size_t bytes = size * count;
    auto* sink = static_cast<CappedText*>(userp);
    if (sink->limit > 0 && static_cast<std::int64_t>(sink->text->size() + bytes) > sink->limit) {
        sink->overLimit = true;
        return 0;
    }
    sink->text->append(data, bytes);
    return bytes;
}

// libcurl calls the progress function about once a second even when no data moves, so a listener
// can abort a transfer that has gone silent. NOPROGRESS has to be 0, since libcurl leaves the
// function out by default.
void BindProgress(CURL* h, ProgressBinding* progress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressAdapter);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// Fits both kinds of failure into one int: libcurl's codes lie below 100 and HTTP statuses from
// 100 up, so a refused connection gives 7 and a missing page 404. 200 is accepted beside the
// expected status because a server may answer a range request with the whole file.
int PerformExpecting(CURL* h, long expected) {
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        return static_cast<int>(rc);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 || status == expected ? 0 : static_cast<int>(status);
}

int PerformExpecting200(CURL* h) {
    return PerformExpecting(h, 200);
}

// Each handle is made here so that libcurl's global set-up has run before the first one. The
// result is empty when libcurl cannot make a handle, and callers test for that.
Easy NewEasy() {
    GlobalInit();
    return Easy(curl_easy_init());
}

// A handle for a transfer to `url` with the options every transfer shares and the proxy its
// route takes; empty when libcurl has no handle to give.
Easy NewTransfer(const std::wstring& url, Route route = Route::ByAddress) {
    Easy h = NewEasy();
    if (!h)
        return h;
    const std::string address = cf::WideToUtf8(url);
    SetCommonOptions(h.get(), address);
    ApplyProxy(h.get(), address, route);
    return h;
}

} // namespace

// Can be called from several threads and any number of times; call_once runs the set-up once and
// makes the others wait until it is done.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Takes the address apart with libcurl's own parser, so the host judged here is the one a transfer
// would connect to. An address that does not parse, or has no scheme, gives false. https passes
// for any host, http only for this machine.
bool IsTrustedTransport(const std::wstring& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, cf::WideToUtf8(url).c_str(), 0) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    const std::string schemeText = scheme ? Lower(scheme) : std::string();
    const std::string hostText = host ? Lower(host) : std::string();
    // These strings belong to the caller of curl_url_get and are copied above before they are
    // released; curl_free accepts null.
    curl_free(scheme);
    curl_free(host);
    if (schemeText == "https")
        return true;
    return schemeText == "http" && IsLoopbackHost(hostText);
}

int DownloadToFile(const std::wstring& path, const std::wstring& url, long timeoutSeconds,
                   const std::vector<std::string>* requestHeaders, HeaderMap* responseHeaders,
                   IDownloadProgress* progress) {
    return DownloadToFile(path, url, timeoutSeconds, DownloadOptions{}, requestHeaders,
                          responseHeaders, progress);
}

// Blocks until the file is complete or the transfer has failed. A failure can leave a partial file
// behind, which a later call may continue through resumeFrom; nothing is deleted here.
int DownloadToFile(const std::wstring& path, const std::wstring& url, long timeoutSeconds,
                   const DownloadOptions& options, const std::vector<std::string>* requestHeaders,
                   HeaderMap* responseHeaders, IDownloadProgress* progress) {
    // Cleared before the first return, so that a caller cannot take an old path for a file made by
    // this call.
    if (options.createdPath)
        options.createdPath->clear();
    if (Refused(url))
        return kCurlUnsupportedProtocol;

    ProgressBinding binding{progress, 0};
    FileSink sink;
    sink.options = &options;
    sink.progress = &binding;
    using Mode = platform::OutputFile::Mode;
    // A unique name comes before continuing. Keep leaves the existing bytes in place for the
    // append; Truncate would throw them away.
    const Mode mode = options.uniqueName       ? Mode::UniqueBeside
                      : options.resumeFrom > 0 ? Mode::Keep
                                               : Mode::Truncate;
    if (!sink.file.Open(path, mode))
        return kCurlFailedInit;
    if (options.createdPath)
        *options.createdPath = sink.file.Path();
    // Whatever lies past the part we continue from is not trusted.
    if (options.resumeFrom > 0 && !sink.file.Resize(static_cast<std::uint64_t>(options.resumeFrom)))
        return kCurlFailedInit;

    Easy h = NewEasy();
    if (!h)
        return kCurlFailedInit;
    // FileSink::Decide reads the status through this handle, so it has to be set before the
    // transfer runs.
    sink.handle = h.get();
    SetCommonOptions(h.get(), cf::WideToUtf8(url));
    ApplyProxy(h.get(), cf::WideToUtf8(url));
    curl_easy_setopt(h.get(), CURLOPT_POST, 0L);
    curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 5L);
    // Larger receive buffer: fewer write calls and callbacks for large files.
    curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    if (options.followRedirects)
        FollowRedirects(h.get());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    // Lets libcurl turn down a file whose announced length is over the limit before the body
    // arrives. WriteToFile still counts, for servers that announce no length.
    if (options.maxBytes > 0)
        curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(options.maxBytes));
    BindProgress(h.get(), &binding);

    HeaderList headers;
    // Adds a line to the owned list. For a list that is not empty curl_slist_append returns the
    // same head, so the old pointer must be released before the reset, which would otherwise free
    // the list just extended. On failure the old list stays owned.
    auto append = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            return false;
        (void)headers.release();
        headers.reset(grown);
        return true;
    };
    if (requestHeaders) {
        for (const auto& line : *requestHeaders) {
            if (!append(line))
                return kCurlFailedInit;
        }
    }
    // "bytes=1000-" asks for everything from offset 1000 on. With If-Range a server whose file has
    // changed sends all of it with status 200, and Decide then starts the file over.
    if (options.resumeFrom > 0) {
        if (!append("Range: bytes=" + std::to_string(options.resumeFrom) + "-") ||
            (!options.ifRange.empty() && !append("If-Range: " + options.ifRange)))
            return kCurlFailedInit;
    }
    if (headers)
        curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    DownloadHeaders headerSink{&sink, responseHeaders};
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, CollectDownloadHeader);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &headerSink);

    // The locals bound above are used by the callbacks during this call, so none of them may be
    // moved into a narrower scope.
    int result = PerformExpecting(h.get(), options.resumeFrom > 0 ? 206 : 200);
    // These causes come first because libcurl's own code for both is just a write error.
    if (sink.overLimit)
        result = kCurlFileTooLarge;
    else if (sink.wrongRange)
        result = static_cast<int>(CURLE_RANGE_ERROR);
    // A negative expectedSize turns the check off. It catches a body that ended early without
    // libcurl noticing, as can happen when no length was announced.
    if (result == 0 && options.expectedSize >= 0 &&
        sink.file.Position() != static_cast<std::uint64_t>(options.expectedSize))
        result = kCurlPartialFile;
    // Sync comes before Close, while the file is still open, and only for a transfer that
    // succeeded. Close runs in either case but does not replace an earlier error.
    if (result == 0 && options.sync && !sink.file.Sync())
        result = kCurlWriteError;
    // A file that cannot be closed cleanly was not written in full.
    if (!sink.file.Close() && result == 0)
        result = kCurlWriteError;
    return result;
}

// Sends a HEAD request, so no body is transferred. `size` is written only on success and is -1
// when the server names no length; the HTTP status is not part of the result.
int QueryContentLength(const std::wstring& url, double& size, long timeoutSeconds,
                       IDownloadProgress* progress, HeaderMap* headers, bool followRedirects) {
    if (Refused(url))
        return kCurlUnsupportedProtocol;
    Easy h = NewTransfer(url);
    if (!h)
        return kCurlFailedInit;
    curl_easy_setopt(h.get(), CURLOPT_POST, 0L);
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    if (followRedirects)
        FollowRedirects(h.get());
    ProgressBinding binding{progress, 0};
    if (progress)
        BindProgress(h.get(), &binding);
    if (headers) {
        curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, CollectHeader);
        curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, headers);
    }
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

// A callback given here replaces the one in the sink. Only status 200 counts as success, and that
// says only that the reply came through; what the pull achieved is in the reply's lines.
int PostPullRequestTo(const std::wstring& url, const std::string& body, ResponseSink sink,
                      IDownloadProgress* progress, IResponseCallback* callback) {
    if (Refused(url))
        return kCurlUnsupportedProtocol;
    Easy h = NewTransfer(url, Route::ModelServer);
    if (!h)
        return kCurlFailedInit;
    if (callback)
        sink.callback = callback;
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the body must stay unchanged until the transfer ends; the
    // caller's reference holds it for this blocking call. The size is set so that libcurl does not
    // look for a terminating zero.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));

    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
    if (!headers)
        return kCurlFailedInit;
    // The list is not empty, so the append returns the head that is already owned and the result
    // is needed only for the test.
    if (!curl_slist_append(headers.get(), "User-Agent: Mozilla/4.0"))
        return kCurlFailedInit;
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kPullTimeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, WriteToSink);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    ProgressBinding binding{progress, 0};
    BindProgress(h.get(), &binding);
    return PerformExpecting200(h.get());
}

// The body is empty after any failure, so a caller never sees a cut-off text or an error page.
// Redirects are followed, and a maxBytes of 0 or below means no cap.
int FetchText(const std::wstring& url, long timeoutSeconds, std::int64_t maxBytes,
              std::string& body, IDownloadProgress* progress) {
    body.clear();
    if (Refused(url))
        return kCurlUnsupportedProtocol;
    Easy h = NewTransfer(url);
    if (!h)
        return kCurlFailedInit;
    FollowRedirects(h.get());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    CappedText sink{&body, maxBytes, false};
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, WriteCapped);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    ProgressBinding binding{progress, 0};
    if (progress)
        BindProgress(h.get(), &binding);
    const int result = PerformExpecting200(h.get());
    if (sink.overLimit) {
        body.clear();
        return kCurlFileTooLarge;
    }
    if (result != 0)
        body.clear();
    return result;
}

// 0 means only that the server answered; a 404 also gives 0, so callers must look at probe.status.
// The probe is reset first and keeps its defaults when the transfer fails.
int ProbeResource(const std::wstring& url, long timeoutSeconds, ResourceProbe& probe) {
    probe = ResourceProbe{};
    if (Refused(url))
        return kCurlUnsupportedProtocol;
    Easy h = NewTransfer(url);
    if (!h)
        return kCurlFailedInit;
    FollowRedirects(h.get());
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    const CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK)
        return static_cast<int>(rc);
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &probe.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        probe.length = static_cast<double>(length);
    char* effective = nullptr;
    // The text belongs to the handle and goes away with it, so it is copied into the probe.
    if (curl_easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        probe.finalUrl = effective;
    return 0;
}

// Only opens the connection and sends no HTTP request, so any program listening there counts, not
// just a model server. For https the TLS handshake has to succeed as well.
bool AddressAccepts(const std::wstring& url, long timeoutMs) {
    Easy h = NewEasy();
    if (!h)
        return false;
    SetCommonOptions(h.get(), cf::WideToUtf8(url));
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    return curl_easy_perform(h.get()) == CURLE_OK;
}

// Deletes a model through the model server. Only status 200 gives 0, so a refusal comes back as
// its HTTP status.
int DeleteModelRequest(const std::string& body, long timeoutSeconds, IDownloadProgress* progress) {
    const std::wstring url = settings::ModelServer() + L"/api/delete";
    if (Refused(url))
        return kCurlUnsupportedProtocol;
    Easy h = NewTransfer(url, Route::ModelServer);
    if (!h)
        return kCurlFailedInit;
    // Changes only the method's name; the body set next is still sent with it.
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers)
        return kCurlFailedInit;
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 5L);
    std::string ignored;
    // The reply is collected only to keep libcurl from printing it, its default without a write
    // function, and is then dropped. One above 64 KiB ends the transfer with a write error.
    CappedText sink{&ignored, 64 * 1024, false};
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, WriteCapped);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    ProgressBinding binding{progress, 0};
    if (progress)
        BindProgress(h.get(), &binding);
    return PerformExpecting200(h.get());
}

// Reads the setting at each call, so a wait that polls this follows a server that has moved to
// another port.
bool ModelServerAccepts(long timeoutMs) {
    return AddressAccepts(settings::ModelServer(), timeoutMs);
}

} // namespace net
