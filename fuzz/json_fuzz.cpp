// Reads arbitrary text as a JSON document; whatever reads must write back into text that reads
// again to the very same document, compact and pretty-printed alike.
#include "support/bk_json.h"
#include "support/utf.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void CheckRoundTrip(const cf::BkJson::Document& doc) {
    const std::wstring compact = doc.ToText();
    for (bool pretty : {false, true}) {
        const std::wstring written = doc.ToText(pretty, 0, 2);
        cf::BkJson::Document again;
        if (!again.Parse(written))
            std::abort();
        if (again.ToText() != compact || again.ToText(pretty, 0, 2) != written)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks how the rest becomes wide text: decoded UTF-8 (as the program reads
    // files), or raw 16-bit units (surrogates and all, as text from elsewhere may hold).
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    std::wstring text;
    if (mode & 1) {
        for (std::size_t i = 0; i + 1 < size; i += 2)
            text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    } else {
        text = cf::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    }

    cf::BkJson::Document doc;
    if (!doc.Parse(text)) {
        const cf::BkJson::Error& error = doc.GetError();
        if (error.code == 0 || error.line < 1 || error.column < 1 || !doc.IsEmpty())
            std::abort();
        return 0;
    }
    if (doc.GetError().code != 0)
        std::abort();
    CheckRoundTrip(doc);

    // Handle operations on what was read must keep the document writable and readable.
    if (mode & 2) {
        cf::BkJson::Handle h = doc.Member(L"k");
        h.Element(static_cast<int>(mode >> 4)).SetString(L"v\u00e9\"/");
        CheckRoundTrip(doc);
    }
    return 0;
}
