// Unpacking speed of UnpackArchive against `tar --zstd -xf` on the same 1 GiB .tar.zst.
//
// Makes an archive of a few large files and many small ones whose bytes mix noise with text, so
// that zstd has real work (about 1 GiB compressed, 1.5 GiB unpacked), then unpacks it alternately
// with `tar --zstd -xf FILE -C DIR` and with UnpackArchive, each into a fresh folder with the
// archive in the page cache, and prints the median times and their ratio (goal: at most 1.1).
// Written files are not flushed by either; the disk is synced between runs, untimed.
//
// Needs tar and zstd on PATH. Not part of the tests; run by hand:
//   [PELORIN_BENCH_ROUNDS=N] build/bin/unpack_bench [FOLDER]
// With FOLDER the archive is made there once and reused by later runs; without, everything goes
// into a temporary folder that is removed at the end.

#include "engine/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultRounds = 3;
constexpr int kLargeFiles = 6;
constexpr std::size_t kLargeFileBytes = 224u << 20;
constexpr int kSmallFiles = 3000;
constexpr std::size_t kBlockBytes = 64u << 10;
constexpr unsigned kNoisePercent = 58; // blocks of noise; the others are text

struct Rng {
    std::uint64_t state;
    std::uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Text of made-up words, from which text blocks are cut.
std::string TextPool() {
    Rng rng{12345};
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
        std::string word;
        const int length = 2 + static_cast<int>(rng.Next() % 9);
        for (int c = 0; c < length; ++c)
            word += static_cast<char>('a' + rng.Next() % 26);
        words.push_back(word);
    }
    std::string text;
    while (text.size() < (4u << 20)) {
        text += words[rng.Next() % words.size()];
        text += rng.Next() % 12 == 0 ? '\n' : ' ';
    }
    return text;
}

// Fills `block` with noise or with a slice of the text pool.
void FillBlock(Rng& rng, const std::string& text, std::string& block) {
    if (rng.Next() % 100 < kNoisePercent) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const std::uint64_t bits = rng.Next();
            std::memcpy(block.data() + i, &bits, 8);
        }
        return;
    }
    const std::size_t at = rng.Next() % (text.size() - block.size());
    std::memcpy(block.data(), text.data() + at, block.size());
}

bool WriteFileEntry(archive* out, const std::string& name, std::size_t size, unsigned mode,
                    Rng& rng, const std::string& text, std::string& block) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, 1700000000, 0);
    bool ok = archive_write_header(out, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    for (std::size_t done = 0; ok && done < size; done += block.size()) {
        FillBlock(rng, text, block);
        const std::size_t take = std::min(block.size(), size - done);
        ok = archive_write_data(out, block.data(), take) == static_cast<la_ssize_t>(take);
    }
    return ok;
}

bool WriteDirEntry(archive* out, const std::string& name) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFDIR);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_mtime(entry, 1700000000, 0);
    const bool ok = archive_write_header(out, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    return ok;
}

// Writes the archive; the bytes of file data it holds in `contentBytes`.
bool MakeArchive(const fs::path& file, std::uint64_t& contentBytes, std::size_t& files) {
    const fs::path partial = file.string() + ".partial";
    archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    archive_write_add_filter_zstd(out);
    bool ok = archive_write_open_filename(out, partial.c_str()) == ARCHIVE_OK;
    const std::string text = TextPool();
    std::string block(kBlockBytes, '\0');
    Rng rng{987654321};
    contentBytes = 0;
    files = 0;
    ok = ok && WriteDirEntry(out, "bin") && WriteDirEntry(out, "lib") &&
         WriteDirEntry(out, "lib/ollama");
    for (int i = 0; ok && i < kLargeFiles; ++i) {
        const std::string name =
            i == 0 ? "bin/ollama" : "lib/ollama/libbig" + std::to_string(i) + ".so";
        ok = WriteFileEntry(out, name, kLargeFileBytes, i == 0 ? 0755 : 0644, rng, text, block);
        contentBytes += kLargeFileBytes;
        ++files;
    }
    for (int i = 0; ok && i < kSmallFiles; ++i) {
        const std::string folder = "lib/ollama/part" + std::to_string(i / 300);
        if (i % 300 == 0)
            ok = WriteDirEntry(out, folder);
        const std::size_t size = 1024 + rng.Next() % (64u << 10);
        ok = ok && WriteFileEntry(out, folder + "/small" + std::to_string(i) + ".dat", size, 0644,
                                  rng, text, block);
        contentBytes += size;
        ++files;
    }
    ok = archive_write_close(out) == ARCHIVE_OK && ok;
    archive_write_free(out);
    std::error_code error;
    if (ok)
        fs::rename(partial, file, error);
    return ok && !error;
}

// Reads the whole file once, so that every timed run finds it in the page cache.
void WarmUp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds `tar --zstd -xf` took; negative when it failed.
double TimeTar(const fs::path& file, const fs::path& out) {
    fs::create_directories(out);
    std::vector<std::string> argv = {"tar", "--zstd", "-xf", file.string(), "-C", out.string()};
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "tar", nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return Seconds(start);
}

// Seconds UnpackArchive took; negative when it failed.
double TimeOurs(const fs::path& file, const fs::path& out, std::uint64_t contentBytes) {
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    const UnpackResult result = UnpackArchive(file.wstring(), (out / "Ollama").wstring(), nullptr);
    const double seconds = Seconds(start);
    if (!result || result.bytesWritten != contentBytes) {
        std::fprintf(stderr, "UnpackArchive: %s, %llu bytes: %ls\n", UnpackErrorName(result.error),
                     static_cast<unsigned long long>(result.bytesWritten), result.detail.c_str());
        return -1;
    }
    return seconds;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string List(const std::vector<double>& values) {
    std::string text;
    char one[32];
    for (double value : values) {
        std::snprintf(one, sizeof one, " %.2f", value);
        text += one;
    }
    return text;
}

int Run(const fs::path& folder, int rounds) {
    const fs::path file = folder / "unpack-bench.tar.zst";
    std::uint64_t contentBytes = 0;
    std::size_t files = 0;
    // What the archive holds, kept beside it for a later run that reuses it.
    const fs::path info = folder / "unpack-bench.info";
    if (std::ifstream in(info); !fs::exists(file) || !(in >> contentBytes >> files)) {
        std::printf("making %s ...\n", file.c_str());
        std::fflush(stdout);
        if (!MakeArchive(file, contentBytes, files)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
        std::ofstream(info) << contentBytes << " " << files << "\n";
    }
    sync();
    WarmUp(file);
    const double gib = 1024.0 * 1024 * 1024;
    std::printf("archive: %.2f GiB compressed, %.2f GiB in %zu files\n",
                static_cast<double>(fs::file_size(file)) / gib,
                static_cast<double>(contentBytes) / gib, files);

    std::vector<double> tar, ours;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool tarTurn = (round + turn) % 2 == 0; // alternate who goes first
            const fs::path out = folder / "out";
            const double seconds = tarTurn ? TimeTar(file, out) : TimeOurs(file, out, contentBytes);
            fs::remove_all(out);
            sync();
            if (seconds < 0) {
                std::fprintf(stderr, "%s failed\n", tarTurn ? "tar" : "UnpackArchive");
                return 1;
            }
            (tarTurn ? tar : ours).push_back(seconds);
            std::printf("round %d: %-14s %.2f s\n", round + 1, tarTurn ? "tar" : "UnpackArchive",
                        seconds);
            std::fflush(stdout);
        }
    }
    const double tarMedian = Median(tar);
    const double oursMedian = Median(ours);
    std::printf("tar --zstd -xf: median %.2f s (%.0f MiB/s unpacked; runs%s)\n", tarMedian,
                static_cast<double>(contentBytes) / tarMedian / (1 << 20), List(tar).c_str());
    std::printf("UnpackArchive:  median %.2f s (%.0f MiB/s unpacked; runs%s)\n", oursMedian,
                static_cast<double>(contentBytes) / oursMedian / (1 << 20), List(ours).c_str());
    std::printf("ratio UnpackArchive / tar: %.3f (goal: at most 1.10)\n", oursMedian / tarMedian);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = kDefaultRounds;
    if (const char* text = std::getenv("PELORIN_BENCH_ROUNDS"); text && std::atoi(text) > 0)
        rounds = std::atoi(text);
    if (argc > 1) {
        const fs::path folder = argv[1];
        fs::create_directories(folder);
        const int status = Run(folder, rounds);
        std::error_code error;
        fs::remove_all(folder / "out", error);
        return status;
    }
    std::string tmpl = (fs::temp_directory_path() / "pelorin-unpack-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const int status = Run(tmpl, rounds);
    std::error_code error;
    fs::remove_all(tmpl, error);
    return status;
}
