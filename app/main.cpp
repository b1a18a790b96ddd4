// pelorin: the desktop program. One instance per user; a second start hands its command line to
// the first and ends.

#include "app/k_app.h"
#include "app/log.h"
#include "support/utf.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    KLog::StaticInit();
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(cf::Utf8ToWide(argv[i]));
    KApp app;
    return app.Main(JoinCommandLine(arguments));
}
