#pragma once
// Configuration of the two outside programs without touching their code: the model server finds
// its model store through the OLLAMA_MODELS variable, and the chat client's settings file is kept
// pointing at the local model server. LaunchChatClient starts both for the user.
//
// The chat client keeps its conversations in the same settings file, so a readable file is
// mended in place (only the keys that name the model server change, after a .bak copy); the
// template replaces the file whole only when it is missing or does not parse.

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
// model server in both forms: the older one (settings.aiProvider "ollama", settings.ollamaHost
// the model server address, settings.ollamaModel a non-empty string) and the one current clients
// read (settings.providers.ollama.apiHost the address, settings.defaultChatModel naming provider
// "ollama" and a model).
bool IsChatboxConfigValid();

// Makes the settings file valid when it is not (mending it, or copying the template when it is
// missing or broken), then closes a running chat client so it reads the file at its next start.
// Does nothing when the file is valid or the template is missing.
void EnsureChatboxConfig();

// Reads the settings file again after the chat client started: true when it still names the
// model server and the model in both forms; the log says which way it went.
bool RecheckChatboxSettings();

// Whether the chat client runs; asks it to end (and ends what is left after a few seconds).
bool IsChatClientRunning();
void CloseChatClient();

// Applies both settings, starts the model server (its tray program, or our own server for the
// unpacked form) unless it runs, and starts the chat client. True when the chat client process
// was created.
bool LaunchChatClient();

// The pure parts, on file contents (UTF-8 JSON) and the model server address:
// whether the text passes the test above, in its order;
bool ChatboxSettingsPointAt(std::string_view json, std::string_view host);
// the existing text with the tested keys of both forms set from the template (the host from
// `host`, the model from the template's settings.ollamaModel), keeping every other key and an
// existing configVersion (a text without one takes the template's), when the existing text
// parses as a JSON object and the template as an object with an object "settings"; nothing
// otherwise.
std::optional<std::string> MendChatboxSettings(std::string_view existing, std::string_view templ,
                                               std::string_view host);
