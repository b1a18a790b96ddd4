#include "engine/client_config.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include <json/json.h>

#include "runtime/log.h"
#include "engine/install_layout.h"
#include "engine/model_server_runner.h"
#include "engine/process_control.h"
#include "engine/settings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "support/utf.h"

namespace {

constexpr char kSettings[] = "settings";
constexpr char kAiProvider[] = "aiProvider";
constexpr char kOllamaHost[] = "ollamaHost";
constexpr char kOllamaModel[] = "ollamaModel";
constexpr char kProviderOllama[] = "ollama";
// The form current chat clients read (settings data version 15).
constexpr char kProviders[] = "providers";
constexpr char kApiHost[] = "apiHost";
constexpr char kModels[] = "models";
constexpr char kModelId[] = "modelId";
constexpr char kDefaultChatModel[] = "defaultChatModel";
constexpr char kProvider[] = "provider";
constexpr char kModel[] = "model";
constexpr char kConfigVersion[] = "configVersion";
constexpr wchar_t kCommunityEditionId[] = L"xyz.chatboxapp.ce";
constexpr int kChatClientEndWaitMs = 5000;

std::optional<Json::Value> ParseJson(std::string_view bytes) {
    if (bytes.empty())
        return std::nullopt;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        // Deep nesting is reported by an exception; it counts as a parse failure.
        if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return root;
}

std::optional<std::string> WriteJson(const Json::Value& root) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true; // conversations stay readable text
    try {
        return Json::writeString(builder, root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool IsStringEqual(const Json::Value& value, std::string_view expected) {
    return value.isString() && value.asString() == expected;
}

std::string ModelServerHost() {
    return cf::WideToUtf8(settings::ModelServer());
}

std::wstring BackupPath(const std::wstring& path) {
    return path + L".bak";
}

std::wstring ParentFolder(const std::wstring& path) {
    const auto cut = path.find_last_of(platform::kPathSeparator);
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// Where a broken settings file is kept: beside it as ".bak", unless a ".bak" is already there.
// That one may be the user's last good file, so it never gives way to a broken one.
std::wstring BrokenCopyPath(const std::wstring& path) {
    const std::wstring backup = BackupPath(path);
    return platform::PathExists(backup) ? path + L".broken" : backup;
}

// Writes the settings file from the template: a readable settings object is mended, a file that
// does not parse (or is missing) is replaced. A file that exists but cannot be read is left alone:
// a passing read error must not cost the user their conversations. A readable object that cannot
// be mended (no usable template, no backup) is left as it is too.
void WriteChatboxConfig(const std::wstring& path, const std::wstring& templPath) {
    const std::string host = ModelServerHost();
    const std::optional<std::string> templ = platform::ReadWholeFile(templPath);
    const bool exists = platform::PathExists(path);
    std::optional<std::string> existing;
    if (exists) {
        if (!FileExists(path))
            return; // a folder or the like in its place: not ours to remove
        existing = platform::ReadWholeFile(path);
        if (!existing)
            return;
        std::optional<Json::Value> parsed = ParseJson(*existing);
        if (parsed && parsed->isObject()) {
            // The user's file (with their conversations) stays; only the tested keys change.
            std::optional<std::string> mended =
                templ ? MendChatboxSettings(*existing, *templ, host) : std::nullopt;
            if (!mended)
                return; // nothing usable to take the keys from: leave the file alone
            if (!platform::CopyReplace(path, BackupPath(path)))
                return; // never change it without a copy to go back to
            platform::WriteFileAtomic(path, *mended);
            return;
        }
        // Broken: the template replaces it whole, and the broken file is kept aside.
        RenameFileSilent(path, BrokenCopyPath(path));
    }

    CreateFolderTree(ParentFolder(path));
    // The template names the default model server; when the program is set to another one, the
    // copy names that one instead.
    if (templ && !ChatboxSettingsPointAt(*templ, host)) {
        if (std::optional<std::string> adjusted = MendChatboxSettings(*templ, *templ, host)) {
            platform::WriteFileAtomic(path, *adjusted);
            return;
        }
    }
    CopyFileSilent(templPath, path);
}

} // namespace

void ApplyModelStoreSetting() {
    const std::wstring folder = GetOllamaModelsDir();
    if (!FolderExists(folder))
        CreateFolderTree(folder);
    platform::SetProcessVariable(kModelStoreVariable, folder);
    platform::SetUserVariable(kModelStoreVariable, folder);
}

std::wstring ChatboxSettingsFolderName() {
    // The community build keeps its settings under its own name; its unpacked image says which
    // build is installed.
    if (FileExists(GetChatboxAppDir() + platform::kPathSeparator + kCommunityEditionId +
                   L".desktop"))
        return kCommunityEditionId;
    return settings::ChatboxSettingsDir();
}

std::wstring ChatboxConfigPath() {
    const std::wstring appData = GetAppDataDir();
    if (appData.empty())
        return {};
    return appData + ChatboxSettingsFolderName() + platform::kPathSeparator + L"config.json";
}

bool IsChatClientRunning() {
    if (FolderExists(GetChatboxAppDir()))
        return !platform::FindProcessesUnder(GetChatboxDir()).empty();
    return IsProcessRunning(GetChatboxExePath());
}

void CloseChatClient() {
    if (!FolderExists(GetChatboxAppDir())) {
        KillChatClient();
        return;
    }
    // Asked first, so it saves what it holds; what is left after the wait is ended.
    for (platform::ProcessId pid : platform::FindProcessesUnder(GetChatboxDir()))
        platform::AskToEnd(pid);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kChatClientEndWaitMs);
    while (!platform::FindProcessesUnder(GetChatboxDir()).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (platform::ProcessId pid : platform::FindProcessesUnder(GetChatboxDir()))
        platform::KillProcessTree(pid);
}

bool ChatboxSettingsPointAt(std::string_view json, std::string_view host) {
    const std::optional<Json::Value> root = ParseJson(json);
    if (!root || !root->isObject())
        return false;
    const Json::Value& settings = (*root)[kSettings];
    if (settings.isNull() || !settings.isObject())
        return false;
    if (!IsStringEqual(settings[kAiProvider], kProviderOllama))
        return false;
    if (!IsStringEqual(settings[kOllamaHost], host))
        return false;
    const Json::Value& model = settings[kOllamaModel];
    if (!model.isString() || model.asString().empty())
        return false;
    // The current form: the provider's address and the default model.
    const Json::Value& providers = settings[kProviders];
    if (!providers.isObject() || !providers[kProviderOllama].isObject() ||
        !IsStringEqual(providers[kProviderOllama][kApiHost], host))
        return false;
    const Json::Value& chosen = settings[kDefaultChatModel];
    return chosen.isObject() && IsStringEqual(chosen[kProvider], kProviderOllama) &&
           chosen[kModel].isString() && !chosen[kModel].asString().empty();
}

std::optional<std::string> MendChatboxSettings(std::string_view existing, std::string_view templ,
                                               std::string_view host) {
    std::optional<Json::Value> root = ParseJson(existing);
    const std::optional<Json::Value> source = ParseJson(templ);
    if (!root || !root->isObject() || !source || !source->isObject())
        return std::nullopt;
    const Json::Value& from = (*source)[kSettings];
    if (!from.isObject())
        return std::nullopt;

    Json::Value& settings = (*root)[kSettings];
    if (!settings.isObject())
        settings = Json::Value(Json::objectValue);
    for (const char* key : {kAiProvider, kOllamaModel}) {
        if (from.isMember(key))
            settings[key] = from[key];
    }
    settings[kOllamaHost] = std::string(host);

    // The current form beside it: the provider's address, the model among its models, and the
    // model chosen for new chats. Other providers and the provider's other models stay.
    const std::string model =
        settings[kOllamaModel].isString() ? settings[kOllamaModel].asString() : std::string();
    Json::Value& providers = settings[kProviders];
    if (!providers.isObject())
        providers = Json::Value(Json::objectValue);
    Json::Value& ollama = providers[kProviderOllama];
    if (!ollama.isObject())
        ollama = Json::Value(Json::objectValue);
    ollama[kApiHost] = std::string(host);
    Json::Value& models = ollama[kModels];
    if (!models.isArray())
        models = Json::Value(Json::arrayValue);
    bool listed = false;
    for (const Json::Value& entry : models)
        listed = listed || (entry.isObject() && IsStringEqual(entry[kModelId], model));
    if (!listed && !model.empty()) {
        Json::Value entry(Json::objectValue);
        entry[kModelId] = model;
        models.append(entry);
    }
    Json::Value chosen(Json::objectValue);
    chosen[kProvider] = kProviderOllama;
    chosen[kModel] = model;
    settings[kDefaultChatModel] = chosen;
    // A file that names its data version keeps it; a new one says it is in the current form, so
    // the client does not take it for an old one to migrate.
    if (!root->isMember(kConfigVersion) && source->isMember(kConfigVersion))
        (*root)[kConfigVersion] = (*source)[kConfigVersion];
    return WriteJson(*root);
}

bool IsChatboxConfigValid() {
    const std::wstring path = ChatboxConfigPath();
    if (path.empty() || !FileExists(path))
        return false;
    const std::optional<std::string> bytes = platform::ReadWholeFile(path);
    if (!bytes || bytes->empty())
        return false;
    return ChatboxSettingsPointAt(*bytes, ModelServerHost());
}

void EnsureChatboxConfig() {
    if (IsChatboxConfigValid())
        return;
    const std::wstring templPath = GetProgramDataPath(kChatboxTemplateName);
    if (!FileExists(templPath))
        return;
    // The chat client is closed first, whether or not the write works: it rewrites the file
    // when it saves, so a client still running could undo the mend or lose a message saved
    // between our write and its end. It reads the file anew at its next start.
    CloseChatClient();
    const std::wstring path = ChatboxConfigPath();
    if (!path.empty())
        WriteChatboxConfig(path, templPath);
}

bool RecheckChatboxSettings() {
    const bool kept = IsChatboxConfigValid();
    if (KLog::IsEnabled())
        KLogLine() << L"chat client settings after its start: "
                   << (kept ? L"our model server and model are still there"
                            : L"the chat client changed them; they are mended at the next start");
    return kept;
}

bool LaunchChatClient() {
    ApplyModelStoreSetting();
    if (IsOllamaUnpacked()) {
        // Ours is started before the settings are checked: a move to another port shows there.
        if (!IsOwnModelServerRunning())
            StartOwnModelServer(0, nullptr);
    } else {
        const std::wstring tray = GetOllamaAppExePath();
        if (!IsProcessRunning(tray))
            RunProcess(tray, L"", kRunNoWait, true);
    }
    EnsureChatboxConfig();
    return RunProcess(GetChatboxExePath(), L"", kRunNoWait, true);
}
