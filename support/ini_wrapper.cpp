/*
 * Holds INI text as a two-level map and carries it between memory and disk. Load passes the bytes
 * from ReadCapped through the wide conversion to Parse, which stores each pair with SetString;
 * Save goes the other way through ToText and swaps in a finished temporary file. Names are lowered
 * at the map's edge, so lookups must lower theirs too, as GetString and HasKey do. ReadProfileInt
 * works without the map: it scans raw text and stops at the first match, whereas SetString lets
 * the last duplicate win.
 */
#include "support/ini_wrapper.h"

#include "support/text.h"

#include "support/fs_path.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

namespace cf::ini {
namespace fs = std::filesystem;

namespace {

// The array has a fourth byte, the terminator, so Save writes exactly 3 bytes of it.
constexpr char kBom[] = "\xEF\xBB\xBF";

bool IsWhite(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// The result is a view into the caller's text and lasts only as long as that text does.
std::wstring_view TrimIf(std::wstring_view s, bool (*strip)(wchar_t), bool front, bool back) {
    while (front && !s.empty() && strip(s.front()))
        s.remove_prefix(1);
    while (back && !s.empty() && strip(s.back()))
        s.remove_suffix(1);
    return s;
}

bool IsSpace(wchar_t c) {
    return c == L' ';
}

// Reads at most `limit` bytes of a regular file; nothing when it is larger, unreadable or shrinks
// while being read.
std::optional<std::string> ReadCapped(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory. An
    // empty file passes and gives an empty string, which is different from nothing.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > limit)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A short read means the file shrank after its size was taken; half a document is never
    // returned.
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        return std::nullopt;
    // A file that grew past the limit meanwhile is refused as well.
    if (in.peek() != std::char_traits<char>::eof())
        return std::nullopt;
    return bytes;
}

// A name beside `target` that no other save (of this or another process) uses at the same time.
fs::path TempPathFor(const fs::path& target) {
    // The counter separates saves within this process; the random number and the clock stamp keep
    // other processes apart.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The suffix is added to the full target name, so the temporary file lands in the same folder
    // and the later rename stays within one directory.
    fs::path temp = target;
    temp += ".saving-" + std::to_string(random()) + "-" + std::to_string(stamp) + "-" +
            std::to_string(counter++);
    return temp;
}

} // namespace

bool KIniWrapper::Load(const std::wstring& path, bool create) {
    const fs::path file = ToFsPath(path);
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing counts as existing
    // and goes on to the reading branch.
    if (create && !fs::exists(fs::symlink_status(file, ec))) {
        if (file.has_parent_path()) {
            // The return value is also false when the folders already exist, so only the error
            // code tells a failure.
            fs::create_directories(file.parent_path(), ec);
            if (ec)
                return false;
        }
        // "x": create a new file only, never open one that appeared meanwhile.
#ifdef _WIN32
        std::FILE* created = _wfopen(file.c_str(), L"wbx");
#else
        std::FILE* created = std::fopen(file.c_str(), "wbxe");
#endif
        if (!created)
            return false;
        return std::fclose(created) == 0;
    }

    Clear();
    const std::optional<std::string> bytes = ReadCapped(file, kMaxFileSize);
    if (!bytes)
        return false;
    std::wstring text = Utf8ToWide(*bytes);
    // Parse splits at line feeds only. CR LF becomes two line feeds, and the empty line between
    // them is skipped; a lone CR also ends a line.
    for (wchar_t& c : text) {
        if (c == L'\r')
            c = L'\n';
    }
    // The result is dropped on purpose of the contract: true means the file was read, and pairs
    // stored before a bad line stay.
    Parse(text);
    return true;
}

// Adds to the sections already held; only the current section is reset. Load calls Clear first to
// start from nothing.
bool KIniWrapper::Parse(std::wstring_view text) {
    current_.clear();
    const size_t start = text.find(L'[');
    if (start == std::wstring_view::npos)
        return false;
    // Whatever stands before the first bracket is dropped, including a byte-order mark.
    text.remove_prefix(start);

    while (!text.empty()) {
        const size_t end = text.find(L'\n');
        std::wstring_view line = text.substr(0, end);
        text.remove_prefix(end == std::wstring_view::npos ? text.size() : end + 1);

        line = TrimIf(line, IsWhite, true, true);
        line = TrimIf(line, IsSpace, true, true);
        if (line.empty())
            continue;

        if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
            // Spaces inside the brackets do not count: "[ Main ]" gives "Main", which SetString
            // later stores as "main".
            const std::wstring_view name =
                TrimIf(line.substr(1, line.size() - 2), IsSpace, true, true);
            if (name.empty())
                return false;
            current_ = std::wstring(name);
            continue;
        }

        // The first "=" splits the line, so "a = b=c" gives key "a" and value "b=c". The outer
        // ends are already trimmed; only the sides facing the "=" are left to do.
        const size_t equals = line.find(L'=');
        if (equals == std::wstring_view::npos)
            return false;
        const std::wstring_view key = TrimIf(line.substr(0, equals), IsSpace, false, true);
        const std::wstring_view value = TrimIf(line.substr(equals + 1), IsSpace, true, false);
        if (key.empty())
            return false;
        SetString(current_, key, value);
    }
    return true;
}

bool KIniWrapper::Save(const std::wstring& path) const {
    const fs::path target = ToFsPath(path);
    const fs::path temp = TempPathFor(target);
    const std::string body = WideToUtf8(ToText());
    bool written = false;
    {
        // The inner block closes the stream before the rename, which needs the file complete and,
        // on Windows, not held open.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(kBom, 3);
            out.write(body.data(), static_cast<std::streamsize>(body.size()));
            // Flushing before the state is tested brings errors of buffered writes to light while
            // the old file is still in place.
            out.flush();
            written = static_cast<bool>(out);
        }
    }
    std::error_code ec;
    if (written) {
        fs::rename(temp, target, ec);
        if (!ec)
            return true;
    }
    // Reached when writing or renaming failed; the target has not been touched and only the
    // temporary file goes.
    fs::remove(temp, ec);
    return false;
}

std::wstring KIniWrapper::ToText() const {
    std::wstring text;
    // A section enters the map only with its first key, so a header without keys does not come
    // back out here.
    for (const auto& [name, keys] : sections_) {
        text += L'[';
        text += name;
        text += L"]\r\n";
        for (const auto& [key, value] : keys) {
            text += key;
            text += L'=';
            text += value;
            text += L"\r\n";
        }
    }
    return text;
}

// An absent key and a stored empty value look the same here; HasKey tells them apart.
std::wstring KIniWrapper::GetString(std::wstring_view section, std::wstring_view key) const {
    const auto s = sections_.find(ToLowerAscii(section));
    if (s == sections_.end())
        return {};
    const auto k = s->second.find(ToLowerAscii(key));
    return k == s->second.end() ? std::wstring() : k->second;
}

void KIniWrapper::SetString(std::wstring_view section, std::wstring_view key,
                            std::wstring_view value) {
    // Creates the section and key when missing and overwrites otherwise.
    sections_[ToLowerAscii(section)][ToLowerAscii(key)] = std::wstring(value);
}

bool KIniWrapper::HasKey(std::wstring_view section, std::wstring_view key) const {
    const auto s = sections_.find(ToLowerAscii(section));
    return s != sections_.end() && s->second.count(ToLowerAscii(key)) != 0;
}

int KIniWrapper::GetTime(std::wstring_view section) const {
    // A key that is present but empty still goes to WToI; the 1 is for absence alone.
    if (!HasKey(section, L"time"))
        return 1;
    return WToI(GetString(section, L"time"));
}

void KIniWrapper::SetTime(std::wstring_view section, int seconds) {
    SetString(section, L"time", std::to_wstring(seconds));
}

void KIniWrapper::Clear() {
    sections_.clear();
    current_.clear();
}

namespace {

std::wstring_view TrimBlanks(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t'))
        text.remove_suffix(1);
    return text;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

} // namespace

int ReadProfileInt(std::wstring_view text, std::wstring_view section, std::wstring_view key,
                   int fallback) {
    bool inSection = false;
    bool sectionSeen = false;
    while (!text.empty()) {
        // CR and LF each end a line, so CR LF yields an extra empty line that is skipped below.
        const std::size_t end = text.find_first_of(L"\r\n");
        std::wstring_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::wstring_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == L';')
            continue;
        if (line.front() == L'[') {
            // Text after the last "]" is ignored: "[a] note" names section "a". A line without any
            // "]" falls through and is treated as a key line.
            const std::size_t close = line.rfind(L']');
            if (close != std::wstring_view::npos) {
                // Only the first section of the name is searched.
                if (sectionSeen)
                    return fallback;
                inSection = SameName(TrimBlanks(line.substr(1, close - 1)), section);
                sectionSeen = inSection;
                continue;
            }
        }
        if (!inSection)
            continue;
        const std::size_t equals = line.find(L'=');
        // Without "=", the whole line is compared as the key and its value is empty, so the search
        // ends there with the fallback.
        if (!SameName(TrimBlanks(line.substr(0, equals)), key))
            continue;
        std::wstring_view value = equals == std::wstring_view::npos
                                      ? std::wstring_view()
                                      : TrimBlanks(line.substr(equals + 1));
        // The length test keeps a lone quotation mark from matching itself. One pair is removed,
        // and blanks inside it stay.
        if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value.empty() ? fallback : WToI(value);
    }
    return fallback;
}

int ReadProfileIntFile(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                       int fallback) {
    const std::optional<std::string> bytes = ReadCapped(ToFsPath(path), KIniWrapper::kMaxFileSize);
    if (!bytes)
        return fallback;
    std::wstring text;
    if (bytes->size() >= 2 && (*bytes)[0] == '\xFF' && (*bytes)[1] == '\xFE') {
        // An odd last byte is left out: 7 bytes are the mark, two units and one byte unused.
        std::u16string units((bytes->size() - 2) / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            // The casts to unsigned char stop bytes of 0x80 and up from being sign-extended into
            // the other half; the low byte comes first.
            units[i] = static_cast<char16_t>(static_cast<unsigned char>((*bytes)[2 + 2 * i]) |
                                             static_cast<unsigned char>((*bytes)[3 + 2 * i]) << 8);
        }
        text = Utf16ToWide(units);
    } else {
        std::string_view utf8 = *bytes;
        // Left in place, the mark could hide a section header on the first line, which must start
        // with "[".
        if (utf8.starts_with("\xEF\xBB\xBF"))
            utf8.remove_prefix(3);
        text = Utf8ToWide(utf8);
    }
    return ReadProfileInt(text, section, key, fallback);
}

} // namespace cf::ini
