#pragma once
// Where the deployment puts things: the install folder (remembered per user in the registry
// store), every path derived from it, the presence tests the deployment's skip rules rest on,
// and the silent file operations the engine uses.
//
// Every path operation reads the saved folder anew; nothing is cached, so a folder saved by the
// deploy window takes effect for the next path anyone asks for.

#include <string>

// The install folder: the one this process was told to use, else the saved value, else
// "~/VoroDeepSeek" when that folder exists, else "~/VoroDSAi". Never empty.
std::wstring GetInstallDir();
// Remembers the folder for this user; an empty path is ignored, failures are silent.
void SaveInstallDir(const std::wstring& folder);
// Makes this process work in `folder` without remembering it (a command run for another folder);
// empty goes back to the saved one.
void UseInstallDir(const std::wstring& folder);

std::wstring GetPackageDir();
std::wstring GetChatboxSetupPath();
std::wstring GetOllamaSetupPath();
std::wstring GetChatboxDir();
std::wstring GetOllamaDir();
// The model server's program: "Ollama/bin/ollama" when it was unpacked from the publisher's
// archive, else the setup program's "Ollama/ollama".
std::wstring GetOllamaExePath();
// The chat client's program: "Chatbox/app/AppRun" when it was placed from an AppImage, else the
// setup program's "Chatbox/chatbox".
std::wstring GetChatboxExePath();
// A downloaded package file of the given name in the package folder.
std::wstring GetPackageFilePath(const std::wstring& name);
// Where an AppImage chat client is kept ("Chatbox/Chatbox.AppImage") and unpacked ("Chatbox/app").
std::wstring GetChatboxAppImagePath();
std::wstring GetChatboxAppDir();
std::wstring GetUnpackedOllamaExePath();
// The model server came from the publisher's archive: the program runs it itself, there is no
// tray program.
bool IsOllamaUnpacked();
std::wstring GetOllamaAppExePath();
std::wstring GetOllamaModelsDir();

bool IsChatboxInstalled();
bool IsOllamaInstalled();
bool IsChatboxSetupDownloaded();
bool IsOllamaSetupDownloaded();

// Folder of the running program file, ending in the path separator.
std::wstring GetProgramDir();
// The user's roaming application-data folder with a trailing separator; empty when unknown.
std::wstring GetAppDataDir();
// A file of the program's shipped "data" folder: beside the program, or under share/pelorin/ of
// an installed program (platform::ShippedFilesDir() + "data/" + name).
std::wstring GetProgramDataPath(const std::wstring& name);
// Where the program keeps its own refreshed copy of a data file: the shipped file itself when the
// program runs from a self-contained folder, else "data/" + name under the user's state folder
// (platform::ProgramStateDir()), as an installed program's shipped files are read-only.
std::wstring GetRefreshedDataPath(const std::wstring& name);
// The product's own data folder under application data ("Pelorin/data/").
std::wstring GetProductDataDir();
// The cache of remote pictures under the user's cache folder ("Pelorin/imagecache/"); empty
// when that folder is unknown. Not created here.
std::wstring GetImageCacheDir();

bool FileExists(const std::wstring& path);
bool FolderExists(const std::wstring& path);
// Creates the folder and every missing parent; true when the folder exists afterwards.
bool CreateFolderTree(const std::wstring& path);

// Silent file operations; true on success. A rename or copy onto an existing file replaces it.
// Paths of 260 characters or more are refused, as the shell's buffers would cut them.
bool DeleteFileSilent(const std::wstring& path);
bool RenameFileSilent(const std::wstring& from, const std::wstring& to);
bool CopyFileSilent(const std::wstring& from, const std::wstring& to);

// Registry location of the saved install folder.
inline constexpr wchar_t kInstallDirKey[] = L"Software\\Pelorin";
inline constexpr wchar_t kInstallDirValue[] = L"key_ds_install_dir";
inline constexpr size_t kMaxShellPath = 260;
