#include "cloud/install_identity.h"

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "support/ini_wrapper.h"
#include "support/text.h"
#include "support/utf.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using platform::RegRoot;
using platform::RegType;

constexpr wchar_t kVariantFile[] = L"ressrc/chs/uplive.svr";

// A string value as it stands (expand strings are not expanded); empty for anything else, and for
// texts that would not fit a buffer of `bufferUnits` UTF-16 units with their terminator.
std::wstring ReadText(RegRoot root, const wchar_t* key, const wchar_t* name,
                      size_t bufferUnits = 0) {
    const auto value = platform::RegRead(root, key, name);
    if (!value || (value->type != RegType::String && value->type != RegType::ExpandString))
        return L"";
    if (bufferUnits != 0 && cf::WideToUtf16(value->text).size() >= bufferUnits)
        return L"";
    return value->text;
}

// Guards the process-wide identity object's creation.
FirstUseSlot<InstallIdentity> g_identity;

std::optional<Guid> RandomGuid() {
    unsigned char bytes[16];
    if (!platform::RandomBytes(bytes, sizeof bytes))
        return std::nullopt;
    Guid guid;
    guid.data1 =
        static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    guid.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 (random) in the high nibble of the third field, variant 10 in the fourth.
    guid.data3 = static_cast<std::uint16_t>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i)
        guid.data4[i] = bytes[8 + i];
    guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & 0x3F) | 0x80);
    return guid;
}

bool IsAllZero(const Guid& guid) {
    if (guid.data1 != 0 || guid.data2 != 0 || guid.data3 != 0)
        return false;
    for (std::uint8_t b : guid.data4) {
        if (b != 0)
            return false;
    }
    return true;
}

template <class... Args> void AppendFormat(std::string& out, const char* format, Args... args) {
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n > 0)
        out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

} // namespace

std::wstring ReadTid1() {
    return ReadText(RegRoot::LocalMachine, kSetupKey, L"tid1", kIdentityTextBuffer);
}

std::wstring ReadTid2() {
    return ReadText(RegRoot::LocalMachine, kSetupKey, L"tid2", kIdentityTextBuffer);
}

std::wstring ReadInstallPath() {
    std::wstring path =
        ReadText(RegRoot::LocalMachine, kSetupKey, L"installpath", kIdentityTextBuffer);
    if (!path.empty() && path.back() != platform::kPathSeparator)
        path += platform::kPathSeparator;
    return path;
}

int ReadTryNo() {
    // Without an install folder there is no file to read: a bare relative name would depend on
    // whatever folder the process happens to run in.
    const std::wstring folder = ReadInstallPath();
    if (folder.empty())
        return 0;
    return cf::ini::ReadProfileIntFile(folder + kVariantFile, L"Common", L"TryNo", 0);
}

std::wstring ReadDisplayVersion() {
    return ReadText(RegRoot::LocalMachine, kUninstallKey, L"DisplayVersion");
}

std::wstring ReadInstallUuid() {
    return ReadText(RegRoot::ClassesRoot, kIdentityKey, kUuidValue, kIdentityTextBuffer);
}

bool IsAlternateChannel() {
    return ReadTid1() == L"11" && ReadTid2() == L"1";
}

std::string ComposeUuidText(const UuidSources& s) {
    std::string text;
    AppendFormat(text, "%05ld", s.randomNumber);
    if (s.guid && !IsAllZero(*s.guid)) {
        const Guid& g = *s.guid;
        AppendFormat(text, "%08lX%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X",
                     static_cast<unsigned long>(g.data1), unsigned{g.data2}, unsigned{g.data3},
                     unsigned{g.data4[0]}, unsigned{g.data4[1]}, unsigned{g.data4[2]},
                     unsigned{g.data4[3]}, unsigned{g.data4[4]}, unsigned{g.data4[5]},
                     unsigned{g.data4[6]}, unsigned{g.data4[7]});
    }
    // Deliberately not in calendar order: milliseconds, minute, day, year, hour, second, month.
    AppendFormat(text, "%03d%02d%02d%04d%02d%02d%02d", s.now.millisecond, s.now.minute, s.now.day,
                 s.now.year, s.now.hour, s.now.second, s.now.month);
    text += Md5Hex(s.hostName);
    AppendFormat(text, "%010lu", static_cast<unsigned long>(s.freeBytes & 0xFFFFFFFFu));
    return text;
}

std::string Md5Hex(std::string_view bytes) {
    const auto digest = platform::DigestOf(platform::DigestKind::Md5, bytes.data(), bytes.size());
    return digest ? cf::LowerHex(digest->data(), digest->size()) : "";
}

InstallIdentity& InstallIdentity::Instance() {
    return g_identity.Get([] { return new InstallIdentity(); });
}

InstallIdentity::InstallIdentity() {
    // The setup's own identifier wins; the one we store ourselves is the fallback.
    if (platform::RegKeyExists(RegRoot::LocalMachine, kSetupKey))
        uuid_ = ReadText(RegRoot::LocalMachine, kSetupKey, kUuidValue);
    if (uuid_.empty() && platform::RegKeyExists(RegRoot::ClassesRoot, kIdentityKey))
        uuid_ = ReadText(RegRoot::ClassesRoot, kIdentityKey, kUuidValue);
}

std::wstring InstallIdentity::Uuid() const {
    std::lock_guard<std::mutex> hold(lock_);
    return uuid_;
}

void InstallIdentity::EnsureUuid() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!uuid_.empty())
        return;
    uuid_ = GenerateUuid();
    // When the store cannot be written the identifier still serves this run.
    platform::RegWriteString(RegRoot::ClassesRoot, kIdentityKey, kUuidValue, uuid_);
}

UuidSources InstallIdentity::GatherUuidSources() {
    UuidSources s;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    s.randomNumber = std::rand();
    s.guid = RandomGuid();
    s.now = platform::NowLocal();
    s.hostName = platform::HostName();
    s.freeBytes = platform::FreeBytes(L"/").value_or(0);
    return s;
}

std::wstring InstallIdentity::GenerateUuid() {
    // Every part is ASCII, so the text's bytes are the same in any code page.
    return cf::Utf8ToWide(Md5Hex(ComposeUuidText(GatherUuidSources())));
}
