/*
 * Answers questions about the machine and the running program: the Windows version as shown to the
 * process and as the system itself has it, the native architecture, the host name, and the
 * executable's name and folder. Two of the queries look up their system function at run time and
 * fall back to another source when the export is absent. The functions share no state and can be
 * called in any order. Failure comes back as an empty optional, an empty string or a default
 * NtVersion, depending on the function.
 */
#include "platform/system_info.h"

#include <windows.h>

#include <vector>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// GetModuleHandleW loads nothing and takes no reference, so this suits modules that stay loaded,
// as ntdll and kernel32 do. Null means the module or the export is absent, and callers test for it
// before calling.
template <class Function> Function SystemExport(const wchar_t* module, const char* name) {
    HMODULE loaded = ::GetModuleHandleW(module);
    return loaded == nullptr ? nullptr
                             : reinterpret_cast<Function>(
                                   reinterpret_cast<void*>(::GetProcAddress(loaded, name)));
}

// Major and minor of the kernel file's own version: the answer when ntdll does not say.
std::optional<NtVersion> KernelFileVersion() {
    wchar_t system[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    // With too small a buffer the call returns the size it needs, so a length of MAX_PATH or more
    // means the path was not written.
    if (length == 0 || length >= MAX_PATH) {
        return std::nullopt;
    }
    const std::wstring kernel = std::wstring(system, length) + L"\\ntoskrnl.exe";
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(kernel.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<BYTE> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (!::GetFileVersionInfoW(kernel.c_str(), 0, size, block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixed == nullptr || fixedSize < sizeof(VS_FIXEDFILEINFO)) {
        return std::nullopt;
    }
    // Major is the high word and minor the low one: 0x000A0000 gives 10 and 0. The build stays 0
    // on this path.
    return NtVersion{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), 0};
}

std::uint16_t ArchitectureOfMachine(USHORT machine) {
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386:
        return kArchitectureX86;
    case IMAGE_FILE_MACHINE_AMD64:
        return kArchitectureAmd64;
    case IMAGE_FILE_MACHINE_ARM64:
        return kArchitectureArm64;
    case IMAGE_FILE_MACHINE_ARMNT:
        return kArchitectureArm;
    case IMAGE_FILE_MACHINE_IA64:
        return kArchitectureIa64;
    default:
        return kArchitectureUnknown;
    }
}

} // namespace

std::optional<OsVersionFacts> QueryOsVersion() {
    // The version the program is shown, compatibility shims included: that is what it asks for.
    OSVERSIONINFOEXW extended{};
    extended.dwOSVersionInfoSize = sizeof extended;
    auto* plain = reinterpret_cast<OSVERSIONINFOW*>(&extended);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    bool extendedOk = ::GetVersionExW(plain) != 0;
    // The call tells the plain structure from the extended one by its size field, so the retry
    // clears everything and sets the smaller size.
    if (!extendedOk) {
        extended = OSVERSIONINFOEXW{};
        extended.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!::GetVersionExW(plain)) {
            return std::nullopt;
        }
    }
#pragma GCC diagnostic pop
    OsVersionFacts facts;
    switch (extended.dwPlatformId) {
    case VER_PLATFORM_WIN32_NT:
        facts.platform = OsPlatform::WindowsNt;
        break;
    case VER_PLATFORM_WIN32_WINDOWS:
        facts.platform = OsPlatform::Windows9x;
        break;
    default:
        facts.platform = OsPlatform::Other;
        break;
    }
    facts.major = extended.dwMajorVersion;
    facts.minor = extended.dwMinorVersion;
    facts.build = extended.dwBuildNumber;
    // Only the extended form has a product type; after the plain retry it is reported as 0.
    facts.productType = extendedOk ? extended.wProductType : 0;
    return facts;
}

NtVersion QueryTrueNtVersion() {
    using RtlGetNtVersionNumbersFunction = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
    if (const auto numbers =
            SystemExport<RtlGetNtVersionNumbersFunction>(L"ntdll.dll", "RtlGetNtVersionNumbers")) {
        DWORD major = 0, minor = 0, build = 0;
        numbers(&major, &minor, &build);
        // For example, 0xF0004A61 is cut to 0x4A61, build 19041.
        return NtVersion{major, minor, build & 0xFFFFu}; // the high bits carry flags
    }
    return KernelFileVersion().value_or(NtVersion{});
}

std::optional<std::uint16_t> QueryNativeArchitecture() {
    // IsWow64Process2 knows the machine even for an emulated program (x64 on ARM64), where
    // GetNativeSystemInfo answers with the emulated one.
    using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    if (const auto isWow64Process2 =
            SystemExport<IsWow64Process2Function>(L"kernel32.dll", "IsWow64Process2")) {
        USHORT process = 0, native = 0;
        // A native machine that ArchitectureOfMachine does not map is not returned as unknown; it
        // falls through to GetNativeSystemInfo.
        if (isWow64Process2(::GetCurrentProcess(), &process, &native) &&
            ArchitectureOfMachine(native) != kArchitectureUnknown) {
            return ArchitectureOfMachine(native);
        }
    }
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture;
}

std::string HostName() {
    // The NetBIOS name in the ANSI code page, as the install identity has always used it.
    char buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof buffer;
    if (!::GetComputerNameA(buffer, &length)) {
        return "";
    }
    // On success length no longer holds the buffer size but the number of characters without the
    // terminator.
    return std::string(buffer, length);
}

std::wstring ProgramFileName() {
    auto exe = win32::ModuleFilePath();
    if (!exe) {
        return L"";
    }
    const std::size_t slash = exe->find_last_of(L"\\/");
    return slash == std::wstring::npos ? *exe : exe->substr(slash + 1);
}

std::wstring ProgramFileDir() {
    auto exe = win32::ModuleFilePath();
    return exe ? win32::FolderOf(*exe) : std::wstring();
}

} // namespace platform
