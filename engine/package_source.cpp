/*
 * Turns configuration text into a PackageSource and answers the questions that follow from it:
 * what to call the download, which digest a checksum list gives it, and what sort of program file
 * arrived. ReadPackageSource lays the configured values over the caller's defaults, with
 * ParsePackageKind deciding the kind. The functions share no state, and only InspectProgramFile
 * reads from the disk.
 */
#include "engine/package_source.h"

#include "platform/files.h"
#include "support/utf.h"

#include <charconv>
#include <cwctype>

namespace {

std::wstring Lower(std::wstring_view text) {
    std::wstring lower(text);
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    return lower;
}

std::wstring Trimmed(std::wstring text) {
    const auto first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return {};
    const auto last = text.find_last_not_of(L" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool IsHexDigest(std::wstring_view text) {
    // A SHA-256 digest is 32 bytes, written as two digits each.
    if (text.size() != 64)
        return false;
    for (wchar_t c : text) {
        if (!std::iswxdigit(c))
            return false;
    }
    return true;
}

} // namespace

std::wstring PackageSource::FileName(const std::wstring& fallback) const {
    std::wstring path = url;
    // The query and fragment go first, because a slash inside them would otherwise be taken for
    // the last one of the path. A path ending in "/dir/app.tgz?x=a/b" thus gives "app.tgz".
    const auto query = path.find_first_of(L"?#");
    if (query != std::wstring::npos)
        path.resize(query);
    const auto scheme = path.find(L"://");
    if (scheme == std::wstring::npos)
        return fallback;
    const auto slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos || slash < scheme + 3)
        return fallback;
    const std::wstring name = path.substr(slash + 1);
    if (name.empty() || name == L"." || name == L".." || name.size() > 128)
        return fallback;
    // Only these ASCII characters pass, so a percent-encoded name such as "a%20b" yields the
    // fallback.
    for (wchar_t c : name) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                           (c >= L'0' && c <= L'9') || c == L'.' || c == L'-' || c == L'_' ||
                           c == L'+';
        if (!plain)
            return fallback;
    }
    return name;
}

// Case and surrounding blanks do not matter. An unknown text gives no value, which differs from
// PackageKind::None, the understood answer "none".
std::optional<PackageKind> ParsePackageKind(std::wstring_view text) {
    const std::wstring kind = Lower(Trimmed(std::wstring(text)));
    if (kind.empty() || kind == L"setup")
        return PackageKind::Setup;
    if (kind == L"archive")
        return PackageKind::Archive;
    if (kind == L"appimage")
        return PackageKind::AppImage;
    if (kind == L"none")
        return PackageKind::None;
    return std::nullopt;
}

const wchar_t* PackageKindName(PackageKind kind) {
    switch (kind) {
    case PackageKind::Setup:
        return L"setup";
    case PackageKind::Archive:
        return L"archive";
    case PackageKind::AppImage:
        return L"appimage";
    case PackageKind::None:
        return L"none";
    }
    return L"";
}

PackageSource ReadPackageSource(const PackageConfig& config, std::wstring_view section,
                                PackageSource defaults, const std::wstring& machine) {
    // The machine's own value when there is one, else the plain key; empty when neither.
    auto read = [&](const std::wstring& key) {
        if (!machine.empty()) {
            // A machine value that is blank after trimming counts as absent, so it cannot clear
            // the plain key. For machine "x86_64" and key "pkg_url" the first lookup is
            // "pkg_url.x86_64".
            std::wstring own = Trimmed(config.GetString(section, key + L"." + machine));
            if (!own.empty())
                return own;
        }
        return Trimmed(config.GetString(section, key));
    };
    PackageSource source = std::move(defaults);
    if (const std::wstring kind = read(L"kind"); !kind.empty()) {
        if (const std::optional<PackageKind> parsed = ParsePackageKind(kind)) {
            source.kind = *parsed;
        } else {
            // An unknown kind must not fall back to the default kind, which would handle the
            // package the wrong way; the text is kept for the report.
            source.kind = PackageKind::None;
            source.unknownKind = kind;
        }
    }
    if (std::wstring url = read(L"pkg_url"); !url.empty())
        source.url = std::move(url);
    if (std::wstring arguments = read(L"install_cmd"); !arguments.empty())
        source.installArguments = std::move(arguments);
    // The digests follow the configuration of this run: none announced, none checked.
    source.sha256 = read(L"pkg_sha256");
    source.sha256List = read(L"pkg_sha256_list");
    // Cleared first, so a size from the defaults never stands beside a download it was not given
    // for.
    source.size = 0;
    if (const std::string size = cf::WideToUtf8(read(L"pkg_size")); !size.empty()) {
        std::uint64_t bytes = 0;
        const auto parsed = std::from_chars(size.data(), size.data() + size.size(), bytes);
        // The whole text must be a number: "123" is taken, while "123 MB", "-5" or a value beyond
        // 64 bits leaves the size unknown.
        if (parsed.ec == std::errc() && parsed.ptr == size.data() + size.size())
            source.size = bytes;
    }
    return source;
}

std::optional<std::wstring> FindListedDigest(std::string_view list, std::wstring_view fileName) {
    if (fileName.empty())
        return std::nullopt;
    const std::string wanted = cf::WideToUtf8(std::wstring(fileName));
    while (!list.empty()) {
        const auto feed = list.find('\n');
        std::string_view line = list.substr(0, feed);
        // A last line without a line feed consumes the rest of the list, which ends the loop.
        list.remove_prefix(feed == std::string_view::npos ? list.size() : feed + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // "HEX  NAME" as sha256sum writes it; "HEX *NAME" marks binary mode.
        const auto gap = line.find(' ');
        // Blank lines and lines without a space name no file and are passed over.
        if (gap == std::string_view::npos)
            continue;
        const std::string_view digest = line.substr(0, gap);
        std::string_view name = line.substr(gap + 1);
        // Removes just one character, the second space or the binary mark. For "HEX  ./app.tgz"
        // the name goes from " ./app.tgz" to "./app.tgz", and then to "app.tgz".
        if (!name.empty() && (name.front() == ' ' || name.front() == '*'))
            name.remove_prefix(1);
        if (name.substr(0, 2) == "./")
            name.remove_prefix(2);
        // The comparison is exact, case included, and `fileName` must come without a leading "./".
        if (name != wanted)
            continue;
        const std::wstring hex = Lower(cf::Utf8ToWide(std::string(digest)));
        // The first line naming the file decides: a malformed digest there ends the search, and
        // later lines for the same name are not tried.
        if (!IsHexDigest(hex))
            return std::nullopt;
        return hex;
    }
    return std::nullopt;
}

ProgramFormat InspectProgramFile(const std::wstring& path) {
    std::optional<std::string> head = platform::ReadFilePrefix(path, 4);
    if (!head)
        return ProgramFormat::Unreadable;
    const std::string& bytes = *head;
    // The sizes are checked before the bytes, as a file can be shorter than the four requested;
    // such a file ends up as Other unless it starts with "MZ".
    if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z')
        return ProgramFormat::WindowsExecutable;
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // the "E" of "ELF" is one.
    if (bytes.size() >= 4 && bytes.compare(0, 4,
                                           "\x7f"
                                           "ELF") == 0)
        return ProgramFormat::Elf;
    return ProgramFormat::Other;
}
