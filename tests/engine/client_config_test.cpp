#include "engine/client_config.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "engine/install_layout.h"
#include "engine/process_control.h"
#include "platform/environment.h"
#include "support/json_text.h"
#include "support/utf.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace json = cf::json_text;

namespace {

constexpr char kDefaultHost[] = "http://127.0.0.1:11434";

// Malformed text marks the test as failed but does not stop it, so callers still get a value,
// possibly null, and go on to their own checks.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

std::string ShippedTemplate() {
    return testpeers::ReadWholeFile(fs::path(PELORIN_SOURCE_DIR) / "data" / "chatbox_config.json")
        .value_or("");
}

// `members` goes in verbatim, without outer braces; the caller is responsible for its commas and
// quotes.
std::string Settings(const std::string& members) {
    return "{\"settings\":{" + members + "}}";
}

// A settings file with conversations, as the chat client keeps it.
const std::string kWithHistory = R"({
  "settings": {"aiProvider": "ollama", "ollamaHost": "http://localhost:11434",
               "ollamaModel": "", "language": "en", "fontSize": 14},
  "chat-sessions": [{"id": "a1", "name": "旅行计划",
                     "messages": [{"role": "user", "content": "你好, \"world\"\n"},
                                  {"role": "assistant", "content": "Hello!", "tokens": 12345678901234}]}],
  "configVersion": 7, "ratio": 0.25
})";

// The token count 12345678901234 does not fit in 32 bits and the ratio is a fraction, so both show
// whether numbers survive the rewrite unchanged.
void ExpectHistoryKept(const Json::Value& root) {
    EXPECT_EQ(root["settings"]["language"].asString(), "en");
    EXPECT_EQ(root["settings"]["fontSize"].asInt(), 14);
    const Json::Value& messages = root["chat-sessions"][0]["messages"];
    // Ends this helper, not the calling test, and keeps the lines below from indexing messages
    // that are not there.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(root["chat-sessions"][0]["name"].asString(), "旅行计划");
    EXPECT_EQ(messages[0]["content"].asString(), "你好, \"world\"\n");
    EXPECT_EQ(messages[1]["tokens"].asInt64(), 12345678901234);
    EXPECT_EQ(root["configVersion"].asInt(), 7);
    EXPECT_DOUBLE_EQ(root["ratio"].asDouble(), 0.25);
}

// As the chat client writes it around its settings: a title cut in the middle of an emoji (an
// unpaired surrogate), a message nested deeper than most readers allow, and its data version.
std::string ClientWritten(const std::string& settings) {
    // `settings` is inserted byte for byte, so a test can find it again and compare everything
    // before and after it. The 3000 nested arrays and the unpaired surrogates would defeat a mend
    // that parsed and rewrote the whole document.
    return std::string(R"({"chat-sessions":[{"name":"trip \ud83d","messages":[{"content":)") +
           R"("x\ud83d\u0041BC","tree":)" + std::string(3000, '[') + std::string(3000, ']') +
           "}]}],\n\t\"settings\": " + settings +
           ",\n\t\"configVersion\": 14,\"t\":\"y\\udc00z\"\n}";
}

TEST(ChatboxSettingsTest, PointAtTheModelServerOnlyWhenEveryRowHolds) {
    struct Case {
        const char* name;
        std::string json;
        bool valid;
    };
    // The form current chat clients read; the older keys beside it are not needed.
    const std::string current = R"("providers":{"ollama":{"apiHost":"http://127.0.0.1:11434"}},)"
                                R"("defaultChatModel":{"provider":"ollama","model":"m"})";
    const std::string older = R"("aiProvider":"ollama","ollamaHost":"http://127.0.0.1:11434",)"
                              R"("ollamaModel":"deepseek-r1:1.5b")";
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = current;
        return Settings(text.replace(text.find(from), from.size(), to));
    };
    // The host is compared as text, so localhost and a trailing slash are refused although they
    // could reach the same server. With two "settings" members the later one counts, here an empty
    // object. The 100000 open brackets check that depth gives false and does not exhaust the
    // stack.
    const Case cases[] = {
        {"current form", Settings(current), true},
        {"both forms", Settings(older + "," + current), true},
        {"as the chat client writes it", ClientWritten("{" + current + "}"), true},
        {"other keys around",
         R"({"x":[1,2],"settings":{"a":null,"b":{},)" + current + R"(},"__version":"1.20.0"})",
         true},
        {"older form only", Settings(older), false},
        {"localhost is another text", with("127.0.0.1", "localhost"), false},
        {"trailing slash", with("11434\"", "11434/\""), false},
        {"another port", with("11434", "1"), false},
        {"host is an object", with(R"("http://127.0.0.1:11434")", "{}"), false},
        {"no ollama provider", with(R"("ollama":{)", R"("openai":{)"), false},
        {"default model of another provider", with(R"("provider":"ollama")", R"("provider":"x")"),
         false},
        {"provider case", with(R"("provider":"ollama")", R"("provider":"Ollama")"), false},
        {"default model empty", with(R"("model":"m")", R"("model":"")"), false},
        {"default model a number", with(R"("model":"m")", R"("model":5)"), false},
        {"no default model", with(R"(,"defaultChatModel":{"provider":"ollama","model":"m"})", ""),
         false},
        {"the last of two settings counts", R"({"settings":{)" + current + R"(},"settings":{}})",
         false},
        {"settings null", R"({"settings":null})", false},
        {"settings a string", R"({"settings":"ollama"})", false},
        {"no settings", R"({"providers":{}})", false},
        {"array root", "[" + Settings(current) + "]", false},
        {"string root", R"("settings")", false},
        {"cut short", Settings(current).substr(0, 40), false},
        {"empty", "", false},
        {"deep and unclosed", std::string(100000, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChatboxSettingsPointAt(c.json, kDefaultHost), c.valid);
    }
}

TEST(ChatboxSettingsTest, ShippedTemplateIsWhatCurrentChatClientsTakeAsTheirOwn) {
    const std::string templ = ShippedTemplate();
    // Ties the template to the validity test: if the two drifted apart, a freshly copied file
    // would count as invalid and be mended at each launch.
    EXPECT_TRUE(ChatboxSettingsPointAt(templ, kDefaultHost));
    const Json::Value root = Parse(templ);
    // No data version: the client takes its first-run path and sets its own.
    EXPECT_FALSE(root.isMember("configVersion"));
    const Json::Value& settings = root["settings"];
    // Without this the client puts the system's language in place of ours.
    EXPECT_EQ(settings["languageInited"], Json::Value(true));
    const std::set<std::string> languages = {"en", "zh-Hans", "zh-Hant", "ja",    "ko",
                                             "ru", "de",      "fr",      "pt-PT", "es",
                                             "ar", "it-IT",   "sv",      "nb-NO"};
    EXPECT_TRUE(languages.count(settings["language"].asString())) << settings["language"];
    // A theme is allowed in the template as long as it is not a string.
    EXPECT_FALSE(settings.isMember("theme") && settings["theme"].isString());
    const Json::Value& models = settings["providers"]["ollama"]["models"];
    ASSERT_EQ(models.size(), 1u);
    // The default model must be one the provider lists, so the two places in the template have to
    // be changed together.
    EXPECT_EQ(models[0]["modelId"], settings["defaultChatModel"]["model"]);
    EXPECT_EQ(models[0]["type"].asString(), "chat");
    EXPECT_EQ(models[0]["capabilities"], Parse(R"(["reasoning"])"));
}

TEST(ChatboxSettingsTest, MendingChangesNoByteButTheKeysItSets) {
    const std::string templ = ShippedTemplate();
    // The input has something to keep and something to change at each level: another provider with
    // its key, a host that must be replaced, and a model list that must grow without losing
    // "qwen".
    const std::string settings =
        R"({"language": "en", "fontSize": 14, "providers": {"openai": {"apiKey": "k"},)"
        R"( "ollama": {"apiHost": "http://localhost:11434", "models": [{"modelId": "qwen"}]}}})";
    const std::string existing = ClientWritten(settings);
    const auto mended = MendChatboxSettings(existing, templ, "http://127.0.0.1:5000");
    ASSERT_TRUE(mended);
    EXPECT_TRUE(ChatboxSettingsPointAt(*mended, "http://127.0.0.1:5000"));

    // Splits the input at the settings object, so that the text on either side can be compared as
    // raw bytes.
    const std::size_t cut = existing.find(settings);
    const std::string before = existing.substr(0, cut);
    const std::string after = existing.substr(cut + settings.size());
    EXPECT_EQ(mended->substr(0, before.size()), before);
    // The subtraction in the next check is unsigned and would wrap around if the result were
    // shorter than `after`.
    ASSERT_GE(mended->size(), after.size());
    EXPECT_EQ(mended->substr(mended->size() - after.size()), after);
    // The two fragments lie on either side of the apiHost value, so together they pin all the
    // existing settings text except the host itself, spaces included.
    for (const char* kept : {R"({"language": "en", "fontSize": 14, "providers": {"openai": )"
                             R"({"apiKey": "k"}, "ollama": {"apiHost": )",
                             R"(, "models": [{"modelId": "qwen"},)"})
        EXPECT_NE(mended->find(kept), std::string::npos) << kept;
    EXPECT_EQ(json::FindString(*mended, {"settings", "defaultChatModel", "model"}),
              "deepseek-r1:1.5b");
    const auto models = json::Find(*mended, {"settings", "providers", "ollama", "models"});
    ASSERT_TRUE(models);
    const std::vector<json::Span> entries = json::Elements(*mended, *models);
    // One entry was there and one is added: the user's "qwen" stays first and the template's model
    // follows it. A span runs from `begin` up to but not including `end`.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(mended->substr(entries[1].begin, entries[1].end - entries[1].begin),
              R"({"modelId":"deepseek-r1:1.5b","type":"chat","capabilities":["reasoning"]})");
    // Mending again changes nothing.
    EXPECT_EQ(MendChatboxSettings(*mended, templ, "http://127.0.0.1:5000"), mended);
    // No data version is added to a file without one.
    const auto bare = MendChatboxSettings(R"({"a":1})", templ, kDefaultHost);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(json::Find(*bare, {"configVersion"}));
}

TEST(ChatboxSettingsTest, MendingNeedsTwoObjects) {
    // Has just the older keys, yet the mended text must pass ChatboxSettingsPointAt, which asks
    // for the providers form. The mend therefore has to set the current keys even when the
    // template lacks them.
    const std::string templ =
        Settings(R"("aiProvider":"ollama","ollamaHost":"h","ollamaModel":"m")");
    struct Case {
        const char* name;
        std::string existing, templ;
        bool mended;
    };
    // A "settings" member of the wrong type is replaced and a missing one is added, as long as the
    // root is an object. If either text cannot be used there is no result at all, so the caller
    // has nothing to write.
    const Case cases[] = {
        {"settings not an object", R"({"settings":"x","keep":1})", templ, true},
        {"no settings", R"({"keep":1})", templ, true},
        {"existing broken", R"({"settings":)", templ, false},
        {"existing an array", R"([1])", templ, false},
        {"template broken", R"({"keep":1})", "{", false},
        {"template without settings", R"({"keep":1})", R"({"a":1})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mended = MendChatboxSettings(c.existing, c.templ, "h");
        // Stops the test on a mismatch, so the block below is entered just for rows that expect a
        // result.
        ASSERT_EQ(mended.has_value(), c.mended);
        if (mended) {
            EXPECT_TRUE(ChatboxSettingsPointAt(*mended, "h"));
            // A key outside "settings" has to come through, also when "settings" itself was
            // replaced.
            EXPECT_EQ(Parse(*mended)["keep"].asInt(), 1);
        }
    }
}

class ClientConfigTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the path is worked out with the redirected user folder
    // and PELORIN_CHATBOX_SETTINGS_DIR in effect.
    void SetUp() override {
        SaveInstallDir(install().wstring());
        configPath_ = cf::WideToUtf8(ChatboxConfigPath());
    }
    // `started_` holds the clients the tests began themselves. LaunchChatClient starts further
    // processes without handing them back, so the sweep over the install folder is needed too.
    void TearDown() override {
        for (platform::Process& process : started_)
            process.Kill();
        testpeers::KillProcessesUnder(install());
    }

    fs::path install() const { return user_.root() / "install dir"; }
    fs::path config() const { return configPath_; }
    fs::path backup() const { return configPath_ + ".bak"; }
    // Dereferences the optional without a check, so it must not be called once a test has removed
    // the template.
    std::string Template() const { return *program_.ReadFile("chatbox_config.json"); }

    void WriteConfig(const std::string& bytes) const {
        fs::create_directories(config().parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the code under test reads them. Old content is truncated.
        std::ofstream(config(), std::ios::binary) << bytes;
    }
    // Without a file this gives an empty optional, which differs from a file with no bytes.
    std::optional<std::string> ReadConfig() const { return testpeers::ReadWholeFile(config()); }

    // Places a stand-in program as the installers would.
    fs::path Place(const std::string& name, const std::string& folder) const {
        const fs::path target = install() / folder / name;
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::path(PELORIN_PEERS_BIN_DIR) / name, target,
                      fs::copy_options::overwrite_existing);
        return target;
    }
    // Runs the copy inside the install folder, because the code under test finds the client to
    // close by its path. The returned path serves to ask later whether it still runs.
    fs::path StartChatClient() {
        const fs::path chatbox = Place("chatbox", "Chatbox");
        auto process = platform::StartProcess({chatbox.wstring()});
        EXPECT_TRUE(process);
        if (process)
            started_.push_back(std::move(*process));
        EXPECT_TRUE(IsProcessRunning(chatbox.wstring()));
        return chatbox;
    }

    // Comes first because install() and the initializer of `chatLog_` both use user_.root(), and
    // members are built in this order.
    testenv::IsolatedUser user_;
    testpeers::ProgramFolder program_;
    testenv::ScopedEnv systemctl_{"PELORIN_SYSTEMCTL", ""};
    testenv::ScopedEnv settingsDir_{"PELORIN_CHATBOX_SETTINGS_DIR", "chat.settings.test"};
    // Cleared so that the default address applies, whatever the machine running the tests has set;
    // a test that wants another address sets its own on top.
    testenv::ScopedEnv modelServer_{"PELORIN_MODEL_SERVER", std::nullopt};
    testenv::ScopedEnv modelStore_{"OLLAMA_MODELS", std::nullopt};
    testenv::ScopedEnv chatConfig_{"PELORIN_FAKE_CHATBOX_CONFIG", std::nullopt};
    testenv::ScopedEnv chatLog_{"PELORIN_FAKE_CHATBOX_LOG", (user_.root() / "chat.log").string()};
    std::string configPath_;
    std::vector<platform::Process> started_;
};

TEST_F(ClientConfigTest, SettingsFileLivesInTheChatClientsFolderUnderAppData) {
    EXPECT_EQ(config(), user_.config() / "chat.settings.test" / "config.json");
}

TEST_F(ClientConfigTest, ValidityIsReadFromTheFile) {
    EXPECT_FALSE(IsChatboxConfigValid()); // missing
    WriteConfig("");
    EXPECT_FALSE(IsChatboxConfigValid());
    WriteConfig(Template());
    EXPECT_TRUE(IsChatboxConfigValid());

    // The host compared is the program's model server setting.
    testenv::ScopedEnv other("PELORIN_MODEL_SERVER", "http://127.0.0.1:45678");
    // The file is the same one that was valid a moment ago; with a new address it no longer names
    // the right server.
    EXPECT_FALSE(IsChatboxConfigValid());
    WriteConfig(Settings(R"("aiProvider":"ollama","ollamaHost":"http://127.0.0.1:45678",)"
                         R"("ollamaModel":"m")"));
    EXPECT_FALSE(IsChatboxConfigValid()); // the form current clients read is missing
    WriteConfig(Settings(R"("aiProvider":"ollama","ollamaHost":"http://127.0.0.1:45678",)"
                         R"("ollamaModel":"m","providers":{"ollama":{"apiHost":)"
                         R"("http://127.0.0.1:45678"}},"defaultChatModel":)"
                         R"({"provider":"ollama","model":"m"})"));
    EXPECT_TRUE(IsChatboxConfigValid());
}

TEST_F(ClientConfigTest, AFileThatFailsTheTestIsMendedKeepingTheConversations) {
    struct Case {
        const char* name;
        std::string from, to;
    };
    // `kWithHistory` already names localhost, so the first row replaces the text with itself. The
    // second row corrects that host and leaves the model empty.
    const Case cases[] = {
        {"localhost host", R"("ollamaHost": "http://localhost:11434")",
         R"("ollamaHost": "http://localhost:11434")"},
        {"empty model", R"("ollamaHost": "http://localhost:11434")",
         R"("ollamaHost": "http://127.0.0.1:11434")"},
        {"other provider", R"("aiProvider": "ollama")", R"("aiProvider": "openai")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string original = kWithHistory;
        original.replace(original.find(c.from), c.from.size(), c.to);
        WriteConfig(original);
        // With a .bak in place the next copy would get a numbered name, and the comparison with
        // `original` below would read the copy of the previous case.
        fs::remove(backup());
        // Confirms that the case really starts from a failing file; otherwise nothing would be
        // mended and the client would stay open.
        ASSERT_FALSE(IsChatboxConfigValid());
        const fs::path chatbox = StartChatClient();

        EnsureChatboxConfig();

        EXPECT_TRUE(IsChatboxConfigValid());
        const Json::Value root = Parse(*ReadConfig());
        ExpectHistoryKept(root);
        // The template's model fills the older key as well, although validity depends on the newer
        // form.
        EXPECT_EQ(root["settings"]["ollamaModel"].asString(),
                  Parse(Template())["settings"]["ollamaModel"].asString());
        EXPECT_EQ(testpeers::ReadWholeFile(backup()), original);
        EXPECT_FALSE(IsProcessRunning(chatbox.wstring())); // closed to read the new settings
    }
}

TEST_F(ClientConfigTest, AMissingFileGetsTheTemplateAndTheChatClientIsClosed) {
    const fs::path chatbox = StartChatClient();
    EnsureChatboxConfig();
    // With the default address there is nothing to adjust, so the bytes must match the template
    // exactly and not just parse to the same values.
    EXPECT_EQ(ReadConfig(), Template()); // copied as it is
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(IsProcessRunning(chatbox.wstring()));
}

TEST_F(ClientConfigTest, AFileTheChatClientCannotReadIsNeverTouched) {
    // Each stays as it is however often the settings are ensured: nothing is moved, copied or
    // written, and the chat client is not closed for nothing.
    const fs::path chatbox = StartChatClient();
    // Covers text cut short, text that is not JSON, a byte order mark before an otherwise valid
    // object, and valid JSON whose root is not an object.
    for (const std::string broken : {R"({"settings": {"aiProvider": "oll)", "{broken",
                                     "\xef\xbb\xbf{}", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(broken);
        WriteConfig(broken);
        for (int run = 0; run < 3; ++run)
            EnsureChatboxConfig();
        EXPECT_EQ(ReadConfig(), broken);
        // Counting the entries rules out a backup, a renamed original or a leftover temporary
        // file, whatever its name would be.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(config().parent_path()), fs::directory_iterator()),
            1);
        EXPECT_TRUE(IsProcessRunning(chatbox.wstring()));
    }
    // An empty file holds nothing to lose: it gets the template.
    WriteConfig("");
    EnsureChatboxConfig();
    EXPECT_EQ(ReadConfig(), Template());
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ClientConfigTest, AFileAsTheChatClientWritesItKeepsEveryConversation) {
    const std::string settings = R"({"language": "en", "fontSize": 14})";
    const std::string original = ClientWritten(settings);
    WriteConfig(original);
    // The first pass mends the file and the other two must find it valid, which is why a second
    // numbered copy would be wrong.
    for (int run = 0; run < 3; ++run)
        EnsureChatboxConfig();
    EXPECT_TRUE(IsChatboxConfigValid());
    const std::string now = ReadConfig().value_or("");
    const std::size_t cut = original.find(settings);
    // The prefix ends one byte early, before the closing brace of the settings object, because new
    // keys are inserted in front of that brace.
    EXPECT_EQ(now.substr(0, cut + settings.size() - 1),
              original.substr(0, cut + settings.size() - 1));
    const std::string after = original.substr(cut + settings.size());
    // Guards the unsigned subtraction in the next check.
    ASSERT_GE(now.size(), after.size());
    EXPECT_EQ(now.substr(now.size() - after.size()), after);
    // One copy of the file as it was, from the one run that changed it.
    EXPECT_EQ(testpeers::ReadWholeFile(backup()), original);
    EXPECT_FALSE(fs::exists(config().string() + ".bak.1"));
}

TEST_F(ClientConfigTest, EveryChangeKeepsACopyAndNoneIsWrittenOver) {
    fs::create_directories(config().parent_path());
    // The plain .bak name is taken from the start, so the copies of the runs below go to .bak.1,
    // .bak.2 and so on.
    std::ofstream(backup(), std::ios::binary) << "the user's own";
    auto copy = [&](int number) {
        return testpeers::ReadWholeFile(config().string() + ".bak." + std::to_string(number));
    };
    std::vector<std::string> originals;
    for (int run = 1; run <= 6; ++run) {
        std::string original = kWithHistory;
        const std::string size = "\"fontSize\": 14";
        // Writes the run number as the font size, so that each original differs and a copy can be
        // traced to its run.
        original.replace(original.find(size), size.size(), "\"fontSize\": " + std::to_string(run));
        originals.push_back(original);
        WriteConfig(original);
        EnsureChatboxConfig();
        ASSERT_TRUE(IsChatboxConfigValid());
        // Four numbered places exist, so runs 1 to 4 fill them in order. From run 5 on the copies
        // move, which the loop after this one checks.
        if (run <= 4) {
            EXPECT_EQ(copy(run), original);
        }
    }
    // All taken: the oldest numbered copies gave way, the first one kept stays.
    EXPECT_EQ(testpeers::ReadWholeFile(backup()), "the user's own");
    // Run 5 drops the copy of run 1 and run 6 that of run 2, which leaves runs 3 to 6 in places 1
    // to 4. `originals` counts from zero: place 1 holds originals[2], the text of run 3.
    for (int number = 1; number <= 4; ++number)
        EXPECT_EQ(copy(number), originals[number + 1]) << number;
    EXPECT_FALSE(copy(5));
}

TEST_F(ClientConfigTest, ALinkedSettingsFileStaysALinkAndItsTargetIsWritten) {
    const fs::path dotfiles = user_.root() / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(config().parent_path());
    const fs::path target = dotfiles / "chatbox.json";
    // Tries an absolute and a relative link. The relative one is resolved from the folder of the
    // settings file, not from the working directory.
    for (const fs::path& link : {target, fs::relative(target, config().parent_path())}) {
        SCOPED_TRACE(link.string());
        // Removes the link itself and not its target; in the second pass this clears the way for
        // create_symlink, which fails if the name exists.
        fs::remove(config());
        fs::remove(backup());
        std::ofstream(dotfiles / "chatbox.json", std::ios::binary) << kWithHistory;
        fs::create_symlink(link, config());

        EnsureChatboxConfig();
        // Writing a new file and renaming it over the settings path would replace the link and
        // leave the user's real file behind with the old content.
        ASSERT_TRUE(fs::is_symlink(config()));
        EXPECT_EQ(fs::read_symlink(config()), link);
        EXPECT_TRUE(IsChatboxConfigValid());
        ExpectHistoryKept(Parse(*testpeers::ReadWholeFile(dotfiles / "chatbox.json")));
        // The copy has to be a file of its own. A copied link would point at the mended target and
        // preserve nothing.
        EXPECT_FALSE(fs::is_symlink(backup()));
        EXPECT_EQ(testpeers::ReadWholeFile(backup()), kWithHistory);
    }
    // A link to nothing yet: the template lands where it points.
    fs::remove(config());
    fs::remove(dotfiles / "chatbox.json");
    // The target was deleted just before, so the link dangles: a plain existence check follows it
    // and reports a missing file.
    fs::create_symlink(dotfiles / "chatbox.json", config());
    EnsureChatboxConfig();
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(testpeers::ReadWholeFile(dotfiles / "chatbox.json"), Template());
}

TEST_F(ClientConfigTest, AnUpdateLeavesARunningChatClientAlone) {
    // This content fails the validity test, so the update does have something to mend and holds
    // back because the client is running, not for lack of work.
    WriteConfig(kWithHistory);
    const fs::path chatbox = StartChatClient();
    UpdateChatboxConfig();
    EXPECT_EQ(ReadConfig(), kWithHistory);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(IsProcessRunning(chatbox.wstring()));

    started_.back().Kill();
    // The process may stay visible for a moment after the kill, and an update made in that time
    // would again leave the file alone.
    ASSERT_TRUE(testenv::WaitUntil([&] { return !IsProcessRunning(chatbox.wstring()); }));
    UpdateChatboxConfig();
    EXPECT_TRUE(IsChatboxConfigValid());
    ExpectHistoryKept(Parse(*ReadConfig()));
    EXPECT_EQ(testpeers::ReadWholeFile(backup()), kWithHistory);
}

TEST_F(ClientConfigTest, AFileThatCannotBeReadIsLeftAlone) {
    // A socket in the file's place exists but cannot be opened for reading: a read error, not a
    // broken file.
    fs::create_directories(config().parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. Strictly less leaves room for the terminating zero that the
    // memcpy below copies along.
    ASSERT_LT(configPath_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, configPath_.c_str(), configPath_.size() + 1);
    // Binding creates the socket file at the settings path. It stays there after the descriptor is
    // closed, so no listener is needed while the settings are ensured.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);

    EnsureChatboxConfig();
    // Neither the template nor a mend may replace it: failing to read a file says nothing about
    // whether its content could be lost.
    EXPECT_TRUE(fs::is_socket(config()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(config().string() + ".broken"));
}

TEST_F(ClientConfigTest, TheChatClientIsClosedBeforeTheFileIsMended) {
    // This stand-in writes back the settings it started with every millisecond, as a client
    // saving its state would; a mend written while it still ran would not last.
    WriteConfig(kWithHistory); // names the model server as localhost: to be mended
    // Set before the client starts, since a child process gets its environment at its start.
    testenv::ScopedEnv saving("PELORIN_FAKE_CHATBOX_MODE", "save");
    const fs::path chatbox = StartChatClient();
    ASSERT_EQ(testpeers::LoggedLines(user_.root() / "chat.log", 1), 1);

    EnsureChatboxConfig();
    EXPECT_FALSE(IsProcessRunning(chatbox.wstring()));
    // Time for about twenty saves at one per millisecond; a client still alive would have put the
    // old settings back by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(IsChatboxConfigValid());
    ExpectHistoryKept(Parse(*ReadConfig()));
}

TEST_F(ClientConfigTest, AValidFileIsLeftAloneAndNothingIsClosed) {
    // The model is "mine" and not the template's, so this also shows that a user's own choice of
    // model counts as valid.
    const std::string valid = R"({"settings":{"aiProvider":"ollama",)"
                              R"("ollamaHost":"http://127.0.0.1:11434","ollamaModel":"mine",)"
                              R"("providers":{"ollama":{"apiHost":"http://127.0.0.1:11434"}},)"
                              R"("defaultChatModel":{"provider":"ollama","model":"mine"}}})";
    WriteConfig(valid);
    const fs::path chatbox = StartChatClient();
    EnsureChatboxConfig();
    EXPECT_EQ(ReadConfig(), valid);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(IsProcessRunning(chatbox.wstring()));
}

TEST_F(ClientConfigTest, WithoutATemplateNothingChangesAndNothingIsClosed) {
    fs::remove(program_.DataFile("chatbox_config.json"));
    const fs::path chatbox = StartChatClient();
    // Covers the two states in which a template might be wanted, no file and a broken file;
    // without one, neither may cost the user a running client.
    for (const std::optional<std::string>& existing :
         {std::optional<std::string>(), std::optional<std::string>("{broken")}) {
        if (existing)
            WriteConfig(*existing);
        EnsureChatboxConfig();
        // For the missing file both sides are empty optionals, so the comparison also proves that
        // no file was created.
        EXPECT_EQ(ReadConfig(), existing);
        EXPECT_TRUE(IsProcessRunning(chatbox.wstring()));
    }
}

TEST_F(ClientConfigTest, AnotherModelServerAddressIsWrittenIntoTheCopy) {
    testenv::ScopedEnv other("PELORIN_MODEL_SERVER", "http://127.0.0.1:45678");
    EnsureChatboxConfig();
    EXPECT_TRUE(IsChatboxConfigValid());
    const Json::Value root = Parse(*ReadConfig());
    // ChatboxSettingsPointAt does not look at this older key, so it is checked on its own to keep
    // both forms on the same address.
    EXPECT_EQ(root["settings"]["ollamaHost"].asString(), "http://127.0.0.1:45678");
    EXPECT_EQ(root["settings"]["language"], Parse(Template())["settings"]["language"]);
}

TEST_F(ClientConfigTest, ModelStoreIsCreatedAndAnnouncedInTheEnvironment) {
    // The install folder does not exist yet, so the setting has to create the missing parent along
    // with the model folder.
    ASSERT_FALSE(fs::exists(install()));
    ApplyModelStoreSetting();
    const fs::path models = install() / "ollama_models";
    EXPECT_TRUE(fs::is_directory(models));
    // The process variable reaches programs started from here, such as the tray program; the user
    // variable is the setting kept for the user's other processes.
    EXPECT_EQ(platform::GetProcessVariable(kModelStoreVariable), models.wstring());
    EXPECT_EQ(platform::GetUserVariable(kModelStoreVariable), models.wstring());
}

TEST_F(ClientConfigTest, LaunchStartsTheTrayProgramWhenNeededAndTheChatClient) {
    testenv::ScopedEnv noServer("PELORIN_FAKE_OLLAMA_APP_MODE", "noserver");
    const fs::path tray = Place("ollama-app", "Ollama");
    const fs::path chatbox = Place("chatbox", "Chatbox");

    EXPECT_TRUE(LaunchChatClient());
    EXPECT_TRUE(IsProcessRunning(tray.wstring()));
    EXPECT_TRUE(IsProcessRunning(chatbox.wstring()));
    // No settings file was written beforehand, so the launch itself must have put one in place.
    EXPECT_TRUE(IsChatboxConfigValid());
    EXPECT_EQ(platform::GetProcessVariable(kModelStoreVariable),
              (install() / "ollama_models").wstring());

    // The tray program runs already: only the chat client is started (again).
    EXPECT_TRUE(LaunchChatClient());
    // The second launch leaves one tray process and adds a second chat client, so the check for a
    // running program applies to the tray alone.
    EXPECT_EQ(platform::FindProcessesByPath(tray.wstring()).size(), 1u);
    EXPECT_EQ(platform::FindProcessesByPath(chatbox.wstring()).size(), 2u);

    // The chat client read settings that name the local model server. Both starts log a line
    // once they are up; they are not waited for, so give them a moment.
    const fs::path chatLog = user_.root() / "chat.log";
    // Waits until both lines are there, so the text read next holds at least one complete entry.
    ASSERT_EQ(testpeers::LoggedLines(chatLog, 2), 2);
    const std::string text = testpeers::ReadWholeFile(chatLog).value_or("");
    // The log has one JSON object per line, so the text up to the first line break is the entry of
    // one start.
    const Json::Value entry = Parse(text.substr(0, text.find('\n')));
    EXPECT_TRUE(entry["found"].asBool());
    // `content` is a string holding the settings text the client read, and is judged as JSON of
    // its own. It shows that the file was ready before the client started.
    EXPECT_TRUE(ChatboxSettingsPointAt(entry["content"].asString(), kDefaultHost));
}

TEST_F(ClientConfigTest, LaunchIsFalseWithoutTheChatClient) {
    testenv::ScopedEnv noServer("PELORIN_FAKE_OLLAMA_APP_MODE", "noserver");
    // The tray program is in place and just the chat client is absent, so the result follows the
    // chat client and not the tray.
    Place("ollama-app", "Ollama");
    EXPECT_FALSE(LaunchChatClient());
}

} // namespace
