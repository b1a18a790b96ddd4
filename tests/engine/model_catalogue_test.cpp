/*
 * Checks how the model catalogue is read, first from JSON text given directly, then from
 * model_config.dat in a test program folder. The parser is lenient about single fields, which fall
 * back to empty text or 0, but a document whose root is no array yields no entries. The loader
 * follows the same rule: a file it cannot read or unpack gives an empty list rather than an error.
 */
#include "engine/model_catalogue.h"

#include "common/peers.h"
#include "common/test_env.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Reduces the entries to their names in catalogue order, so one comparison covers count, order and
// letter case.
std::vector<std::wstring> Names(const std::vector<ModelEntry>& entries) {
    std::vector<std::wstring> names;
    for (const ModelEntry& e : entries)
        names.push_back(e.name);
    return names;
}

TEST(ModelCatalogueParseTest, FullEntryKeepsEveryField) {
    const auto entries = ParseModelCatalogue(R"([
        {"name": "deepseek-r1:7b", "display": "DeepSeek-R1 7B", "tips": "推荐", "size": "4.7GB",
         "cpu": 8, "memory": 16, "gpu": 6,
         "local": "manifests/registry.ollama.ai/library/deepseek-r1/7b", "update": "2025-01-20"}
    ])");
    ASSERT_EQ(entries.size(), 1u);
    const ModelEntry& e = entries[0];
    EXPECT_EQ(e.name, L"deepseek-r1:7b");
    EXPECT_EQ(e.display, L"DeepSeek-R1 7B");
    // The JSON holds these two characters as UTF-8; the entry holds them as wide characters.
    EXPECT_EQ(e.tips, L"\u63a8\u8350");
    EXPECT_EQ(e.size, L"4.7GB");
    EXPECT_EQ(e.cpu, 8);
    EXPECT_EQ(e.memory, 16);
    EXPECT_EQ(e.gpu, 6);
    EXPECT_EQ(e.local, L"manifests/registry.ollama.ai/library/deepseek-r1/7b");
    EXPECT_EQ(e.update, L"2025-01-20");
}

TEST(ModelCatalogueParseTest, NumberFieldsTakeIntegersOnly) {
    struct Case {
        const char* gpu; // JSON text of the value; nullptr: key missing
        std::int32_t expected;
    };
    // The last two rows follow from the low 32 bits: 4294967300 is 2^32 + 4 and leaves 4, while
    // -4294967297 is -2^32 - 1 and leaves -1.
    const Case cases[] = {
        {"4", 4},
        {"\"4\"", 0}, // a string is not a number
        {"true", 0},
        {"null", 0},
        {"[4]", 0},
        {"{\"n\": 4}", 0},
        {nullptr, 0},
        {"-2", -2},
        {"2147483647", 2147483647},
        // 64-bit values are cut to their low 32 bits.
        {"4294967300", 4},
        {"-4294967297", -1},
    };
    for (const Case& c : cases) {
        // Builds the optional second member, so the text parsed is [{"name": "m", "gpu": 4}] for
        // the first row and [{"name": "m"}] when the key is missing.
        const std::string member = c.gpu ? std::string(", \"gpu\": ") + c.gpu : "";
        const auto entries = ParseModelCatalogue(R"([{"name": "m")" + member + "}]");
        ASSERT_EQ(entries.size(), 1u) << (c.gpu ? c.gpu : "missing");
        EXPECT_EQ(entries[0].gpu, c.expected) << (c.gpu ? c.gpu : "missing");
    }
}

TEST(ModelCatalogueParseTest, MissingOrNonTextKeysGiveEmptyTexts) {
    const auto entries =
        ParseModelCatalogue(R"([{"name": 5, "display": null, "tips": ["x"], "cpu": 2}])");
    // An object with unusable fields still counts as an entry, unlike array elements that are no
    // objects, which are skipped.
    ASSERT_EQ(entries.size(), 1u);
    const ModelEntry& e = entries[0];
    EXPECT_TRUE(e.name.empty());
    EXPECT_TRUE(e.display.empty());
    EXPECT_TRUE(e.tips.empty());
    EXPECT_TRUE(e.size.empty());
    EXPECT_TRUE(e.local.empty()); // such an entry is never reported as present
    EXPECT_TRUE(e.update.empty());
    EXPECT_EQ(e.cpu, 2);
    EXPECT_EQ(e.memory, 0);
}

TEST(ModelCatalogueParseTest, DocumentShapes) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::wstring> names;
    };
    const Case cases[] = {
        {"file order is kept",
         R"([{"name": "b"}, {"name": "a"}, {"name": "c"}])",
         {L"b", L"a", L"c"}},
        {"names keep their case", R"([{"name": "A"}, {"name": "a"}])", {L"A", L"a"}},
        {"duplicate names are both kept, first first",
         R"([{"name": "x", "size": "1"}, {"name": "x", "size": "2"}])",
         {L"x", L"x"}},
        {"elements that are not objects are skipped",
         R"([1, "two", {"name": "kept"}, [], null, true])",
         {L"kept"}},
        {"empty array", "[]", {}},
        {"root object", R"({"name": "m"})", {}},
        {"root string", R"("m")", {}},
        {"root number", "42", {}},
        {"not JSON", "name=m", {}},
        {"cut short", R"([{"name": "m")", {}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Names(ParseModelCatalogue(c.text)), c.names) << c.label;
}

class ModelCatalogueLoadTest : public ::testing::Test {
protected:
    testenv::IsolatedUser user;
    testpeers::ProgramFolder program;
};

TEST_F(ModelCatalogueLoadTest, ShippedCatalogueStartsWithTheDefaultModel) {
    // The loader takes no path; it finds the file through the program folder that the fixture set
    // up.
    const auto entries = LoadModelCatalogue();
    // Guards the access to the first entry below.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, L"deepseek-r1:1.5b");
    EXPECT_EQ(entries[0].local, L"manifests/registry.ollama.ai/library/deepseek-r1/1.5b");
    // These rules hold for the whole shipped file, so a new catalogue entry needs a name, a
    // display text and a CPU figure above 0.
    for (const ModelEntry& e : entries) {
        EXPECT_FALSE(e.name.empty());
        EXPECT_FALSE(e.display.empty()) << e.name;
        EXPECT_GT(e.cpu, 0) << e.name;
    }
}

TEST_F(ModelCatalogueLoadTest, BothContainerHeadersAreRead) {
    for (const std::string header : {"cf", "tmp"}) {
        // Each round overwrites the same file, and the loader reads it afresh.
        ASSERT_TRUE(program.WriteDat("model_config.dat", R"([{"name": "h"}])", header));
        EXPECT_EQ(Names(LoadModelCatalogue()), std::vector<std::wstring>{L"h"}) << header;
    }
}

TEST_F(ModelCatalogueLoadTest, UnreadableFilesGiveAnEmptyCatalogue) {
    struct Case {
        const char* label;
        std::function<void()> make;
    };
    // The first case does nothing, because the loop has already removed the file. The two cases
    // that begin with the same four bytes get past the header check of the unknown one: one has no
    // content after them, the other has plain text where scrambled text belongs.
    const Case cases[] = {
        {"missing", [&] {}},
        {"unknown header", [&] { program.WriteFile("model_config.dat", "[{\"name\": \"m\"}]"); }},
        {"header only", [&] { program.WriteFile("model_config.dat", "\xCF\xEE\x90\x80"); }},
        {"scrambled with the wrong mask",
         [&] { program.WriteFile("model_config.dat", "\xCF\xEE\x90\x80[{\"name\": \"m\"}]"); }},
        {"not a catalogue", [&] { program.WriteDat("model_config.dat", "{\"name\": \"m\"}"); }},
        {"a folder of that name",
         [&] { fs::create_directory(program.DataFile("model_config.dat")); }},
    };
    for (const Case& c : cases) {
        // Clears whatever the case before left, and is no error when nothing is there. Without it
        // the last case would try to create a folder where a file still stands.
        fs::remove_all(program.DataFile("model_config.dat"));
        c.make();
        EXPECT_TRUE(LoadModelCatalogue().empty()) << c.label;
    }
}

} // namespace
