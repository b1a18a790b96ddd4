// Feeds arbitrary texts to the command-line parser and checks what every parse must satisfy.

#include "app/cmd_line_parser.h"
#include "support/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Either raw 16-bit code units, or one byte per character from the parser's own alphabet so that
// keys, values and quotes come up often.
std::wstring MakeText(const std::uint8_t* data, std::size_t size, bool grammar) {
    static const wchar_t kAlphabet[] = {L'/', L'-', L':', L' ',  L'"',  L'a',      L'B',  L'o',
                                        L'p', L'0', L'7', L'\t', L'\\', L'\u4E2D', L'\0', L'+'};
    std::wstring text;
    if (grammar) {
        for (std::size_t i = 0; i < size; ++i) {
            text.push_back(kAlphabet[data[i] % (sizeof(kAlphabet) / sizeof(kAlphabet[0]))]);
        }
    } else {
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool grammar = (data[0] & 1) != 0;
    const bool caseSensitive = (data[0] & 2) != 0;
    const std::wstring text = MakeText(data + 1, size - 1, grammar);
    const std::wstring visible = text.substr(0, text.find(L'\0'));

    CCmdLineParser parser(caseSensitive);
    const bool any = parser.Parse(text);
    Check(any == !parser.Options().empty());
    Check(parser.CommandLine() == visible);

    for (const auto& [key, value] : parser.Options()) {
        Check(!key.empty());
        Check(key.find_first_of(L" :") == std::wstring::npos);
        Check(key.find(L'\0') == std::wstring::npos && value.find(L'\0') == std::wstring::npos);
        if (!caseSensitive) {
            for (wchar_t c : key) {
                Check(c < L'A' || c > L'Z');
            }
        }
        Check(value.size() <= visible.size());
        std::wstring found;
        Check(parser.GetVal(key, found) && found == value);
        (void)cf::WToI(value);
    }

    // Parsing is deterministic and a second parse replaces the first.
    CCmdLineParser again(caseSensitive);
    again.Parse(visible);
    Check(again.Options() == parser.Options());
    Check(parser.Parse(L"/open:2") && parser.Options().size() == 1);
    return 0;
}
