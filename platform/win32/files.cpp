#include "platform/files.h"

#include <windows.h>

#include "platform/win32/win32_util.h"
#include "support/utf.h"

namespace platform {

using win32::OsPath;
using win32::UniqueHandle;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Facts {
    DWORD attributes = 0;
    std::uint64_t size = 0;
    bool IsFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// What the path names, following a link at its end to what it points to (as stat does); nothing
// when it does not exist or cannot be reached.
std::optional<Facts> FactsOf(const std::wstring& path) {
    auto native = OsPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!native || !::GetFileAttributesExW(native->c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    Facts facts{data.dwFileAttributes,
                (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
    if ((facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return facts;
    }
    UniqueHandle target(::CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!target.Valid() || !::GetFileInformationByHandle(target.Get(), &info)) {
        return std::nullopt; // a link to nothing
    }
    return Facts{info.dwFileAttributes,
                 (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

// Deletes one file (or a link). A read-only mark is cleared first: as on Linux, whether a file can
// be removed depends on its folder, and installers leave such files in trees we remove.
bool DeleteOneFile(const std::wstring& native) {
    if (::DeleteFileW(native.c_str())) {
        return true;
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    return ::SetFileAttributesW(native.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) &&
           ::DeleteFileW(native.c_str());
}

bool IsRealFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Removes every entry of a folder, never following links or junctions: a link inside the tree is
// removed itself, not what it points to.
bool EmptyFolder(const std::wstring& native) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW((native + L"\\*").c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring child = native + L"\\" + name;
        if (IsRealFolder(entry.dwFileAttributes)) {
            ok = EmptyFolder(child) && ::RemoveDirectoryW(child.c_str()) && ok;
        } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ok = ::RemoveDirectoryW(child.c_str()) && ok; // a link or junction to a folder
        } else {
            ok = DeleteOneFile(child) && ok;
        }
    } while (::FindNextFileW(find, &entry));
    ok = ::GetLastError() == ERROR_NO_MORE_FILES && ok;
    ::FindClose(find);
    return ok;
}

// Opens a file for reading whoever else has it open; nothing when it is missing or a folder.
UniqueHandle OpenForReading(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return UniqueHandle();
    }
    UniqueHandle file(::CreateFileW(native->c_str(), GENERIC_READ, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(file.Get()) != FILE_TYPE_DISK) {
        return UniqueHandle();
    }
    return file;
}

// Reads up to `count` bytes (fewer at the end of the file); nothing on a read error.
std::optional<std::string> ReadUpTo(HANDLE file, std::uint64_t count) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        const std::uint64_t left = count - bytes.size();
        const DWORD want = left < sizeof buffer ? static_cast<DWORD>(left) : sizeof buffer;
        DWORD got = 0;
        if (!::ReadFile(file, buffer, want, &got, nullptr)) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, got);
    }
    return bytes;
}

} // namespace

bool PathExists(const std::wstring& path) {
    return FactsOf(path).has_value();
}

bool IsFile(const std::wstring& path) {
    auto facts = FactsOf(path);
    return facts && !facts->IsFolder();
}

bool IsFolder(const std::wstring& path) {
    auto facts = FactsOf(path);
    return facts && facts->IsFolder();
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    auto facts = FactsOf(path);
    if (!facts || facts->IsFolder()) {
        return std::nullopt;
    }
    return facts->size;
}

bool MakeFolder(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    if (::CreateDirectoryW(native->c_str(), nullptr)) {
        return true;
    }
    return ::GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(path);
}

bool RemoveFile(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(native->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ::RemoveDirectoryW(native->c_str()) != 0; // an empty folder or a link to one
    }
    return DeleteOneFile(*native);
}

bool RemoveTree(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(native->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    // A file or a link is removed as it is; only a real folder is walked.
    if (!IsRealFolder(attributes)) {
        return RemoveFile(path);
    }
    std::wstring folder = *native;
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    const bool emptied = EmptyFolder(folder);
    return emptied && ::RemoveDirectoryW(folder.c_str());
}

bool MoveReplace(const std::wstring& from, const std::wstring& to) {
    auto source = OsPath(from);
    auto target = OsPath(to);
    // Across volumes a file is copied and then removed; folders are not moved that way.
    return source && target &&
           ::MoveFileExW(source->c_str(), target->c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED |
                             MOVEFILE_WRITE_THROUGH);
}

bool CopyReplace(const std::wstring& from, const std::wstring& to) {
    auto source = OsPath(from);
    if (!source || !IsFile(from)) {
        return false;
    }
    // Copied beside the target first, so the target is replaced whole or not at all.
    std::wstring temp;
    UniqueHandle placeholder = win32::CreateTempBeside(to, temp);
    auto nativeTemp = OsPath(temp);
    if (!placeholder.Valid() || !nativeTemp) {
        return false;
    }
    placeholder.Reset();
    const bool ok =
        ::CopyFileW(source->c_str(), nativeTemp->c_str(), FALSE) && win32::MoveOver(temp, to);
    if (!ok) {
        win32::DeleteQuietly(temp);
    }
    return ok;
}

std::optional<std::string> ReadWholeFile(const std::wstring& path, std::uint64_t maxBytes) {
    UniqueHandle file = OpenForReading(path);
    LARGE_INTEGER size{};
    if (!file.Valid() || !::GetFileSizeEx(file.Get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
        return std::nullopt;
    }
    // The size is only a hint: the file may grow while we read.
    const std::uint64_t limit = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
    auto bytes = ReadUpTo(file.Get(), limit);
    if (!bytes || bytes->size() > maxBytes) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> ReadFilePrefix(const std::wstring& path, std::size_t count) {
    UniqueHandle file = OpenForReading(path);
    if (!file.Valid()) {
        return std::nullopt;
    }
    return ReadUpTo(file.Get(), count);
}

bool WriteFileAtomic(const std::wstring& path, std::string_view bytes) {
    return OsPath(path) && win32::ReplaceFileAtomically(path, bytes);
}

std::optional<std::wstring> FollowLinks(const std::wstring& path) {
    auto native = OsPath(path);
    if (!native) {
        return std::nullopt;
    }
    const DWORD attributes = ::GetFileAttributesW(native->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return path;
    }
    UniqueHandle target(::CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target.Valid()) {
        return ::GetLastError() == ERROR_CANT_RESOLVE_FILENAME ? std::nullopt
                                                               : std::optional<std::wstring>(path);
    }
    std::wstring resolved(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = ::GetFinalPathNameByHandleW(target.Get(), resolved.data(),
                                                      static_cast<DWORD>(resolved.size()),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (got == 0) {
            return std::nullopt;
        }
        if (got < resolved.size()) {
            resolved.resize(got);
            break;
        }
        resolved.resize(got);
    }
    // "\\?\C:\..." and "\\?\UNC\server\..." back to their plain forms.
    if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\\\" + resolved.substr(8);
    }
    if (resolved.rfind(L"\\\\?\\", 0) == 0) {
        return resolved.substr(4);
    }
    return resolved;
}

OutputFile::~OutputFile() {
    Close();
}

bool OutputFile::Open(const std::wstring& path, Mode mode) {
    Close();
    auto native = OsPath(path);
    if (!native) {
        return false;
    }
    if (mode == Mode::UniqueBeside) {
        std::wstring temp;
        UniqueHandle file = win32::CreateTempBeside(path, temp);
        if (!file.Valid()) {
            return false;
        }
        handle_ = file.Release();
        path_ = temp;
        position_ = 0;
        return true;
    }
    // The link itself is opened, never its target, and then refused.
    UniqueHandle file(::CreateFileW(native->c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    const bool isDisk = ::GetFileType(file.Get()) == FILE_TYPE_DISK;
    LARGE_INTEGER size{};
    if (isDisk && mode == Mode::Truncate && !::SetEndOfFile(file.Get())) {
        return false; // a new handle stands at 0: this empties the file
    }
    if (isDisk && mode == Mode::Keep &&
        (!::GetFileSizeEx(file.Get(), &size) ||
         !::SetFilePointerEx(file.Get(), LARGE_INTEGER{}, nullptr, FILE_END))) {
        return false;
    }
    handle_ = file.Release();
    path_ = path;
    position_ = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

bool OutputFile::Resize(std::uint64_t size) {
    if (handle_ == nullptr || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(handle_, offset, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_)) {
        return false;
    }
    position_ = size;
    return true;
}

std::size_t OutputFile::Write(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (handle_ != nullptr && done < size) {
        const std::size_t left = size - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(handle_, data + done, chunk, &written, nullptr) || written == 0) {
            break;
        }
        done += written;
    }
    position_ += done;
    return done;
}

bool OutputFile::Sync() {
    if (handle_ == nullptr) {
        return false;
    }
    // Devices and pipes cannot be flushed and need not be.
    return ::GetFileType(handle_) != FILE_TYPE_DISK || ::FlushFileBuffers(handle_);
}

bool OutputFile::Close() {
    if (handle_ == nullptr) {
        return true;
    }
    HANDLE handle = handle_;
    handle_ = nullptr;
    return ::CloseHandle(handle) != 0;
}

std::string NativePath(const std::wstring& path) {
    return cf::WideToUtf8(path);
}

std::FILE* OpenCFile(const std::wstring& path, const char* mode) {
    // "N": the handle is not inheritable.
    return ::_wfopen(path.c_str(), (cf::Utf8ToWide(mode) + L"N").c_str());
}

} // namespace platform
