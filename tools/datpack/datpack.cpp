// datpack [--header tmp|cf] INPUT OUTPUT
//
// Packs a plain text file into the program's .dat container: a four-byte header naming the mask
// (cf: the little-endian value 0x8090EECF, the default; tmp: the bytes ".tmp"), then the text
// XOR-ed with that mask, whole little-endian words first and the mask's low byte for the last
// 1 to 3 bytes. The output is written to a temporary file beside it and renamed into place.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace {

constexpr std::uint32_t kMaskPrimary = PELORIN_MASK_PRIMARY;     // header 0x8090EECF
constexpr std::uint32_t kMaskSecondary = PELORIN_MASK_SECONDARY; // header ".tmp"

int Usage() {
    std::fprintf(stderr, "usage: datpack [--header tmp|cf] INPUT OUTPUT\n");
    return 2;
}

std::string Scramble(const std::string& text, std::uint32_t mask) {
    std::string body = text;
    const size_t whole = body.size() / 4 * 4;
    for (size_t i = 0; i < whole; ++i)
        body[i] = static_cast<char>(static_cast<unsigned char>(body[i]) ^ (mask >> (8 * (i % 4))));
    for (size_t i = whole; i < body.size(); ++i)
        body[i] = static_cast<char>(static_cast<unsigned char>(body[i]) ^ (mask & 0xFFu));
    return body;
}

// A path for a message, as UTF-8 whatever the system's code page.
std::string Shown(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// True when an argument, narrow or wide, is the ASCII word `expected`.
template <class Char> bool Is(const Char* given, const char* expected) {
    for (; *expected != '\0'; ++given, ++expected) {
        if (*given != static_cast<Char>(*expected))
            return false;
    }
    return *given == Char{};
}

} // namespace

#ifdef _WIN32
// Wide arguments: the narrow ones are in the ANSI code page, which cannot spell every path.
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    std::string header = "cf";
    int arg = 1;
    if (arg < argc && Is(argv[arg], "--header")) {
        if (arg + 1 >= argc)
            return Usage();
        if (Is(argv[arg + 1], "tmp"))
            header = "tmp";
        else if (!Is(argv[arg + 1], "cf"))
            return Usage();
        arg += 2;
    }
    if (argc - arg != 2)
        return Usage();
    const std::filesystem::path input = argv[arg];
    const std::filesystem::path output = argv[arg + 1];

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "datpack: cannot read %s\n", Shown(input).c_str());
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "datpack: cannot read %s\n", Shown(input).c_str());
        return 1;
    }
    if (text.empty()) {
        // The reader refuses an empty body, so such a container would be useless.
        std::fprintf(stderr, "datpack: %s is empty\n", Shown(input).c_str());
        return 1;
    }

    std::string container;
    std::uint32_t mask = 0;
    if (header == "cf") {
        container = std::string("\xCF\xEE\x90\x80", 4);
        mask = kMaskPrimary;
    } else {
        container = ".tmp";
        mask = kMaskSecondary;
    }
    container += Scramble(text, mask);

    std::filesystem::path temp = output;
    temp += ".datpack-tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(container.data(), static_cast<std::streamsize>(container.size()));
        out.flush();
        if (!out) {
            std::fprintf(stderr, "datpack: cannot write %s\n", Shown(temp).c_str());
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, output, ec);
    if (ec) {
        std::fprintf(stderr, "datpack: cannot write %s: %s\n", Shown(output).c_str(),
                     ec.message().c_str());
        std::filesystem::remove(temp, ec);
        return 1;
    }
    return 0;
}
