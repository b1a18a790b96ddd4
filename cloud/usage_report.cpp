#include "cloud/usage_report.h"

#include "cloud/ab_test.h"
#include "cloud/infostat/infostat_abi.h"
#include "cloud/install_identity.h"
#include "cloud/switch_wrap.h"
#include "cloud/system_info.h"
#include "engine/install_layout.h"
#include "engine/settings.h"
#include "platform/dynamic_library.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "support/utf.h"

namespace {

constexpr wchar_t kUsageLibraryName[] = L"infostat";
constexpr wchar_t kDataFolderName[] = L"tddata";
// Prefix of the properties the library adds on its own.
constexpr wchar_t kPresetPrefix[] = L"pc_";
constexpr wchar_t kDebugSwitchKey[] = L"software\\logswitch";
constexpr wchar_t kDebugSwitchValue[] = L"debug";

// The library's debug mode: a non-zero DWORD "debug" under the machine's logswitch key. Read once.
bool DebugFlag() {
    static const bool debug = [] {
        const auto value =
            platform::RegRead(platform::RegRoot::LocalMachine, kDebugSwitchKey, kDebugSwitchValue);
        return value && value->type == platform::RegType::Dword && value->dword != 0;
    }();
    return debug;
}

// NUL-terminated UTF-16 for the library's interface.
class Utf16Arg {
public:
    explicit Utf16Arg(std::wstring_view text) : text_(cf::WideToUtf16(text)) {}
    operator const char16_t*() const { return text_.c_str(); }

private:
    std::u16string text_;
};

// One use of the library: an initialised instance and one properties object, released together.
// Empty (both null) when anything on the way fails; the library itself stays loaded either way.
class UsageReporter {
public:
    UsageReporter() { Open(); }
    ~UsageReporter() { Close(); }
    UsageReporter(const UsageReporter&) = delete;
    UsageReporter& operator=(const UsageReporter&) = delete;

    InfostatInstance* instance() const { return instance_; }
    InfostatProperties* properties() const { return properties_; }

    void SetInt(const wchar_t* name, std::int32_t value) {
        if (properties_)
            properties_->ops->setInt(properties_, Utf16Arg(name), value);
    }
    void SetText(const wchar_t* name, const std::wstring& value) {
        if (properties_)
            properties_->ops->setText(properties_, Utf16Arg(name), Utf16Arg(value));
    }

private:
    void Open() {
        // The library's private dependencies ("depdlls" beside it) are found by the loader (see
        // DynamicLibrary::Open), so nothing has to change for the rest of this process.
        auto library = platform::DynamicLibrary::Open(UsageLibraryPath());
        if (!library)
            return;
        // Never unloaded: the library may keep work of its own going.
        library->KeepLoaded();
        auto getInterface = library->Find<InfostatGetInterfaceFn>(kInfostatGetInterfaceExport);
        auto newProperties = library->Find<InfostatNewPropertiesFn>(kInfostatNewPropertiesExport);
        if (!getInterface || !newProperties)
            return;

        const std::wstring database = UsageDatabaseName(platform::ProgramFileName());
        const std::wstring dataFolder = UsageDataFolder();
        CreateFolderTree(dataFolder);

        properties_ = newProperties(0);
        instance_ = getInterface(&kInfostatInterfaceId);
        if (!properties_ || !instance_) {
            Close();
            return;
        }
        const std::int32_t status = instance_->ops->initialise(
            instance_, Utf16Arg(settings::AnalyticsProject()),
            Utf16Arg(settings::AnalyticsReceiver()), Utf16Arg(dataFolder), Utf16Arg(database),
            DebugFlag() ? 1 : 0);
        if (status < 0) {
            Close();
            return;
        }
        properties_->ops->setPresetPrefix(properties_, Utf16Arg(kPresetPrefix));
    }

    void Close() {
        if (instance_)
            instance_->ops->release(instance_);
        if (properties_)
            properties_->ops->release(properties_);
        instance_ = nullptr;
        properties_ = nullptr;
    }

    InfostatInstance* instance_ = nullptr;
    InfostatProperties* properties_ = nullptr;
};

} // namespace

std::wstring UsageLibraryPath() {
    return platform::PrivateLibraryPath(platform::SharedLibraryFileName(kUsageLibraryName));
}

std::wstring UsageDataFolder() {
    // With the separator at its end: the library takes it as a folder.
    return platform::ProgramStateDir() + kDataFolderName + platform::kPathSeparator;
}

std::wstring UsageDatabaseName(const std::wstring& programFileName) {
    std::wstring stem = programFileName.substr(0, programFileName.rfind(L'.'));
    if (stem.empty())
        return L"";
    for (wchar_t& c : stem) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return stem + L".db";
}

void ReportRegisterCommonProperties() {
    // Gathered before the library is touched.
    const std::wstring uuid = ReadInstallUuid();
    const std::wstring tid1 = ReadTid1();
    const std::wstring tid2 = ReadTid2();
    const std::int32_t abtest = ABTestManager::Instance().IsGroupA() ? 1 : 2;
    const std::int32_t tryNo = ReadTryNo();
    const std::wstring version = ReadDisplayVersion();
    const std::int32_t osVersion = GetReportedOsVersion();

    UsageReporter reporter;
    if (!reporter.instance())
        return;
    reporter.SetInt(L"abtest", abtest);
    reporter.SetText(L"uuid", uuid);
    reporter.SetText(L"tid1", tid1);
    reporter.SetText(L"tid2", tid2);
    reporter.SetInt(L"tryno", tryNo);
    reporter.SetText(L"appversion", version);
    reporter.SetInt(L"osversion", osVersion);
    reporter.SetInt(L"days1", 0);
    reporter.SetInt(L"days2", 0);
    reporter.instance()->ops->setCommonProperties(reporter.instance(), reporter.properties());
}

void ReportMainPageEvent(std::int32_t kind, std::int32_t origin) {
    if (!KSwitchWrap::Instance().IsOn(kReportSwitchGroup, kReportSwitchName))
        return;
    UsageReporter reporter;
    reporter.SetInt(L"action2", kind);
    reporter.SetInt(L"error_code", 0);
    reporter.SetInt(L"pc_from", origin);
    if (InfostatInstance* instance = reporter.instance()) {
        instance->ops->track(instance, Utf16Arg(kMainPageEventName), reporter.properties());
        instance->ops->flush(instance);
    }
}
