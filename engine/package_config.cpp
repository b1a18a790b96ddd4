#include "engine/package_config.h"

#include "engine/install_layout.h"
#include "engine/net.h"
#include "engine/settings.h"
#include "platform/folders.h"
#include "support/scrambled_file.h"
#include "support/utf.h"

std::wstring PackageConfig::GetString(std::wstring_view section, std::wstring_view key) const {
    std::lock_guard<std::mutex> hold(lock_);
    return ini_.GetString(section, key);
}

bool PackageConfig::Parse(std::wstring_view text) {
    // Parse into a fresh document first so that readers never see a half-filled one.
    cf::ini::KIniWrapper fresh;
    const bool parsed = fresh.Parse(text);
    std::lock_guard<std::mutex> hold(lock_);
    ini_ = std::move(fresh);
    return parsed;
}

PackageConfig& GetPackageConfig() {
    // Function-local statics are created exactly once even when several threads ask at once.
    static PackageConfig* config = [] {
        static PackageConfig instance;
        LoadPackageConfig(instance);
        return &instance;
    }();
    return *config;
}

std::wstring PackageConfigRemotePath() {
    const std::wstring flavour = platform::PackageFlavour();
    return L"/client/pelor/config/" + (flavour.empty() ? flavour : flavour + L"/") +
           L"pelor_config.dat";
}

bool LoadPackageConfig(PackageConfig& config) {
    // The refreshed copy when there is one, else the shipped file (the same file when the program
    // runs from its own folder).
    std::wstring path = GetRefreshedDataPath(kPackageConfigFileName);
    if (!FileExists(path))
        path = GetProgramDataPath(kPackageConfigFileName);
    if (!FileExists(path))
        return false;
    const std::optional<std::string> text = cf::ReadScrambledFile(path);
    if (!text)
        return false;
    return config.Parse(cf::Utf8ToWide(*text));
}

bool RefreshPackageConfig(PackageConfig& /*config*/, net::IDownloadProgress* progress) {
    const std::wstring local = GetRefreshedDataPath(kPackageConfigFileName);
    // The user's state folder may be new; the program's own folder is never made here.
    const std::wstring folder = local.substr(0, local.find_last_of(L'/'));
    if (platform::ProgramStateDir() != platform::ProgramDir() && !FolderExists(folder) &&
        !CreateFolderTree(folder))
        return false;
    // A copy left by an older version under the fixed name.
    const std::wstring legacyTemporary = local + L".tmp";
    if (FileExists(legacyTemporary))
        DeleteFileSilent(legacyTemporary);

    // A fresh, uniquely named file beside the copy: two refreshes never write into each other's
    // file, and nothing planted under a known name is written through.
    std::wstring temporary;
    net::DownloadOptions options;
    options.maxBytes = net::kConfigBodyLimit;
    options.uniqueName = true;
    options.createdPath = &temporary;
    const std::wstring url = settings::ResourceServer() + PackageConfigRemotePath();
    const int result = net::DownloadToFile(local, url, kPackageConfigTimeoutSeconds, options,
                                           nullptr, nullptr, progress);
    if (temporary.empty())
        return false;
    // A body that is not a container (a proxy's error page sent with status 200, for example)
    // would replace a good local copy with one that cannot be read; treat it as a failed refresh.
    if (result != 0 || !cf::ReadScrambledFile(temporary)) {
        DeleteFileSilent(temporary);
        return false;
    }
    if (RenameFileSilent(temporary, local))
        return true;
    DeleteFileSilent(temporary);
    return false;
}

bool FetchPackageConfig(PackageConfig& config) {
    std::string body;
    const std::wstring url = settings::ResourceServer() + PackageConfigRemotePath();
    if (net::FetchText(url, kPackageConfigTimeoutSeconds, net::kConfigBodyLimit, body) != 0)
        return false;
    const std::optional<std::string> text = cf::UnscrambleContainer(body);
    if (!text)
        return false;
    return config.Parse(cf::Utf8ToWide(*text));
}
