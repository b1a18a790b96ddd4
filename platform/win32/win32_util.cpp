/*
 * Wraps the wide Win32 API for paths, folders, files, error texts and process look-ups, and
 * signals failure through what it returns, such as an empty optional, false or an invalid handle.
 * The functions that create, move or delete files take program paths and convert them with OsPath
 * first, while IsExistingFolder expects the converted form. An atomic replacement runs as a chain:
 * CreateTempBeside, WriteAll, a flush, closing the handle, then MoveOver, with DeleteQuietly when
 * a step fails. The only state shared between calls is the counter that numbers temporary files.
 */
#include "platform/win32/win32_util.h"

#include <sddl.h>

#include <atomic>
#include <utility>

namespace platform::win32 {

namespace {

// The longest path the wide APIs take, "\\?\" form included.
constexpr std::size_t kMaxWidePath = 32767;

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The separator after the colon is required: "C:\x" passes, while "C:x", which is relative to the
// drive's current folder, does not.
bool IsDriveFullPath(std::wstring_view path) {
    return path.size() >= 3 &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && IsSeparator(path[2]);
}

// The "\\?\" and "\\.\" forms are excluded, so OsPath does not put a second prefix on them.
bool IsUncPath(std::wstring_view path) {
    return path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != L'?' &&
           path[2] != L'.';
}

} // namespace

std::vector<BYTE> ProcessUserSid(HANDLE process) {
    HANDLE raw = nullptr;
    if (process == nullptr || !::OpenProcessToken(process, TOKEN_QUERY, &raw)) {
        return {};
    }
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), ::TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    // The first call has no buffer and is expected to fail; it only reports the size. A size still
    // 0 means even that was not learned.
    if (size == 0 ||
        !::GetTokenInformation(token.Get(), ::TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const BYTE*>(sid);
    // The SID lies inside buffer, so its bytes are copied out before buffer goes. Callers can then
    // compare two users as plain vectors.
    return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

std::optional<std::wstring> OsPath(std::wstring_view path) {
    if (path.empty() || path.find(L'\0') != std::wstring_view::npos ||
        path.size() >= kMaxWidePath) {
        return std::nullopt;
    }
    std::wstring native(path);
    // Relative paths come back unchanged whatever their length, since the prefix is added only to
    // drive and share paths.
    if (native.size() < MAX_PATH || !(IsDriveFullPath(native) || IsUncPath(native))) {
        return native;
    }
    // The "\\?\" form is taken literally, so it must be a clean full path first.
    DWORD needed = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    if (needed == 0 || needed >= kMaxWidePath) {
        return std::nullopt;
    }
    std::wstring full(needed, L'\0');
    DWORD got = ::GetFullPathNameW(native.c_str(), needed, full.data(), nullptr);
    // needed counts the terminator and a successful got does not, so got reaching needed means the
    // result no longer fitted.
    if (got == 0 || got >= needed) {
        return std::nullopt;
    }
    full.resize(got);
    // "C:\x" becomes "\\?\C:\x". A share path first loses its two leading separators:
    // "\\server\share\x" becomes "\\?\UNC\server\share\x".
    std::wstring prefixed = IsUncPath(full) ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    if (prefixed.size() >= kMaxWidePath) {
        return std::nullopt;
    }
    return prefixed;
}

std::wstring ErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    // IGNORE_INSERTS is needed because no arguments are passed for messages that contain
    // placeholders such as %1.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length != 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return text.empty() ? L"error " + std::to_wstring(code) : text;
}

std::optional<std::wstring> EnvText(const wchar_t* name) {
    DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed <= 1) {
        return std::nullopt; // unset (0) or empty (1: just the terminator)
    }
    std::wstring value(needed, L'\0');
    DWORD got = ::GetEnvironmentVariableW(name, value.data(), needed);
    // The variable may have changed since its size was asked; a longer value makes got reach
    // needed and is treated as a failure.
    if (got == 0 || got >= needed) {
        return std::nullopt;
    }
    value.resize(got);
    return value;
}

std::optional<std::wstring> ModuleFilePath(HMODULE module) {
    // GetModuleFileNameW cuts the name to the buffer without saying so except by filling it.
    for (DWORD size = MAX_PATH; size <= kMaxWidePath * 2; size *= 2) {
        // The sizes run 260, 520 and so on up to 33280, the first one above kMaxWidePath; the
        // next, 66560, ends the loop.
        std::wstring path(size, L'\0');
        DWORD got = ::GetModuleFileNameW(module, path.data(), size);
        if (got == 0) {
            return std::nullopt;
        }
        if (got < size) {
            path.resize(got);
            return path;
        }
    }
    return std::nullopt;
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    // "C:\App\run.exe" gives "C:\App\", so a file name can be appended directly.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

bool IsExistingFolder(const std::wstring& osPath) {
    const DWORD attributes = ::GetFileAttributesW(osPath.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MakeFolderTree(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    // This check also ends the recursion: climbing stops at the nearest parent that already
    // exists.
    if (IsExistingFolder(*native)) {
        return true;
    }
    std::wstring trimmed = path;
    // With a trailing separator left on, "C:\a\b\" would yield "C:\a\b" as its own parent.
    while (!trimmed.empty() && IsSeparator(trimmed.back())) {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0) {
        const std::wstring parent = trimmed.substr(0, slash);
        // A drive ("C:") or a share's root cannot be made; it is there or the path is wrong.
        const bool isRoot =
            (parent.size() == 2 && parent[1] == L':') ||
            (IsUncPath(trimmed) && parent.find_first_of(L"\\/", 2) == std::wstring::npos);
        // For "C:\a" the parent is "C:", and for "\\server\share" it is "\\server"; both count as
        // roots, so no attempt is made to create them.
        if (!isRoot && !MakeFolderTree(parent)) {
            return false;
        }
    }
    if (::CreateDirectoryW(native->c_str(), nullptr)) {
        return true;
    }
    // Another thread or process may have made the folder since the first check, which is a
    // success. A file of the same name is not.
    return ::GetLastError() == ERROR_ALREADY_EXISTS && IsExistingFolder(*native);
}

UniqueHandle CreateTempBeside(const std::wstring& path, std::wstring& tempName) {
    static std::atomic<unsigned> counter{0};
    if (path.empty() || IsSeparator(path.back())) {
        return UniqueHandle();
    }
    // The process id keeps processes apart and the atomic counter keeps calls within one apart. A
    // leftover file from an earlier process with the same id only costs an attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = path + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                   std::to_wstring(counter++);
        auto native = OsPath(tempName);
        if (!native) {
            return UniqueHandle();
        }
        // CREATE_NEW fails on an existing name, so a file already there is never opened or
        // truncated.
        UniqueHandle file(::CreateFileW(native->c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.Valid()) {
            return file;
        }
        // Only a name collision is worth another number; an error such as a missing folder would
        // repeat each time.
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return UniqueHandle();
        }
    }
    return UniqueHandle();
}

bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB; 2.5
        // GiB takes at least three writes.
        const DWORD chunk =
            bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        // A successful write of 0 bytes is treated as failure, since the loop would otherwise make
        // no progress.
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

bool MoveOver(const std::wstring& from, const std::wstring& to) {
    auto source = OsPath(from);
    auto target = OsPath(to);
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy
    // and delete.
    return source && target &&
           ::MoveFileExW(source->c_str(), target->c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

void DeleteQuietly(const std::wstring& path) {
    if (auto native = OsPath(path)) {
        ::DeleteFileW(native->c_str());
    }
}

bool ReplaceFileAtomically(const std::wstring& path, std::string_view bytes) {
    std::wstring temp;
    UniqueHandle file = CreateTempBeside(path, temp);
    if (!file.Valid()) {
        return false;
    }
    bool ok = WriteAll(file.Get(), bytes) && ::FlushFileBuffers(file.Get());
    // The close stands before "&& ok" so it runs even after a failed write, and its own failure
    // still counts. Release gives up ownership, so the handle is not closed twice.
    ok = ::CloseHandle(file.Release()) && ok;
    ok = ok && MoveOver(temp, path);
    if (!ok) {
        DeleteQuietly(temp);
    }
    return ok;
}

OpenToAllSecurity::OpenToAllSecurity() {
    // The null DACL is set directly: not every system reads it from SDDL. The label comes from
    // SDDL; a system that does not know integrity labels still gets the open DACL.
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, nullptr, FALSE)) {
        return;
    }
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1,
                                                               &label_, nullptr)) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL sacl = nullptr;
        if (::GetSecurityDescriptorSacl(label_, &present, &sacl, &defaulted) && present) {
            ::SetSecurityDescriptorSacl(&descriptor_, TRUE, sacl, FALSE);
        }
    }
    // attributes_ points at this object's own descriptor_, so the object must outlive each use of
    // Attributes(), and a member-wise copy would point back at the original.
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    // Set last, so an early return above leaves Attributes() null.
    ready_ = true;
}

OpenToAllSecurity::~OpenToAllSecurity() {
    if (label_ != nullptr) {
        ::LocalFree(label_);
    }
}

} // namespace platform::win32
