// The model server's streamed reply, cut into chunks at places the input chooses: the reader must
// never crash, never hold more than one bounded line, and report only figures it was sent.

#include "engine/model_download.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class Listener : public ModelDownloadProgressEx {
public:
    int OnModelProgress(const wchar_t*, double, double) override { return 0; }
    int OnModelRetry(int) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks the chunk length, the rest is the reply.
    const std::size_t chunk = 1 + data[0] % 64;
    Listener listener;
    DownloadResponseCallback reader(&listener, L"deepseek-r1:1.5b");
    for (std::size_t at = 1; at < size; at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        reader.OnData(reinterpret_cast<const char*>(data + at), static_cast<int>(n));
        if (reader.PendingBytes() > DownloadResponseCallback::kMaxLineBytes)
            std::abort();
    }
    return 0;
}
