// Linked into every test program (through the test framework's link interface, see
// tests/CMakeLists.txt), so no test can run without it.
//
// Each run of a test program gets a temporary folder of its own. Everything the run makes in the
// temporary folder (and so every stand-in program it installs or copies) lies inside, and the
// engine's stops by program name are confined to it: a test stopping "the model server" never
// reaches a real one of the user's, nor the stand-ins of a test running beside it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <random>
#else
#include <unistd.h>
#endif

namespace {

std::filesystem::path& RunFolder() {
    static std::filesystem::path folder;
    return folder;
}

void Fail(const char* what) {
    std::fprintf(stderr, "test run: %s\n", what);
    std::abort();
}

void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    if (_putenv_s(name, value.c_str()) != 0)
        Fail("cannot set the environment");
#else
    if (::setenv(name, value.c_str(), 1) != 0)
        Fail("cannot set the environment");
#endif
}

void RemoveRunFolder() {
    std::error_code error;
    std::filesystem::remove_all(RunFolder(), error);
}

// Before any other static initialiser of the program, so nothing sees the temporary folder
// before it is the run's own.
__attribute__((constructor(101))) void EnterRunFolder() {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(error);
    if (error)
        Fail("no temporary folder");
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100 && RunFolder().empty(); ++attempt) {
        const auto candidate = parent / ("pelorin-run-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, error))
            RunFolder() = candidate;
    }
    if (RunFolder().empty())
        Fail("cannot make the run's folder");
    const std::string folder = RunFolder().string();
    SetVariable("TMP", folder);
    SetVariable("TEMP", folder);
#else
    // A short name: the tests' runtime folders, with their sockets, lie below it.
    std::string pattern = (parent / "prun-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        Fail("cannot make the run's folder");
    RunFolder() = pattern;
    SetVariable("TMPDIR", pattern);
#endif
    SetVariable("PELORIN_KILL_SCOPE", RunFolder().string());
    std::atexit(RemoveRunFolder);
}

} // namespace
