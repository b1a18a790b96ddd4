// Reads arbitrary text as an INI document; a document that read without error (and has no keys
// outside a named section) must write out text that reads back to the same document.
#include "support/ini_wrapper.h"
#include "support/utf.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring text =
        cf::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    cf::ini::KIniWrapper ini;
    const bool ok = ini.Parse(text);
    const std::wstring written = ini.ToText();

    // Names are stored in lower case and looked up the same way.
    for (const auto& [section, keys] : ini.GetSections()) {
        for (const auto& [key, value] : keys) {
            if (ini.GetString(section, key) != value)
                std::abort();
        }
    }

    // Keys before the first section line (a first line such as "[a=b") belong to a section with
    // no name, which cannot be written back; everything else must round-trip.
    if (!ok || ini.GetSections().count(L"") != 0)
        return 0;
    cf::ini::KIniWrapper again;
    if (!again.Parse(written) && !written.empty())
        std::abort();
    if (again.ToText() != written)
        std::abort();
    return 0;
}
