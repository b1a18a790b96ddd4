/*
 * Runs UnpackArchive on archives that libarchive writes on the spot, then compares the disk with
 * what it should hold. A test describes entries with the small builders, the fixture turns them
 * into a file beside a made-up old install, and the unpacker is asked to put the new content in
 * that install's place. Success is judged by content, modes, times and link texts. Failure is
 * judged by a snapshot taken in SetUp, which must still match, and by folder listings that would
 * show a forgotten staging folder. Recorder stands between the two sides, noting progress and
 * letting a test cancel or kill the process at a chosen report.
 */
#include "engine/archive_unpack.h"

#include "common/test_env.h"
#include "engine/disk_space.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Picks the filter WriteArchive puts around the tar stream; None leaves a plain tar.
enum class Compression { None, Zstd, Gzip, Xz };

// Fixed in the past, so a file that merely got the time of unpacking would not match it.
constexpr long kArchiveTime = 1700000000; // modification time of every entry

// One entry of an archive made for a test.
struct Entry {
    std::string name;
    unsigned type = AE_IFREG;
    std::string content; // a file's bytes, a symbolic link's text or a hard link's target
    // Permission bits in octal; special bits such as 04000 may be included and go into the archive
    // as they are.
    unsigned mode = 0644;
    bool hardlink = false;
};

Entry File(std::string name, std::string content, unsigned mode = 0644) {
    return {std::move(name), AE_IFREG, std::move(content), mode};
}
Entry Folder(std::string name, unsigned mode = 0755) {
    return {std::move(name), AE_IFDIR, "", mode};
}
Entry Symlink(std::string name, std::string text) {
    return {std::move(name), AE_IFLNK, std::move(text), 0777};
}
// A hard link is a regular entry whose content is the target's name. The flag makes WriteArchive
// store that name as the link target and write no data.
Entry HardLink(std::string name, std::string target) {
    return {std::move(name), AE_IFREG, std::move(target), 0644, true};
}
// Describes a device or fifo inside the archive without making one on disk, so the test needs no
// special rights to build it.
Entry Node(std::string name, unsigned type) {
    return {std::move(name), type, "", 0600};
}

// Bytes that do not compress, the same for the same seed.
std::string NoiseBytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    // A xorshift generator that starts at zero stays at zero. The + 1 keeps seed 0 away from that,
    // since its product is 0 and the state becomes 1.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The last step may need fewer than eight bytes: for size 13 the second round starts at 8
        // and copies min(8, 5) = 5, staying inside the string.
        std::memcpy(bytes.data() + i, &state, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// Writes the entries in the order given, which matters for tests where a link must come before the
// file that goes through it. Stops at the first failure and returns false, but still closes and
// frees the writer.
bool WriteArchive(const fs::path& file, Compression compression,
                  const std::vector<Entry>& entries) {
    archive* out = archive_write_new();
    // This pax variant adds extended headers just for entries that plain ustar headers cannot
    // describe.
    archive_write_set_format_pax_restricted(out);
    switch (compression) {
    case Compression::None:
        break;
    case Compression::Zstd:
        archive_write_add_filter_zstd(out);
        break;
    case Compression::Gzip:
        archive_write_add_filter_gzip(out);
        break;
    case Compression::Xz:
        archive_write_add_filter_xz(out);
        break;
    }
    bool ok = archive_write_open_filename(out, file.c_str()) == ARCHIVE_OK;
    for (const Entry& e : entries) {
        if (!ok)
            break;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, kArchiveTime, 0);
        // A hard link shares the AE_IFREG type, but its content field is a target name, so it must
        // not be written as file data.
        const bool hasData = e.type == AE_IFREG && !e.hardlink;
        // A tar header carries the size ahead of the data, so it has to be set before the header
        // is written. Links, folders and nodes get 0.
        archive_entry_set_size(entry, hasData ? static_cast<la_int64_t>(e.content.size()) : 0);
        if (e.hardlink)
            archive_entry_set_hardlink(entry, e.content.c_str());
        if (e.type == AE_IFLNK)
            archive_entry_set_symlink(entry, e.content.c_str());
        // Even a libarchive warning counts as failure here, because a name or mode stored
        // differently would make a test check something else than it says.
        ok = archive_write_header(out, entry) == ARCHIVE_OK;
        if (ok && hasData && !e.content.empty())
            ok = archive_write_data(out, e.content.data(), e.content.size()) ==
                 static_cast<la_ssize_t>(e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the filter and the end of the archive, so it can fail by itself. It stands
    // left of && so that it runs even when an entry failed earlier.
    ok = archive_write_close(out) == ARCHIVE_OK && ok;
    archive_write_free(out);
    return ok;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// must tell the two apart compare with non-empty text or check existence too.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is flushed and closed by the end of the statement.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Directory iteration has no fixed order; sorting lets callers compare with a literal list. Names
// starting with a dot are included, which is how leftover staging folders are noticed.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Everything below a folder: each path with its kind, content or link text, and mode.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> items;
    // A missing root gives an empty map instead of an exception, so a lost install shows up as a
    // failed comparison. symlink_status looks at the root itself and does not follow it.
    if (!fs::exists(fs::symlink_status(root)))
        return items;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(item.path(), root).string();
        const auto status = fs::symlink_status(item.path());
        // The number is written in decimal: mode 0644 appears as "420" and 0755 as "493". That is
        // enough for comparing two snapshots.
        const std::string mode = std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_symlink(status))
            items[name] = "link " + fs::read_symlink(item.path()).string();
        else if (fs::is_directory(status))
            items[name] = "folder " + mode;
        else if (fs::is_regular_file(status))
            items[name] = "file " + mode + " " + ReadFile(item.path());
        else
            items[name] = "special " + mode; // never opened: a fifo would block
    }
    return items;
}

// Uses lstat, so a link reports its own mode. The mask 07777 keeps setuid, setgid and sticky
// beside the nine permission bits. Failure gives 0xFFFF, which lies above 07777 and so cannot
// equal an expected mode.
unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

// Looks at a link itself, like ModeOf. The -1 for a missing path cannot be mistaken for
// kArchiveTime.
long SecondsOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

// Notes the unpacker's reports and optionally lets a test act on them.
class Recorder : public UnpackProgress {
public:
    // Its result is handed back to the unpacker: 0 goes on, and the cancel test returns 1 to stop.
    // Without a hook the answer is 0.
    std::function<int()> hook;
    std::vector<std::pair<double, double>> reports;

    int OnUnpackProgress(double readBytes, double totalBytes) override {
        // The report is stored before the hook runs, so inside the hook reports.size() already
        // counts the current one. The tests that act at the third or fourth report depend on this
        // order.
        reports.emplace_back(readBytes, totalBytes);
        return hook ? hook() : 0;
    }
};

// Lays out an archives folder and an install folder holding the target "Ollama" and its sibling
// "outside". The unpacker gets the target's path, while the checks look at everything around it as
// well.
class ArchiveUnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(archives);
        fs::create_directories(outside);
        WriteFile(target / "bin" / "ollama", "old server");
        WriteFile(target / "lib" / "ollama" / "old.so", "old library");
        // Taken last, when the old install is complete; ExpectOldInstallKept compares against this
        // state.
        before = Snapshot(target);
    }

    // Returns the path even if writing failed; the failure is recorded with EXPECT and the test
    // goes on. Using a name again replaces the earlier archive.
    fs::path Archive(const std::string& name, Compression compression,
                     const std::vector<Entry>& entries) const {
        const fs::path file = archives / name;
        EXPECT_TRUE(WriteArchive(file, compression, entries)) << name;
        return file;
    }

    UnpackResult Unpack(const fs::path& file, UnpackProgress* progress = nullptr,
                        const std::atomic<bool>* cancel = nullptr) const {
        return UnpackArchive(file.wstring(), target.wstring(), progress, cancel);
    }

    // The previous install is as it was, no staging folder is left and nothing was written
    // beside it.
    void ExpectOldInstallKept(const std::string& what) const {
        // Compares kinds, contents and modes, but not modification times.
        EXPECT_EQ(Snapshot(target), before) << what;
        // The listing includes hidden names, so a ".Ollama.unpacking-..." folder would fail here,
        // as would a file that climbed one level out of the target.
        EXPECT_EQ(Names(parent), (std::vector<std::string>{"Ollama", "outside"})) << what;
        EXPECT_TRUE(fs::is_empty(outside)) << what;
        // One level higher still, this catches an entry that climbed two levels out.
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"archives", "install"})) << what;
    }

    // Declared before the paths because members are initialised in declaration order and the four
    // below are built from it.
    testenv::TempDir dir;
    const fs::path archives = dir / "archives";
    const fs::path parent = dir / "install";
    const fs::path target = parent / "Ollama";
    const fs::path outside = parent / "outside"; // a sibling no entry may reach
    std::map<std::string, std::string> before;
};

// A small valid server tree. The two files hold 13 bytes each. The link lib/ollama/server climbs
// two levels, from lib/ollama to the top, and then enters bin, so it stays inside the target and
// must be accepted.
std::vector<Entry> ServerEntries() {
    return {
        Folder("bin"),
        File("bin/ollama", "#!new server\n", 0755),
        Folder("lib"),
        Folder("lib/ollama"),
        File("lib/ollama/libggml.so.1", "library bytes"),
        Symlink("lib/ollama/libggml.so", "libggml.so.1"),
        Symlink("lib/ollama/server", "../../bin/ollama"),
    };
}

TEST_F(ArchiveUnpackTest, UnpacksEachCompressionInPlaceOfTheOldInstall) {
    const std::pair<const char*, Compression> kinds[] = {
        {"ollama.tar.zst", Compression::Zstd},
        {"ollama.tgz", Compression::Gzip},
        {"ollama.tar.xz", Compression::Xz},
        {"ollama.tar", Compression::None},
    };
    for (const auto& [name, compression] : kinds) {
        SCOPED_TRACE(name);
        // Written anew each round. From the second round on, the install being replaced is the one
        // the previous round unpacked, and this file marks it as old.
        WriteFile(target / "stale.txt", "from before");
        // A larger file too, so the archive is read in several blocks and progress moves.
        std::vector<Entry> entries = ServerEntries();
        // The "./" in front is harmless and must be dropped: the file is expected at
        // lib/ollama/big.bin. Noise keeps the compressed archive about as large as the content, so
        // there is something to report on.
        entries.push_back(File("./lib/ollama/big.bin", NoiseBytes(3 << 20, 7)));
        const fs::path file = Archive(name, compression, entries);
        Recorder progress;
        const UnpackResult result = Unpack(file, &progress);
        ASSERT_TRUE(result) << UnpackErrorName(result.error) << ": "
                            << std::string(result.detail.begin(), result.detail.end());
        // Counts file data alone: 13 + 13 + 3145728 = 3145754. Folders and the two links add
        // nothing.
        EXPECT_EQ(result.bytesWritten, 13u + 13u + (3u << 20));

        EXPECT_EQ(ReadFile(target / "bin" / "ollama"), "#!new server\n");
        EXPECT_EQ(ModeOf(target / "bin" / "ollama"), 0755u);
        EXPECT_EQ(ModeOf(target / "lib" / "ollama" / "libggml.so.1"), 0644u);
        EXPECT_EQ(fs::read_symlink(target / "lib" / "ollama" / "libggml.so"), "libggml.so.1");
        // Reads through the link, which proves that its relative text leads to the new server from
        // its final place.
        EXPECT_EQ(ReadFile(target / "lib" / "ollama" / "server"), "#!new server\n");
        EXPECT_EQ(fs::file_size(target / "lib" / "ollama" / "big.bin"), 3u << 20);
        EXPECT_EQ(SecondsOf(target / "bin" / "ollama"), kArchiveTime);
        // Creating lib/ollama inside lib changes the time of lib, so this holds only if a folder's
        // time is set after its content is in place.
        EXPECT_EQ(SecondsOf(target / "lib"), kArchiveTime);
        // The old install went as a whole; nothing else is left beside the new one.
        EXPECT_FALSE(fs::exists(target / "stale.txt"));
        EXPECT_FALSE(fs::exists(target / "lib" / "ollama" / "old.so"));
        EXPECT_EQ(Names(parent), (std::vector<std::string>{"Ollama", "outside"}));

        // Progress by archive bytes: never backwards, and the whole file at the end.
        const double total = static_cast<double>(fs::file_size(file));
        // With fewer than two reports the check for rising figures below would compare nothing.
        ASSERT_GE(progress.reports.size(), 2u);
        for (std::size_t i = 0; i < progress.reports.size(); ++i) {
            EXPECT_EQ(progress.reports[i].second, total);
            if (i > 0) {
                EXPECT_GE(progress.reports[i].first, progress.reports[i - 1].first);
            }
        }
        EXPECT_EQ(progress.reports.back().first, total);
    }
}

TEST_F(ArchiveUnpackTest, RefusesHostileArchivesKeepingTheOldInstall) {
    const std::string outsideAbs = outside.string();
    // A valid entry opens each case, so the refusal has to come from the later entry and not from
    // an archive with nothing usable in it.
    const Entry first = File("bin/ollama", "#!new server\n", 0755);
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    // Names and link texts are judged from where they sit. "sub/../../x" enters sub, returns to
    // the top and then leaves it. "../../outside" in lib/up goes from lib to the top, then to the
    // parent, and reaches the sibling folder. Links are refused for where they point, even if no
    // later entry uses them, and a file may not pass through a link even when that link stays
    // inside.
    const Case cases[] = {
        {"name climbing out", {first, File("../outside/x", "x")}},
        {"absolute name", {first, File(outsideAbs + "/x", "x")}},
        {"climb in the middle of a name", {first, Folder("sub"), File("sub/../../x", "x")}},
        {"link to an absolute folder, then a file through it",
         {first, Symlink("etc", outsideAbs), File("etc/passwd-test", "x")}},
        {"link to /etc", {first, Symlink("etc", "/etc")}},
        {"link climbing out", {first, Symlink("up", "../..")}},
        {"link climbing out from below",
         {first, Folder("lib"), Symlink("lib/up", "../../outside")}},
        {"file written through an inside link",
         {first, Folder("sub"), Symlink("a", "sub"), File("a/x", "x")}},
        // Read as text, "lib/here/../outside" stays inside; on the disk "lib/here" is the top.
        {"link climbing through another link",
         {first, Folder("lib"), Symlink("lib/here", ".."), Symlink("lib/x", "here/../outside")}},
        {"hard link out", {first, HardLink("h", "../outside/x")}},
        {"hard link to an absolute path", {first, HardLink("h", outsideAbs + "/x")}},
        // The copy would keep the link's text but sit two folders higher.
        {"hard link to a deep link",
         {first, Folder("lib"), Folder("lib/a"), Symlink("lib/a/x", "../../bin"),
          HardLink("top", "lib/a/x")}},
        {"character device", {first, Node("tty", AE_IFCHR)}},
        {"fifo", {first, Node("pipe", AE_IFIFO)}},
    };
    for (const Case& c : cases) {
        const UnpackResult result =
            Unpack(Archive("hostile.tar.zst", Compression::Zstd, c.entries));
        EXPECT_EQ(result.error, UnpackError::UnsafeEntry)
            << c.what << ": " << std::string(result.detail.begin(), result.detail.end());
        // The detail must say something, whatever its wording.
        EXPECT_FALSE(result.detail.empty()) << c.what;
        ExpectOldInstallKept(c.what);
    }
}

TEST_F(ArchiveUnpackTest, RefusesCutOrBrokenFilesKeepingTheOldInstall) {
    // The second file is 1 MiB of noise, which no filter can shrink much. Half of any of these
    // archives therefore ends inside lib/big, after bin/ollama has come through whole.
    const std::vector<Entry> entries = {File("bin/ollama", "#!new server\n", 0755),
                                        File("lib/big", NoiseBytes(1 << 20, 3))};
    const auto cutInHalf = [&](const char* name, Compression compression) {
        const std::string whole = ReadFile(Archive(name, compression, entries));
        return whole.substr(0, whole.size() / 2);
    };
    const std::pair<const char*, std::string> cases[] = {
        {"cut zstd archive", cutInHalf("cut.tar.zst", Compression::Zstd)},
        {"cut gzip archive", cutInHalf("cut.tgz", Compression::Gzip)},
        {"cut xz archive", cutInHalf("cut.tar.xz", Compression::Xz)},
        {"cut plain archive", cutInHalf("cut.tar", Compression::None)},
        {"archive with no entries", ReadFile(Archive("empty.tar.zst", Compression::Zstd, {}))},
        {"not an archive", "<html>not found</html>\n"},
        {"empty file", ""},
    };
    for (const auto& [what, bytes] : cases) {
        // The case list already holds its bytes in memory, so the archives they were read from can
        // go. The file under test is then alone in the folder.
        for (const auto& item : fs::directory_iterator(archives))
            fs::remove(item.path());
        // Without an extension, the name gives no hint of the format; the content has to decide.
        WriteFile(archives / "broken", bytes);
        const UnpackResult result = Unpack(archives / "broken");
        EXPECT_EQ(result.error, UnpackError::Unreadable)
            << what << ": " << std::string(result.detail.begin(), result.detail.end());
        EXPECT_FALSE(result.detail.empty()) << what;
        ExpectOldInstallKept(what);
    }
}

TEST_F(ArchiveUnpackTest, ClearsSpecialModeBitsAndKeepsFoldersTheOwners) {
    struct Case {
        Entry entry;
        unsigned expected;
    };
    // Special bits go and the rest stays: 04755 becomes 0755, and 03777 loses setgid and sticky to
    // become 0777. Folders also gain the owner's rights, 0555 | 0700 = 0755, since an owner
    // without write permission could not remove their content later. Files get no such addition,
    // so 0444 stays 0444.
    const Case cases[] = {
        {File("bin/ollama", "x", 04755), 0755}, {File("bin/helper", "x", 02711), 0711},
        {Folder("shared", 03777), 0777},        {Folder("group", 02775), 0775},
        {Folder("sealed", 0555), 0755},         {File("readonly.txt", "x", 0444), 0444},
    };
    std::vector<Entry> entries = {Folder("bin")};
    for (const Case& c : cases)
        entries.push_back(c.entry);
    ASSERT_TRUE(Unpack(Archive("modes.tar.zst", Compression::Zstd, entries)));
    for (const Case& c : cases)
        EXPECT_EQ(ModeOf(target / c.entry.name), c.expected) << c.entry.name;
    // A second install can replace this one, read-only folder and all.
    EXPECT_TRUE(Unpack(Archive("server.tar.zst", Compression::Zstd, ServerEntries())));
    // The folder stored as 0555 belonged to the replaced install and had to be deletable.
    EXPECT_FALSE(fs::exists(target / "sealed"));
    EXPECT_EQ(Names(parent), (std::vector<std::string>{"Ollama", "outside"}));
}

TEST_F(ArchiveUnpackTest, StopsWhenTheDiskWouldFill) {
    std::vector<Entry> entries = ServerEntries();
    entries.push_back(File("lib/ollama/big.bin", NoiseBytes(4 << 20, 1)));
    const fs::path file = Archive("big.tar.zst", Compression::Zstd, entries);
    // Reports 3 MiB free for whatever path is asked. The small entries fit, while big.bin with 4
    // MiB does not, so the failure must name that file.
    ScopedFreeSpaceSource source(
        [](const std::wstring&) -> std::optional<std::uint64_t> { return 3 << 20; });
    const UnpackResult result = Unpack(file);
    EXPECT_EQ(result.error, UnpackError::DiskFull);
    EXPECT_NE(result.detail.find(L"big.bin"), std::wstring::npos);
    ExpectOldInstallKept("disk full");
}

// The unpacker is a library beside the program: without it the unpack fails with a reason that
// names it, and neither the archive nor the old install is touched.
TEST_F(ArchiveUnpackTest, FailsClearlyWithoutTheUnpackingLibrary) {
    const fs::path file = Archive("ollama.tar.zst", Compression::Zstd, ServerEntries());
    // Noted before the attempt, to show afterwards that the archive was left as it was.
    const std::uintmax_t size = fs::file_size(file);
    testenv::TempDir program;
    // Points the program folder at a fresh folder that does not hold the library, so the lookup
    // fails without touching the real one.
    testenv::ScopedEnv programDir("PELORIN_PROGRAM_DIR", program.str());
    const UnpackResult result = Unpack(file);
    EXPECT_EQ(result.error, UnpackError::NoUnpacker);
    EXPECT_NE(result.detail.find(L"pelorin-unpack"), std::wstring::npos)
        << std::string(result.detail.begin(), result.detail.end());
    EXPECT_STREQ(UnpackErrorName(result.error), "unpacking library missing");
    EXPECT_EQ(fs::file_size(file), size);
    ExpectOldInstallKept("no unpacking library");
}

TEST_F(ArchiveUnpackTest, CancelsThroughTheCallbackOrTheFlag) {
    std::vector<Entry> entries = ServerEntries();
    // At 16 MiB there is much left to write after the third report, so an unpacker that ignored
    // the cancel would send more.
    entries.push_back(File("lib/ollama/big.bin", NoiseBytes(16 << 20, 2)));
    const fs::path file = Archive("big.tar.zst", Compression::Zstd, entries);
    for (const bool byFlag : {false, true}) {
        SCOPED_TRACE(byFlag ? "flag" : "callback");
        std::atomic<bool> cancel{false};
        Recorder progress;
        // Cancelled a few reports in, while the large file is being written.
        progress.hook = [&] {
            if (progress.reports.size() < 3)
                return 0;
            // One route is tried per round. With byFlag the shared flag becomes true and the hook
            // still answers 0; otherwise the flag stays false and the hook answers 1.
            cancel = byFlag;
            return byFlag ? 0 : 1;
        };
        const UnpackResult result = Unpack(file, &progress, &cancel);
        EXPECT_EQ(result.error, UnpackError::Cancelled);
        // It stopped at the first chance: no further report came.
        EXPECT_EQ(progress.reports.size(), 3u);
        ExpectOldInstallKept("cancelled");
    }
}

TEST_F(ArchiveUnpackTest, ClearsWhatAKilledUnpackLeftBehind) {
    // A staging folder and a half-deleted old install of earlier runs go; names that only look
    // alike stay.
    WriteFile(parent / ".Ollama.unpacking-0123456789ab" / "bin" / "ollama", "half");
    WriteFile(parent / ".Ollama.removing-00000000000f" / "lib" / "x", "half");
    // The ending "mine" is not the twelve lowercase hex digits the unpacker uses, so this folder
    // may belong to someone else.
    WriteFile(parent / ".Ollama.unpacking-mine" / "notes", "the user's");
    WriteFile(parent / ".Other.unpacking-0123456789ab" / "x", "another target's");
    EXPECT_TRUE(Unpack(Archive("server.tar.zst", Compression::Zstd, ServerEntries())));
    EXPECT_EQ(Names(parent),
              (std::vector<std::string>{".Ollama.unpacking-mine", ".Other.unpacking-0123456789ab",
                                        "Ollama", "outside"}));
    EXPECT_EQ(ReadFile(target / "bin" / "ollama"), "#!new server\n");

    // The pattern is a dot, the target's name, a kind such as "old" and exactly twelve lowercase
    // hex digits. The refused names break it one way each: capitals, a thirteenth digit, and no
    // leading dot.
    EXPECT_TRUE(IsUnpackLeftover(L"Ollama", L".Ollama.old-abcdef012345"));
    EXPECT_FALSE(IsUnpackLeftover(L"Ollama", L".Ollama.old-ABCDEF012345"));
    EXPECT_FALSE(IsUnpackLeftover(L"Ollama", L".Ollama.unpacking-0123456789ab0"));
    EXPECT_FALSE(IsUnpackLeftover(L"Ollama", L"Ollama.unpacking-0123456789ab"));
}

TEST_F(ArchiveUnpackTest, PutsBackAnOldInstallSetAsideWhenTheTargetIsMissing) {
    // Killed between moving the old install aside and moving the new one in.
    fs::rename(target, parent / ".Ollama.old-0123456789ab");
    // This staging folder looks finished, but nothing proves that it is. The old install must come
    // back instead, and the folder must go.
    WriteFile(parent / ".Ollama.unpacking-0123456789ab" / "bin" / "ollama", "complete");
    WriteFile(archives / "broken", "not an archive");
    // The retry fails too, yet the old install is back.
    EXPECT_EQ(Unpack(archives / "broken").error, UnpackError::Unreadable);
    fs::remove(archives / "broken");
    ExpectOldInstallKept("restored");
}

TEST_F(ArchiveUnpackTest, WorksBelowAFolderReachedThroughALink) {
    fs::create_directories(dir / "real");
    // The link lies above the target, in the path the caller chose. That is allowed, unlike links
    // made by archive entries that lead outside.
    fs::create_directory_symlink(dir / "real", parent / "via");
    const fs::path linkedTarget = parent / "via" / "Ollama";
    const UnpackResult result =
        UnpackArchive(Archive("server.tar.zst", Compression::Zstd, ServerEntries()).wstring(),
                      linkedTarget.wstring(), nullptr);
    ASSERT_TRUE(result) << std::string(result.detail.begin(), result.detail.end());
    EXPECT_EQ(ReadFile(dir / "real" / "Ollama" / "bin" / "ollama"), "#!new server\n");
    // The listing of the real folder shows that staging happened there and was cleared. The
    // fixture's own listing would not fit here, as "real" and "via" are extra names.
    EXPECT_EQ(Names(dir / "real"), std::vector<std::string>{"Ollama"});
}

TEST_F(ArchiveUnpackTest, RecoversFromAProcessKilledMidway) {
    std::vector<Entry> entries = ServerEntries();
    entries.push_back(File("lib/ollama/big.bin", NoiseBytes(64 << 20, 5)));
    const fs::path file = Archive("big.tar.zst", Compression::Zstd, entries);

    // The unpack dies in a child process, so the test itself survives to inspect the disk and try
    // again.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Recorder progress;
        progress.hook = [&] {
            if (progress.reports.size() == 4) // a few MiB into the large file
                ::raise(SIGKILL);
            return 0;
        };
        // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child. If the
        // kill did not come, _exit ends the child without running the fixture's destructors, which
        // would delete the folders the parent still needs.
        Unpack(file, &progress);
        ::_exit(3); // not killed: the test fails below
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WTERMSIG means something only for a process ended by a signal, hence the order of the two
    // tests.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(Snapshot(target), before);
    const std::vector<std::string> left = Names(parent);
    // A staging folder on disk shows that the kill struck in the middle of the work, so the second
    // unpack really has something to recover from.
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& name) {
        return name.starts_with(".Ollama.unpacking-");
    }));

    const UnpackResult result = Unpack(file);
    ASSERT_TRUE(result) << std::string(result.detail.begin(), result.detail.end());
    EXPECT_EQ(fs::file_size(target / "lib" / "ollama" / "big.bin"), 64u << 20);
    EXPECT_EQ(ReadFile(target / "bin" / "ollama"), "#!new server\n");
    EXPECT_EQ(Names(parent), (std::vector<std::string>{"Ollama", "outside"}));
}

} // namespace
