// Writing a command line for argv so that a Windows program reads back exactly the arguments we
// meant, whichever of the usual readers it uses (CommandLineToArgvW, the old or the universal C
// runtime, or SplitCommandLine here). Only forms all of them agree on are written: a quote inside
// an argument is always escaped with a backslash, never doubled.

#include "platform/process.h"

namespace platform {

namespace {

bool NeedsQuotes(const std::wstring& argument) {
    return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

} // namespace

std::wstring QuoteArgument(const std::wstring& argument) {
    if (!NeedsQuotes(argument)) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') {
            // n backslashes before a quote become 2n + 1: n literal ones and an escaped quote.
            quoted.append(2 * slashes + 1, L'\\');
        } else {
            quoted.append(slashes, L'\\');
        }
        slashes = 0;
        quoted += c;
    }
    // Backslashes before the closing quote are doubled so that it still closes.
    quoted.append(2 * slashes, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& argv) {
    if (argv.empty() || argv[0].find(L'"') != std::wstring::npos) {
        return L"";
    }
    // The program name is read with quotes that only group, so its backslashes stay as they are.
    std::wstring line = L"\"" + argv[0] + L"\"";
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        line += QuoteArgument(argv[i]);
    }
    return line;
}

} // namespace platform
