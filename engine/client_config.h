#pragma once
// Configuration of the two outside programs without touching their code: the model server finds
// its model store through the OLLAMA_MODELS variable, and the chat client's settings file is kept
// pointing at the local model server. LaunchChatClient starts both for the user.
//
// The chat client keeps its conversations in the same settings file, so the file is edited in
// place: only the keys that name the model server and the model change, every other byte stays,
// and a copy of the earlier file is kept beside it first. A file that is missing or empty gets the
// template; one the chat client itself could not read is never touched.

#include <optional>
#include <string>
#include <string_view>

inline constexpr wchar_t kModelStoreVariable[] = L"OLLAMA_MODELS";
inline constexpr wchar_t kChatboxTemplateName[] = L"chatbox_config.json";

// Creates the model store folder when missing and points OLLAMA_MODELS at it, for this process
// (and so every program it starts) and for the user's sessions. Failures are silent.
void ApplyModelStoreSetting();

// The chat client's settings file: application data + its settings folder + "/config.json";
// empty when the application data folder is unknown.
std::wstring ChatboxConfigPath();

// The folder name of the installed chat client's settings: the community build's when that is
// the one installed, else the chatbox_settings_dir setting.
std::wstring ChatboxSettingsFolderName();

// True when the settings file exists, can be read, is not empty, parses, and names the local
// model server in the form current chat clients read: settings.providers.ollama.apiHost the model
// server address, settings.defaultChatModel naming provider "ollama" and a model. (The older keys
// settings.aiProvider, ollamaHost and ollamaModel are written beside them for older clients, but
// current ones drop them when they start, so they are not asked for.)
bool IsChatboxConfigValid();

// Makes the settings file valid when it is not (mending it, or writing the template when it is
// missing or empty), closing a running chat client first so that it reads the file at its next
// start. Does nothing when the file is valid, the template is missing, or the file is left as it
// is (it cannot be read as JSON, for one; the log says why).
void EnsureChatboxConfig();

// The same for when our model server has started somewhere: the settings follow its address,
// but only while the chat client does not run; a running one is left alone (it is mended at its
// next start through the start-using button). The log says which way it went.
void UpdateChatboxConfig();

// Reads the settings file again after the chat client started: true when it still names the
// model server and the model; the log says which way it went.
bool RecheckChatboxSettings();

// Whether the chat client runs; asks it to end (and ends what is left after a few seconds).
bool IsChatClientRunning();
void CloseChatClient();

// Applies both settings, starts the model server (its tray program, or our own server for the
// unpacked form) unless it runs, and starts the chat client. True when the chat client process
// was created.
bool LaunchChatClient();

// The pure parts, on file contents (JSON as the chat client writes it) and the model server
// address:
// whether the text passes the test above, in its order;
bool ChatboxSettingsPointAt(std::string_view json, std::string_view host);
// the existing text with the keys of both forms set in place (the host from `host`, the model
// from the template's settings.ollamaModel, listed among the provider's models), every other byte
// kept, when the existing text is a JSON object and the template one with an object "settings"
// and a model; nothing otherwise.
std::optional<std::string> MendChatboxSettings(std::string_view existing, std::string_view templ,
                                               std::string_view host);
