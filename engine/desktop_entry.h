#pragma once
// The desktop entries the deployment writes for the user: the chat client's menu entry (what a
// Windows installer's shortcut is there) and the autostart entry that brings the model server up
// at log-in. Each file carries our mark, and only marked files of our names are ever removed.

#include <optional>
#include <string>
#include <vector>

// The fields a desktop entry needs here. Texts are plain (unescaped); Exec is an argument list.
struct DesktopEntry {
    std::wstring name;
    std::wstring comment;
    std::vector<std::wstring> exec; // the program and its arguments; "%U" and the like as given
    std::wstring icon;
    std::wstring categories;     // "Utility;" as the entry writes it
    std::wstring startupWmClass; // empty: none
    bool noDisplay = false;
    bool autostart = false; // adds the autostart keys
};

// The file text, or nothing when a field cannot be written safely (a line break in a path).
std::optional<std::string> FormatDesktopEntry(const DesktopEntry& entry);

// One Exec argument as the desktop entry format wants it (quoted when needed, "%" doubled unless
// it is a field code given as the whole argument), before the file's own escaping.
std::wstring QuoteExecArgument(const std::wstring& argument);

// The first [Desktop Entry] group's plain value of `key` (no locale form), as written.
std::wstring ReadDesktopEntryValue(const std::string& text, const std::string& key);

// The entry files; their names are ours alone.
std::wstring ChatClientMenuEntryPath();
std::wstring ModelServerAutostartPath();

// Writes the file atomically (creating its folder). True when written.
bool WriteDesktopEntry(const std::wstring& path, const DesktopEntry& entry);
// Removes the file when it is one of ours (it carries our mark). True when it is gone.
bool RemoveOwnDesktopEntry(const std::wstring& path);
