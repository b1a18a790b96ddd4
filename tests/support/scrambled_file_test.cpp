/*
 * Checks that a scrambled container, made of a four-byte header and a body XORed with a mask, is
 * turned back into its text from a file or from memory, and that anything else gives no value. The
 * header decides which of two masks applies. The tests build containers with their own Scramble,
 * and the Packer tests run the real command-line tool and feed its output to ReadScrambledFile.
 * Files live in the temporary folder of the ScrambledFile fixture.
 */
#include "support/scrambled_file.h"

#include "common/test_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// The masks come from macros set outside the tests, so the expected bytes are worked out from them
// and not written down.
constexpr std::uint32_t kPrimary = PELORIN_MASK_PRIMARY;
constexpr std::uint32_t kSecondary = PELORIN_MASK_SECONDARY;
// Goes with kPrimary, as the header below goes with kSecondary. A body under the wrong header
// would be unmasked with the wrong value.
const std::string kHeaderPrimary("\xCF\xEE\x90\x80", 4);
const std::string kHeaderSecondary(".tmp");

// Scrambles as the maker's tooling does: whole little-endian words with the mask, the last
// 1 to 3 bytes with its low byte.
std::string Scramble(const std::string& text, std::uint32_t mask) {
    std::string out = text;
    // Integer division rounds down to whole words: 7 bytes give 7 / 4 * 4 = 4, which leaves three
    // for the tail loop.
    const size_t whole = out.size() / 4 * 4;
    for (size_t w = 0; w < whole; w += 4) {
        // The word is put together by shifts, so the result does not depend on the byte order of
        // the machine. The cast to unsigned char keeps bytes above 7F from spreading ones into the
        // higher bits.
        std::uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b)
            word |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[w + b])) << (8 * b);
        word ^= mask;
        for (size_t b = 0; b < 4; ++b)
            out[w + b] = static_cast<char>((word >> (8 * b)) & 0xFF);
    }
    // The tail uses the low mask byte for each position. XOR undoes itself, so the same steps
    // scramble and unscramble.
    for (size_t i = whole; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ (mask & 0xFF));
    return out;
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ScrambledFile : public ::testing::Test {
protected:
    testenv::TempDir dir;

    // Returns the wide path that ReadScrambledFile takes, so a test can write and read in one
    // expression.
    std::wstring Write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).wstring();
    }
};

// Multiplying a byte by 0x01010101 copies it into all four places: 0x12 gives 0x12121212. With
// such a mask each body byte meets the same value, whether it lies in a whole word or in the tail.
TEST(ScrambledMasks, AreOneByteRepeated) {
    EXPECT_EQ(kPrimary, (kPrimary & 0xFF) * 0x01010101u);
    EXPECT_EQ(kSecondary, (kSecondary & 0xFF) * 0x01010101u);
}

struct BodyCase {
    // Chooses header and mask together, since they must match.
    bool primary;
    std::string text;
};

class ScrambledBodies : public ScrambledFile, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ScrambledBodies, UnscramblesToTheTextWithATrailingZero) {
    const BodyCase& c = GetParam();
    const std::string container = (c.primary ? kHeaderPrimary : kHeaderSecondary) +
                                  Scramble(c.text, c.primary ? kPrimary : kSecondary);

    const auto fromFile = cf::ReadScrambledFile(Write("c.dat", container));
    ASSERT_TRUE(fromFile.has_value());
    EXPECT_EQ(*fromFile, c.text);
    EXPECT_EQ(fromFile->size(), c.text.size());
    // The zero lies just past the text and is not part of its size, so the data can also be handed
    // on as a C string.
    EXPECT_EQ(fromFile->data()[fromFile->size()], '\0');

    const auto inMemory = cf::UnscrambleContainer(container);
    ASSERT_TRUE(inMemory.has_value());
    EXPECT_EQ(*inMemory, c.text);
}

// Lengths 1 to 5 give tails of one, two, three and no bytes, and then a word with one byte after
// it. The explicit length of 11 keeps the zero bytes inside the text, which must not end it.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ScrambledBodies,
    ::testing::Values(BodyCase{true, "a"}, BodyCase{true, "ab"}, BodyCase{true, "abc"},
                      BodyCase{true, "abcd"}, BodyCase{true, "abcde"},
                      BodyCase{true, "seven!!"}, // one word and three single bytes
                      BodyCase{false, "seven!!"}, BodyCase{false, "x"},
                      BodyCase{false, "[chatbox]\r\nurl=https://example.test/c.exe\r\n"},
                      BodyCase{true, std::string("nul\0in\0body", 11)},
                      BodyCase{true, "\xE6\xB7\xB1\xE5\xBA\xA6"}));

// Computes the mask byte by byte without Scramble, so a mistake shared by Scramble and the reader
// would show here.
TEST_F(ScrambledFile, SevenByteBodyIsOneWordAndThreeBytes) {
    const unsigned char body[7] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    std::string container = kHeaderPrimary;
    for (size_t i = 0; i < 7; ++i) {
        // Bytes 0 to 3 take the mask byte at their own place, for example bits 16 to 23 for i = 2.
        // Bytes 4 to 6 take the low byte.
        const unsigned mask = i < 4 ? (kPrimary >> (8 * i)) & 0xFF : kPrimary & 0xFF;
        container += static_cast<char>(body[i] ^ mask);
    }
    const auto text = cf::ReadScrambledFile(Write("seven.dat", container));
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(text->size(), 7u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(static_cast<unsigned char>((*text)[i]), body[i]) << i;
}

struct RefusedCase {
    const char* name;
    std::string bytes;
};

class ScrambledRefused : public ScrambledFile, public ::testing::WithParamInterface<RefusedCase> {};

// The file reader and the in-memory function must agree on what they refuse.
TEST_P(ScrambledRefused, GivesNothing) {
    EXPECT_FALSE(cf::ReadScrambledFile(Write("bad.dat", GetParam().bytes)).has_value());
    EXPECT_FALSE(cf::UnscrambleContainer(GetParam().bytes).has_value());
}

// A container needs at least one body byte: a bare header is refused, while the one-letter bodies
// above are accepted. The header must match exactly, so capital letters, reversed bytes or a last
// byte of 81 instead of 80 are enough to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Files, ScrambledRefused,
    ::testing::Values(RefusedCase{"Empty", ""}, RefusedCase{"ShortHeader", ".tm"},
                      RefusedCase{"HeaderOnlyPrimary", kHeaderPrimary},
                      RefusedCase{"HeaderOnlySecondary", kHeaderSecondary},
                      RefusedCase{"UnknownHeader", "abcdsome text"},
                      RefusedCase{"UpperCaseTmp", ".TMPsome text"},
                      RefusedCase{"BigEndianPrimary", std::string("\x80\x90\xEE\xCF", 4) + "text"},
                      RefusedCase{"OffByOne", std::string("\xCF\xEE\x90\x81", 4) + "text"},
                      RefusedCase{"PlainText", "<config></config>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScrambledFile, MissingEmptyPathAndFolderGiveNothing) {
    EXPECT_FALSE(cf::ReadScrambledFile(L"").has_value());
    EXPECT_FALSE(cf::ReadScrambledFile((dir / "absent.dat").wstring()).has_value());
    fs::create_directory(dir / "folder.dat");
    EXPECT_FALSE(cf::ReadScrambledFile((dir / "folder.dat").wstring()).has_value());
}

TEST_F(ScrambledFile, NonAsciiPath) {
    // These are the UTF-8 bytes of the two characters in the wide path below. The file is found
    // only if the reader converts its path to the same bytes.
    const std::string name = "\xE6\xA8\xA1\xE5\x9E\x8B.dat";
    std::ofstream(dir / name, std::ios::binary) << kHeaderSecondary + Scramble("ok", kSecondary);
    const auto text = cf::ReadScrambledFile(dir.wstr() + L"/\u6a21\u578b.dat");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "ok");
}

// --- the packer ----------------------------------------------------------------------------

int RunPacker(const std::string& arguments) {
    // The arguments go to the shell as they are, so callers put paths in single quotes. A path
    // that itself contains a single quote would break the command.
    const std::string command =
        std::string("'") + PELORIN_DATPACK_PATH + "' " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // The status from system is not the exit code and has to be unpacked. -1 stands for a command
    // that did not end normally or could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct PackCase {
    const char* option; // command-line option naming the header, or ""
    std::string header;
};

class Packer : public ScrambledFile, public ::testing::WithParamInterface<PackCase> {};

TEST_P(Packer, ContainersRoundTripThroughTheReader) {
    const std::string text =
        "[{\"name\":\"deepseek-r1:1.5b\",\"display\":\"\xE6\xB7\xB1\xE5\xBA\xA6\"}]\r\nodd";
    Write("in.json", text);
    ASSERT_EQ(RunPacker(std::string(GetParam().option) + " '" + (dir / "in.json").string() + "' '" +
                        (dir / "out.dat").string() + "'"),
              0);
    const std::string packed = ReadBytes(dir / "out.dat");
    // The container is the header plus the body at its own length, with no padding. Checking the
    // size first also makes the substr calls below valid.
    ASSERT_EQ(packed.size(), text.size() + 4);
    EXPECT_EQ(packed.substr(0, 4), GetParam().header);
    EXPECT_NE(packed.substr(4), text); // really scrambled

    const auto read = cf::ReadScrambledFile((dir / "out.dat").wstring());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text);
    // Only the input and the container are left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Without an option the packer writes the same header as with --header cf.
INSTANTIATE_TEST_SUITE_P(Headers, Packer,
                         ::testing::Values(PackCase{"", kHeaderPrimary},
                                           PackCase{"--header cf", kHeaderPrimary},
                                           PackCase{"--header tmp", kHeaderSecondary}));

// Wrong arguments end with exit code 2, whereas for an empty or absent input any code but 0 will
// do. None of the calls may leave an output file.
TEST_F(ScrambledFile, PackerRefusesBadUseAndEmptyInput) {
    Write("empty.txt", "");
    Write("text.txt", "x");
    const std::string in = "'" + (dir / "text.txt").string() + "'";
    const std::string out = "'" + (dir / "out.dat").string() + "'";
    EXPECT_NE(RunPacker("'" + (dir / "empty.txt").string() + "' " + out), 0);
    EXPECT_NE(RunPacker("'" + (dir / "absent.txt").string() + "' " + out), 0);
    EXPECT_EQ(RunPacker("--header xyz " + in + " " + out), 2);
    EXPECT_EQ(RunPacker(in), 2);
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
}

} // namespace
