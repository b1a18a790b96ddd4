#include "cloud/infostat/receiver_client.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace infostat {
namespace {

struct EasyCloser {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The receiver's answer is not needed; it is read and dropped, within a small limit.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

} // namespace

bool IsHttpsUrl(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size())
        return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i])
            return false;
    }
    const char host = url[kScheme.size()];
    return host != '/' && host != '?' && host != '#';
}

PostOutcome PostJson(const std::string& url, const std::string& body, const std::string& caBundle,
                     bool debug) {
    PostOutcome outcome;
    if (!IsHttpsUrl(url)) {
        outcome.unreachable = true;
        return outcome;
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyCloser> h(curl_easy_init());
    if (!h) {
        outcome.unreachable = true;
        return outcome;
    }
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    if (raw && debug)
        raw = curl_slist_append(raw, "X-Infostat-Debug: 1");
    std::unique_ptr<curl_slist, ListCloser> headers(raw);

    CURL* e = h.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Events never leave the machine unencrypted or to an unverified peer, and never follow a
    // redirect somewhere else.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caBundle.empty()) {
        // As bytes: libcurl would open a file by a narrow path, which on Windows misses a folder
        // whose name the ANSI code page cannot spell.
        curl_blob blob{const_cast<char*>(caBundle.data()), caBundle.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, DiscardBody);

    const CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
        outcome.unreachable = true;
        return outcome;
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.accepted = outcome.status >= 200 && outcome.status < 300;
    return outcome;
}

} // namespace infostat
