#pragma once
// The package configuration: where the two outside installers come from and how each is run
// silently. It ships as data/pelor_config.dat (an INI text in the scrambled container) and a fresh
// copy is fetched from the resource server at the start of every deployment run.
//
// Values read by the engine (section / key, names in lower case):
//   ollama  / kind, pkg_url, install_cmd, pkg_sha256, pkg_sha256_list, pkg_size
//   chatbox / the same (see engine/package_source.h)
// An absent or empty value means "keep the built-in default"; the defaults live with the caller.

#include "engine/net.h"
#include "support/ini_wrapper.h"

#include <mutex>
#include <string>
#include <string_view>

class PackageConfig {
public:
    // The value, empty when absent. Safe to call while another thread loads a new copy.
    std::wstring GetString(std::wstring_view section, std::wstring_view key) const;

    // Replaces the whole content by the parse of `text` (INI, read from its first "["). The
    // result is the parser's: false when the text has no section or a line it cannot read.
    bool Parse(std::wstring_view text);

private:
    mutable std::mutex lock_;
    cf::ini::KIniWrapper ini_;
};

// The process-wide configuration, created and loaded from the local file on first use.
PackageConfig& GetPackageConfig();

// Reads data/pelor_config.dat. True when the file was read and parsed; a file that is missing or
// cannot be read leaves the previous content as it was.
bool LoadPackageConfig(PackageConfig& config);

// Downloads a fresh copy from the resource server into the data folder (through a ".tmp" file
// beside it, 10 s limit). True when a new copy was moved into place; on failure the local file
// stays as it was and no temporary file is left. Call LoadPackageConfig afterwards to use it.
bool RefreshPackageConfig(PackageConfig& config, net::IDownloadProgress* progress = nullptr);

// Reads the resource server's copy into `config` without keeping it anywhere, for a look that
// changes nothing on disk. True when a copy came and parsed. Meant for a fresh `config`: a copy
// that does not parse may leave a part of itself there.
bool FetchPackageConfig(PackageConfig& config);

// Remote path of the configuration below the resource server's address: each platform's copy
// names the packages made for it ("/client/pelor/config/linux/pelor_config.dat" here), beside the
// first one's "/client/pelor/config/pelor_config.dat".
std::wstring PackageConfigRemotePath();
inline constexpr wchar_t kPackageConfigFileName[] = L"pelor_config.dat";
inline constexpr long kPackageConfigTimeoutSeconds = 10;
