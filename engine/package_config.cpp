#include "engine/package_config.h"

#include "engine/install_layout.h"
#include "engine/net.h"
#include "engine/settings.h"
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

bool LoadPackageConfig(PackageConfig& config) {
    const std::wstring path = GetProgramDataPath(kPackageConfigFileName);
    if (!FileExists(path))
        return false;
    const std::optional<std::string> text = cf::ReadScrambledFile(path);
    if (!text)
        return false;
    return config.Parse(cf::Utf8ToWide(*text));
}

bool RefreshPackageConfig(PackageConfig& /*config*/, net::IDownloadProgress* progress) {
    const std::wstring local = GetProgramDataPath(kPackageConfigFileName);
    const std::wstring temporary = local + L".tmp";
    if (FileExists(temporary))
        DeleteFileSilent(temporary);

    const std::wstring url = settings::ResourceServer() + kPackageConfigRemotePath;
    const int result = net::DownloadToFile(temporary, url, kPackageConfigTimeoutSeconds, nullptr,
                                           nullptr, progress);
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
