// Feeds arbitrary text to the registry store's file parser. Besides not crashing, whatever it
// accepts must format to a file that parses back to the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/reg_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::reg;
    const std::wstring_view root = RootName(platform::RegRoot::CurrentUser);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto document = Parse(text, root);
    if (!document) {
        return 0;
    }
    for (const Key& key : document->keys) {
        if (!IsValidKeyPath(key.path)) {
            std::abort();
        }
        for (const Entry& entry : key.values) {
            if (!IsValidValueName(entry.name) || entry.data.size() > kMaxValueDataBytes) {
                std::abort();
            }
            DecodeValue(entry);
        }
    }
    std::string formatted = Format(*document, root);
    auto again = Parse(formatted, root);
    if (!again || Format(*again, root) != formatted) {
        std::abort();
    }
    return 0;
}
