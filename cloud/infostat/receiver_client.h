#pragma once
// Posts one batch of events to the receiver: HTTPS only, the peer verified against the CA bundle
// shipped beside the program (else the system's store), bounded in time.

#include <string>
#include <string_view>

namespace infostat {

inline constexpr long kConnectTimeoutSeconds = 3;
inline constexpr long kTransferTimeoutSeconds = 5;

struct PostOutcome {
    bool accepted = false;    // the receiver answered 2xx
    bool unreachable = false; // no answer at all (refused, timed out, TLS failure)
    long status = 0;          // HTTP status when there was an answer
};

// Whether the address may receive events: an https:// URL with a host.
bool IsHttpsUrl(std::string_view url);

// POSTs the JSON body. `caBundle` is PEM text (CA certificates), or empty for the system's store.
PostOutcome PostJson(const std::string& url, const std::string& body, const std::string& caBundle,
                     bool debug);

} // namespace infostat
