// Saves of a watched file reach the window, whichever way the editor saves; other files in the
// same folder do not.

#include "platform/file_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Records the watcher's message when the queue is served on the test's own thread, so the plain
// int needs no lock. Other messages are also answered as handled with result 0, but leave the
// count alone.
class SaveCounter : public platform::IMessageTarget {
public:
    bool HandleMessage(std::uint32_t message, platform::WParam, platform::LParam,
                       platform::LResult& result) override {
        result = 0;
        if (message == platform::WM_APP + 7)
            ++saves;
        return true;
    }
    int saves = 0;
};

// Serves the queue for a while: long enough for the watcher's thread to post.
void PumpFor(std::chrono::milliseconds time) {
    // The steady clock keeps the wait's length right even if the system time is changed.
    const auto end = std::chrono::steady_clock::now() + time;
    platform::Message m;
    while (std::chrono::steady_clock::now() < end) {
        // Queued messages are dispatched back to back; the sleep is taken only when the queue is
        // empty, so the loop does not spin.
        if (platform::PeekMessage(m, true))
            platform::DispatchMessage(m);
        else
            std::this_thread::sleep_for(2ms);
    }
}

TEST(FileWatcherTest, EachKindOfSaveIsReported) {
    char pattern[] = "/tmp/pelorin-watch-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and is
    // read only after this call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path file = dir / "layout.xml";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // watch begins.
    std::ofstream(file) << "first";

    SaveCounter counter;
    const platform::WindowHandle window = platform::RegisterTarget(&counter, L"watch-test");
    auto watcher = platform::WatchFile(file.wstring(), window, platform::WM_APP + 7);
    ASSERT_NE(watcher, nullptr);

    struct Case {
        const char* name;
        std::function<void()> change;
        bool reported;
    };
    const Case cases[] = {
        {"written in place", [&] { std::ofstream(file) << "second"; }, true},
        {"written beside it and renamed over it",
         [&] {
             std::ofstream(dir / ".layout.xml.swp") << "third";
             std::filesystem::rename(dir / ".layout.xml.swp", file);
         },
         true},
        {"another file of the folder", [&] { std::ofstream(dir / "other.xml") << "x"; }, false},
    };
    // The cases share one file and one watcher, so the count restarts for each. One save may post
    // several messages, hence "> 0" instead of an exact number.
    for (const Case& c : cases) {
        counter.saves = 0;
        c.change();
        // The wait runs its full time even after a report, which also gives the unreported case a
        // fair chance to fail.
        PumpFor(200ms);
        EXPECT_EQ(counter.saves > 0, c.reported) << c.name;
    }

    watcher.reset();
    // The count restarts before the write, so only messages dispatched after the watcher's end can
    // raise it.
    counter.saves = 0;
    std::ofstream(file) << "after";
    PumpFor(100ms);
    EXPECT_EQ(counter.saves, 0) << "a destroyed watcher posts nothing";
    platform::UnregisterTarget(window);
    std::filesystem::remove_all(dir);
}

} // namespace
