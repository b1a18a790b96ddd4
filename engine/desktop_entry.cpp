/*
 * Builds, reads, writes and removes desktop entry files. FormatDesktopEntry turns the fields into
 * the file text, refusing what would break its line structure, and WriteDesktopEntry puts that
 * text on disk. The text ends with a mark that RemoveOwnDesktopEntry looks for before it deletes
 * anything, so writer and remover must agree on it.
 */
#include "engine/desktop_entry.h"

#include "engine/install_layout.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/utf.h"

namespace {

// Changing this text would leave entries written earlier unrecognised, and they would no longer be
// removed.
constexpr char kOwnMark[] = "X-Pelorin-Deployed=true";

// A value runs to the end of its line, so a break inside one would start a new line that reads as
// another key. A NUL is refused too.
bool HasLineBreak(const std::wstring& text) {
    return text.find_first_of(L"\r\n") != std::wstring::npos ||
           text.find(L'\0') != std::wstring::npos;
}

// The escapes every string value of the format takes.
std::wstring EscapeValue(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'\\':
            out += L"\\\\";
            break;
        case L'\t':
            out += L"\\t";
            break;
        default:
            out += c;
        }
    }
    // Readers drop spaces after the "=", so a leading space survives only as "\s": " a" becomes
    // "\sa". Spaces further in need no escape.
    if (!out.empty() && out.front() == L' ')
        out.replace(0, 1, L"\\s");
    return out;
}

bool IsFieldCode(const std::wstring& argument) {
    return argument.size() == 2 && argument[0] == L'%' &&
           std::wstring(L"fFuUick").find(argument[1]) != std::wstring::npos;
}

} // namespace

// Percent signs are doubled first, then quoting is decided on the result. The argument a $b comes
// out as "a \$b" with its quotes; EscapeValue later doubles that backslash, and the file holds "a
// \\$b". Both layers are needed, because a reader undoes the value escapes before it splits the
// arguments.
std::wstring QuoteExecArgument(const std::wstring& argument) {
    if (IsFieldCode(argument))
        return argument;
    std::wstring doubled;
    for (wchar_t c : argument) {
        doubled += c;
        if (c == L'%')
            doubled += L'%';
    }
    // An empty argument is not plain: it needs the quotes to exist at all.
    const bool plain =
        !doubled.empty() && doubled.find_first_of(L" \t\"'\\><~|&;$*?#()`=") == std::wstring::npos;
    if (plain)
        return doubled;
    std::wstring quoted = L"\"";
    for (wchar_t c : doubled) {
        if (c == L'"' || c == L'`' || c == L'$' || c == L'\\')
            quoted += L'\\';
        quoted += c;
    }
    return quoted + L"\"";
}

std::optional<std::string> FormatDesktopEntry(const DesktopEntry& entry) {
    // The exec arguments are checked in their own loop below.
    for (const std::wstring* field :
         {&entry.name, &entry.comment, &entry.icon, &entry.categories, &entry.startupWmClass}) {
        if (HasLineBreak(*field))
            return std::nullopt;
    }
    if (entry.exec.empty() || entry.name.empty())
        return std::nullopt;
    std::wstring exec;
    for (const std::wstring& argument : entry.exec) {
        if (HasLineBreak(argument) || argument.empty())
            return std::nullopt;
        // The separating space is put between quoted arguments, so a space inside an argument
        // cannot split it.
        exec += (exec.empty() ? L"" : L" ") + QuoteExecArgument(argument);
    }
    std::wstring text = L"[Desktop Entry]\nType=Application\n";
    text += L"Name=" + EscapeValue(entry.name) + L"\n";
    if (!entry.comment.empty())
        text += L"Comment=" + EscapeValue(entry.comment) + L"\n";
    text += L"Exec=" + EscapeValue(exec) + L"\n";
    if (!entry.icon.empty())
        text += L"Icon=" + EscapeValue(entry.icon) + L"\n";
    text += L"Terminal=false\n";
    if (!entry.categories.empty())
        text += L"Categories=" + EscapeValue(entry.categories) + L"\n";
    if (!entry.startupWmClass.empty())
        text += L"StartupWMClass=" + EscapeValue(entry.startupWmClass) + L"\n";
    if (entry.noDisplay)
        text += L"NoDisplay=true\n";
    if (entry.autostart)
        text += L"X-GNOME-Autostart-enabled=true\n";
    // The mark goes last and on its own line; every line before it ends with its own newline.
    return cf::WideToUtf8(text) + kOwnMark + "\n";
}

// Walks the text line by line and returns the first match inside the entry group. Escapes are not
// undone, so a written "\\" comes back as two backslashes. A missing key and an empty value both
// give an empty text.
std::wstring ReadDesktopEntryValue(const std::string& text, const std::string& key) {
    bool inEntry = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // For a last line without a newline this steps past the end of the text, which ends the
        // loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // The next group header ends the search, so a key of the same name in a later group,
            // such as an action's Name, is not taken.
            if (inEntry)
                break;
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        // The whole name is compared, so "Name[de]" does not answer for "Name".
        if (name != key)
            continue;
        std::string value = line.substr(equals + 1);
        const auto first = value.find_first_not_of(' ');
        return cf::Utf8ToWide(first == std::string::npos ? std::string() : value.substr(first));
    }
    return {};
}

std::wstring ChatClientMenuEntryPath() {
    const std::wstring dir = platform::ApplicationsDir();
    return dir.empty() ? std::wstring() : dir + L"pelorin-chatbox.desktop";
}

std::wstring ModelServerAutostartPath() {
    const std::wstring dir = platform::AutostartDir();
    return dir.empty() ? std::wstring() : dir + L"pelorin-model-server.desktop";
}

bool WriteDesktopEntry(const std::wstring& path, const DesktopEntry& entry) {
    if (path.empty())
        return false;
    const std::optional<std::string> text = FormatDesktopEntry(entry);
    if (!text)
        return false;
    // The folder must exist before the file is written into it; a path without a separator has no
    // folder to create.
    const auto slash = path.find_last_of(platform::kPathSeparator);
    if (slash != std::wstring::npos && !CreateFolderTree(path.substr(0, slash)))
        return false;
    return platform::WriteFileAtomic(path, *text);
}

bool RemoveOwnDesktopEntry(const std::wstring& path) {
    // Nothing to remove counts as success, so removal can be repeated.
    if (path.empty() || !platform::PathExists(path))
        return true;
    const std::optional<std::string> text = platform::ReadWholeFile(path, 1 << 20);
    if (!text || text->find(kOwnMark) == std::string::npos)
        return false; // not ours: left alone
    return platform::RemoveFile(path);
}
