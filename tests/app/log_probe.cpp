// Writes log lines as the program would, for the log tests:
//   log_probe lines TEXT...      one line per TEXT, written whatever the switch says
//   log_probe threads N          two threads writing N lines each at the same time
//   log_probe bare TEXT          one line, with no earlier use of the log at all
// The first line (but in "bare") reports the switch as "enabled=0" or "enabled=1".

#include "runtime/log.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::wstring Widen(const char* s) {
    return std::wstring(s, s + std::strlen(s));
}

void WriteMany(int count, const wchar_t* tag) {
    for (int i = 0; i < count; ++i)
        KLogLine() << tag << L" line " << i << L" of " << static_cast<unsigned long>(count);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "bare") == 0) {
        KLogLine() << Widen(argv[2]);
        return 0;
    }
    KLog::StaticInit();
    KLogLine() << L"enabled=" << (KLog::IsEnabled() ? 1 : 0);
    if (argc >= 2 && std::strcmp(argv[1], "lines") == 0) {
        for (int i = 2; i < argc; ++i)
            KLogLine() << Widen(argv[i]);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "threads") == 0) {
        const int n = std::atoi(argv[2]);
        std::thread a(WriteMany, n, L"alpha");
        std::thread b(WriteMany, n, L"beta");
        a.join();
        b.join();
        return 0;
    }
    return 2;
}
