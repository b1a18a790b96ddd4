#include "engine/client_config.h"

#include <exception>
#include <memory>

#include <json/json.h>

#include "engine/install_layout.h"
#include "engine/process_control.h"
#include "engine/settings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/utf.h"

namespace {

constexpr char kSettings[] = "settings";
constexpr char kAiProvider[] = "aiProvider";
constexpr char kOllamaHost[] = "ollamaHost";
constexpr char kOllamaModel[] = "ollamaModel";
constexpr char kProviderOllama[] = "ollama";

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

std::wstring ChatboxConfigPath() {
    const std::wstring appData = GetAppDataDir();
    if (appData.empty())
        return {};
    return appData + settings::ChatboxSettingsDir() + platform::kPathSeparator + L"config.json";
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
    return model.isString() && !model.asString().empty();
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
    KillChatClient();
    const std::wstring path = ChatboxConfigPath();
    if (!path.empty())
        WriteChatboxConfig(path, templPath);
}

bool LaunchChatClient() {
    ApplyModelStoreSetting();
    EnsureChatboxConfig();
    const std::wstring tray = GetOllamaAppExePath();
    if (!IsProcessRunning(tray))
        RunProcess(tray, L"", kRunNoWait, true);
    return RunProcess(GetChatboxExePath(), L"", kRunNoWait, true);
}
