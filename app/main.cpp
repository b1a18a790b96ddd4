// pelorin: the desktop program. One instance per user; a second start hands its command line to
// the first and ends.

#include "app/k_app.h"
#include "runtime/log.h"
#include "platform/bundled_resources.h"
#include "platform/native_window.h"
#include "support/utf.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // The start decodes pictures and reads documents of some hundred KiB each, then idles for
    // hours. With the allocator's adaptive limits those blocks land in the heap once freed and
    // stay resident; fixed limits map large blocks apart and give a freed heap top back at once.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
    KLog::StaticInit();
    // Every window carries the program's class and its icon 129 (drawn at 1x and 2x), so a
    // panel matches them with the menu entry and shows our icon.
    std::vector<std::string> icons;
    for (const char* path : {"/pelorin/res/129.png", "/pelorin/res/129_2.0.png"}) {
        if (std::optional<std::string> png = platform::LookupBundledResource(path))
            icons.push_back(std::move(*png));
    }
    platform::SetProgramIdentity("pelorin", icons);
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(cf::Utf8ToWide(argv[i]));
    KApp app;
    return app.Main(JoinCommandLine(arguments));
}
