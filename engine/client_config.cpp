#include "engine/client_config.h"

#include <chrono>
#include <thread>

#include "runtime/log.h"
#include "engine/install_layout.h"
#include "engine/model_server_runner.h"
#include "engine/process_control.h"
#include "engine/settings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "support/json_text.h"
#include "support/utf.h"

namespace {

namespace json = cf::json_text;

constexpr char kProviderOllama[] = "ollama";
// Current clients read the provider's address and the model chosen for new chats; older ones
// read the three keys of settings beside them, which current clients drop when they start.
constexpr char kSettings[] = "settings";
constexpr char kAiProvider[] = "aiProvider";
constexpr char kOllamaHost[] = "ollamaHost";
constexpr char kOllamaModel[] = "ollamaModel";
constexpr char kProviders[] = "providers";
constexpr char kApiHost[] = "apiHost";
constexpr char kModels[] = "models";
constexpr char kModelId[] = "modelId";
constexpr char kDefaultChatModel[] = "defaultChatModel";
constexpr char kProvider[] = "provider";
constexpr char kModel[] = "model";
constexpr char kReasoningModelPrefix[] = "deepseek-r1";
constexpr wchar_t kCommunityEditionId[] = L"xyz.chatboxapp.ce";
constexpr int kChatClientEndWaitMs = 5000;
// ".bak" and ".bak.1" to ".bak.4".
constexpr int kKeptCopies = 5;

void Log(const std::wstring& text) {
    if (KLog::IsEnabled())
        KLogLine() << L"chat client settings: " << text;
}

std::string ModelServerHost() {
    return cf::WideToUtf8(settings::ModelServer());
}

std::wstring ParentFolder(const std::wstring& path) {
    const auto cut = path.find_last_of(platform::kPathSeparator);
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

bool IsObjectText(std::string_view text) {
    return json::IsValid(text) && json::IsObject(text, json::Root(text));
}

// The model the template names: the older key, else the current one.
std::string TemplateModel(std::string_view templ) {
    std::string model = json::FindString(templ, {kSettings, kOllamaModel}).value_or("");
    if (model.empty())
        model = json::FindString(templ, {kSettings, kDefaultChatModel, kModel}).value_or("");
    return model;
}

// Sets a string member, unless it holds that text already (its bytes then stay as they are).
bool SetString(std::string& text, json::Path path, std::string_view value) {
    if (json::FindString(text, path) == value)
        return true;
    std::optional<std::string> edited = json::Set(text, path, json::Quote(value));
    if (!edited)
        return false;
    text = std::move(*edited);
    return true;
}

// The provider's model list names the model, as the client lists a model it offers.
bool ListModel(std::string& text, const std::string& model) {
    std::string entry =
        "{\"" + std::string(kModelId) + "\":" + json::Quote(model) + ",\"type\":\"chat\"";
    if (model.rfind(kReasoningModelPrefix, 0) == 0)
        entry += ",\"capabilities\":[\"reasoning\"]";
    entry += "}";
    const std::optional<json::Span> models =
        json::Find(text, {kSettings, kProviders, kProviderOllama, kModels});
    if (!models || !json::IsArray(text, *models)) {
        std::optional<std::string> edited =
            json::Set(text, {kSettings, kProviders, kProviderOllama, kModels}, "[" + entry + "]");
        if (!edited)
            return false;
        text = std::move(*edited);
        return true;
    }
    for (const json::Span element : json::Elements(text, *models)) {
        const std::string_view item(text.data() + element.begin, element.end - element.begin);
        if (json::FindString(item, {kModelId}) == model)
            return true;
    }
    text = json::Append(text, *models, entry);
    return true;
}

// What is to be written to the settings file: the bytes and the file they go to (the target of
// a link in the settings file's place, so the link stays).
struct PlannedWrite {
    std::wstring target;
    std::string bytes;
    bool replaces = false; // a file with content is there, and a copy of it is kept first
};

// Plans the write that makes the settings file name `host`: a readable file is mended in place,
// a missing or empty one gets the template. Nothing when the file is to be left as it is; the log
// says why. A file the chat client itself could not read is never moved or replaced: it may hold
// conversations, and the client copes with it on its own.
std::optional<PlannedWrite> PlanChatboxConfig(const std::wstring& path, const std::string& templ,
                                              const std::string& host) {
    PlannedWrite plan;
    const std::optional<std::wstring> target = platform::FollowLinks(path);
    if (!target) {
        Log(path + L" is a link that leads nowhere it can be followed; it is left as it is");
        return std::nullopt;
    }
    plan.target = *target;
    std::optional<std::string> existing;
    if (platform::PathExists(plan.target)) {
        if (!FileExists(plan.target)) {
            Log(L"a folder stands at " + path + L"; it is left as it is");
            return std::nullopt;
        }
        existing = platform::ReadWholeFile(plan.target);
        if (!existing) {
            Log(path + L" cannot be read; it is left as it is");
            return std::nullopt;
        }
    }
    if (existing && !existing->empty()) {
        std::size_t errorAt = 0;
        if (!json::IsValid(*existing, &errorAt)) {
            Log(path + L" is not JSON that the chat client can read (at byte " +
                std::to_wstring(errorAt) + L"); nothing is written and the chat client keeps " +
                L"its own settings");
            return std::nullopt;
        }
        std::optional<std::string> mended = MendChatboxSettings(*existing, templ, host);
        if (!mended) {
            Log(IsObjectText(*existing)
                    ? L"the template names no model; " + path + L" is left as it is"
                    : path + L" holds no settings object; it is left as it is");
            return std::nullopt;
        }
        if (*mended == *existing)
            return std::nullopt;
        plan.bytes = std::move(*mended);
        plan.replaces = true;
        return plan;
    }
    // Nothing to lose: the template, naming this program's model server.
    plan.bytes = templ;
    if (!ChatboxSettingsPointAt(plan.bytes, host)) {
        std::optional<std::string> adjusted = MendChatboxSettings(templ, templ, host);
        if (!adjusted) {
            Log(L"the template is not a settings file that names a model; nothing is written");
            return std::nullopt;
        }
        plan.bytes = std::move(*adjusted);
    }
    return plan;
}

std::wstring KeptCopyName(const std::wstring& path, int number) {
    return path + L".bak" + (number == 0 ? std::wstring() : L"." + std::to_wstring(number));
}

// Copies the settings file beside itself under the first free name of ".bak", ".bak.1" ...
// ".bak.4"; none is ever written over. When all are taken the oldest numbered copy gives way
// (the others move down one number), so ".bak", the first copy ever kept, stays. The name of the
// copy, or nothing when it could not be made.
std::optional<std::wstring> KeepCopy(const std::wstring& path) {
    for (int number = 0; number < kKeptCopies; ++number) {
        const std::wstring name = KeptCopyName(path, number);
        if (!platform::PathExists(name))
            return platform::CopyReplace(path, name) ? std::optional(name) : std::nullopt;
    }
    if (!platform::RemoveFile(KeptCopyName(path, 1)))
        return std::nullopt;
    for (int number = 2; number < kKeptCopies; ++number) {
        if (!platform::MoveReplace(KeptCopyName(path, number), KeptCopyName(path, number - 1)))
            return std::nullopt;
    }
    const std::wstring last = KeptCopyName(path, kKeptCopies - 1);
    return platform::CopyReplace(path, last) ? std::optional(last) : std::nullopt;
}

void CarryOut(const std::wstring& path, const PlannedWrite& plan, const std::string& host) {
    std::wstring copy;
    if (plan.replaces) {
        const std::optional<std::wstring> kept = KeepCopy(path);
        if (!kept) {
            Log(L"no copy of " + path + L" could be kept beside it; it is left as it is");
            return;
        }
        copy = L" (the earlier file is kept as " + *kept + L")";
    } else {
        CreateFolderTree(ParentFolder(plan.target));
    }
    if (!platform::WriteFileAtomic(plan.target, plan.bytes)) {
        Log(L"could not write " + plan.target);
        return;
    }
    Log(path + L" now names the model server at " + cf::Utf8ToWide(host) + copy);
}

// The settings file, the template's text and the address, when the file does not name it yet
// and a template is there.
struct Pending {
    std::wstring path;
    std::string templ;
    std::string host;
};

std::optional<Pending> PendingChange() {
    if (IsChatboxConfigValid())
        return std::nullopt;
    Pending pending{ChatboxConfigPath(), {}, ModelServerHost()};
    const std::wstring templPath = GetProgramDataPath(kChatboxTemplateName);
    if (pending.path.empty() || !FileExists(templPath))
        return std::nullopt;
    std::optional<std::string> templ = platform::ReadWholeFile(templPath);
    if (!templ) {
        Log(L"the template " + templPath + L" cannot be read; nothing is written");
        return std::nullopt;
    }
    pending.templ = std::move(*templ);
    return pending;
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

bool ChatboxSettingsPointAt(std::string_view text, std::string_view host) {
    if (!IsObjectText(text))
        return false;
    const std::optional<json::Span> settings = json::Find(text, {kSettings});
    if (!settings || !json::IsObject(text, *settings))
        return false;
    if (json::FindString(text, {kSettings, kProviders, kProviderOllama, kApiHost}) != host)
        return false;
    if (json::FindString(text, {kSettings, kDefaultChatModel, kProvider}) != kProviderOllama)
        return false;
    return !json::FindString(text, {kSettings, kDefaultChatModel, kModel}).value_or("").empty();
}

std::optional<std::string> MendChatboxSettings(std::string_view existing, std::string_view templ,
                                               std::string_view host) {
    if (!IsObjectText(existing) || !json::IsValid(templ))
        return std::nullopt;
    const std::optional<json::Span> from = json::Find(templ, {kSettings});
    if (!from || !json::IsObject(templ, *from))
        return std::nullopt;
    const std::string model = TemplateModel(templ);
    if (model.empty())
        return std::nullopt;
    std::string text(existing);
    const bool set = SetString(text, {kSettings, kAiProvider}, kProviderOllama) &&
                     SetString(text, {kSettings, kOllamaHost}, host) &&
                     SetString(text, {kSettings, kOllamaModel}, model) &&
                     SetString(text, {kSettings, kProviders, kProviderOllama, kApiHost}, host) &&
                     ListModel(text, model) &&
                     SetString(text, {kSettings, kDefaultChatModel, kProvider}, kProviderOllama) &&
                     SetString(text, {kSettings, kDefaultChatModel, kModel}, model);
    if (!set)
        return std::nullopt;
    return text;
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
    const std::optional<Pending> pending = PendingChange();
    if (!pending)
        return;
    std::optional<PlannedWrite> plan =
        PlanChatboxConfig(pending->path, pending->templ, pending->host);
    if (!plan)
        return; // nothing will change: a running chat client is left alone
    // The chat client is closed before the write: it rewrites the file when it saves, so a
    // client still running could undo the change or lose a message saved between our write and
    // its end. What it saved on its way out is read again.
    CloseChatClient();
    plan = PlanChatboxConfig(pending->path, pending->templ, pending->host);
    if (!plan)
        return;
    CarryOut(pending->path, *plan, pending->host);
}

void UpdateChatboxConfig() {
    const std::optional<Pending> pending = PendingChange();
    if (!pending)
        return;
    const std::optional<PlannedWrite> plan =
        PlanChatboxConfig(pending->path, pending->templ, pending->host);
    if (!plan)
        return;
    if (IsChatClientRunning()) {
        Log(L"the chat client runs, so " + pending->path + L" is left to it; it is brought to " +
            L"name the model server at " + cf::Utf8ToWide(pending->host) +
            L" at its next start through “开始使用”");
        return;
    }
    CarryOut(pending->path, *plan, pending->host);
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
