/*
 * Answers questions about the host from uname, gethostname and the /proc/self/exe link. The
 * functions share no state and ask the system again on each call. Failure comes back as an empty
 * optional or an empty string, while an unlisted machine name still yields kArchitectureUnknown.
 */
#include "platform/system_info.h"

#include <cstring>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/linux/posix_util.h"
#include "support/utf.h"

namespace platform {

std::optional<OsVersionFacts> QueryOsVersion() {
    // The query works; it just does not describe a Windows release.
    return OsVersionFacts{};
}

NtVersion QueryTrueNtVersion() {
    return {};
}

std::optional<std::uint16_t> QueryNativeArchitecture() {
    // uname describes the kernel, so a 32-bit program on a 64-bit kernel still learns "x86_64".
    struct utsname name {};
    if (::uname(&name) != 0) {
        return std::nullopt;
    }
    const std::string machine = name.machine;
    if (machine == "x86_64") {
        return kArchitectureAmd64;
    }
    // This exact match has to come before the "arm" prefix test below, which would also accept
    // "arm64".
    if (machine == "aarch64" || machine == "arm64") {
        return kArchitectureArm64;
    }
    if (machine == "ia64") {
        return kArchitectureIa64;
    }
    if (machine == "alpha") {
        return kArchitectureAlpha64;
    }
    // Accepts i386 to i686: for "i686" the size is 4, the first letter is 'i' and substr(2) is
    // "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
        return kArchitectureX86;
    }
    if (machine.rfind("arm", 0) == 0) {
        return kArchitectureArm;
    }
    return kArchitectureUnknown;
}

std::string HostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The zeroed last byte is kept out of the call, so even a cut-off name ends in a null.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return "";
    }
    return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

std::wstring ProgramFileName() {
    auto exe = posix::ReadExeLink("/proc/self/exe");
    if (!exe) {
        return L"";
    }
    const std::size_t slash = exe->find_last_of('/');
    return cf::Utf8ToWide(slash == std::string::npos ? *exe : exe->substr(slash + 1));
}

std::wstring ProgramFileDir() {
    auto exe = posix::ReadExeLink("/proc/self/exe");
    if (!exe) {
        return L"";
    }
    const std::size_t slash = exe->find_last_of('/');
    // The slash stays on the result: "/opt/app/run" gives "/opt/app/".
    return slash == std::string::npos ? L"" : cf::Utf8ToWide(exe->substr(0, slash + 1));
}

} // namespace platform
