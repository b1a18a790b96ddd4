// Files the engine reads from disk or the network: the model catalogue and the chat client's
// settings. Whatever the bytes, parsing must not crash, and a mended settings file must pass the
// very test that decides whether it gets mended.

#include "engine/client_config.h"
#include "engine/model_catalogue.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kTemplate =
    R"({"settings":{"aiProvider":"ollama","ollamaHost":"http://127.0.0.1:11434",)"
    R"("ollamaModel":"deepseek-r1:1.5b","providers":{"ollama":{"apiHost":)"
    R"("http://127.0.0.1:11434"}}}})";
constexpr std::string_view kHost = "http://127.0.0.1:11434";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ParseModelCatalogue(text);
    (void)ChatboxSettingsPointAt(text, kHost);
    if (auto mended = MendChatboxSettings(text, kTemplate, kHost)) {
        if (!ChatboxSettingsPointAt(*mended, kHost) ||
            MendChatboxSettings(*mended, kTemplate, kHost) != mended)
            std::abort();
    }
    return 0;
}
