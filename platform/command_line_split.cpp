// Command-line splitting with the rules of the Windows C runtime, so that command lines written
// for Windows programs (installer arguments, "quoted program" args) mean the same thing here.

#include "platform/process.h"

namespace platform {

namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

} // namespace

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine) {
    std::vector<std::wstring> args;
    const std::size_t n = commandLine.size();
    std::size_t i = 0;
    while (i < n && IsBlank(commandLine[i])) {
        ++i;
    }
    if (i == n) {
        return args;
    }

    // The program name: quotes only group, backslashes are taken as they are (a folder path may
    // well end in one), and it ends at the first blank outside quotes.
    std::wstring program;
    bool inQuotes = false;
    for (; i < n; ++i) {
        wchar_t c = commandLine[i];
        if (c == L'"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes && IsBlank(c)) {
            break;
        } else {
            program += c;
        }
    }
    args.push_back(std::move(program));

    // The arguments: 2n backslashes before a quote give n backslashes and the quote groups; 2n+1
    // give n backslashes and a literal quote; "" inside quotes is a literal quote and the quoted
    // part goes on; backslashes anywhere else are literal.
    for (;;) {
        while (i < n && IsBlank(commandLine[i])) {
            ++i;
        }
        if (i == n) {
            return args;
        }
        std::wstring arg;
        inQuotes = false;
        while (i < n) {
            std::size_t slashes = 0;
            while (i < n && commandLine[i] == L'\\') {
                ++slashes;
                ++i;
            }
            if (i < n && commandLine[i] == L'"') {
                arg.append(slashes / 2, L'\\');
                if (slashes % 2 == 1) {
                    arg += L'"';
                } else if (inQuotes && i + 1 < n && commandLine[i + 1] == L'"') {
                    arg += L'"';
                    ++i;
                } else {
                    inQuotes = !inQuotes;
                }
                ++i;
                continue;
            }
            arg.append(slashes, L'\\');
            if (i == n || (!inQuotes && IsBlank(commandLine[i]))) {
                break;
            }
            arg += commandLine[i++];
        }
        args.push_back(std::move(arg));
    }
}

} // namespace platform
