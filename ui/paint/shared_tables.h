#pragma once
// Start-up loading of the framework's shared tables: skins (10000), style classes (10001), the
// string table of the install channel (10002 / 10003), then the optional extension tables that
// loose files may supply (strings 160010 override, skins 160011 replace, styles 160012 add).

#include <string>
#include <string_view>

namespace ui {

constexpr int kSkinsResource = 10000;
constexpr int kStylesResource = 10001;
constexpr int kSkinsExtension = 160011;
constexpr int kStylesExtension = 160012;

// Loads the tables from whatever the process-wide locator finds. `tid1` / `tid2` are the install
// channel values that choose the string table. Missing or broken documents are skipped.
void LoadSharedTables(std::wstring_view tid1, std::wstring_view tid2);

// The whole start: loose files under "<programDir>data/res", per-scale images under
// "<programDir>ressrc/chs/dpiimg", an emptied image cache, then LoadSharedTables. `programDir` is
// the root of the shipped files, platform::ShippedFilesDir() (share/pelorin/ when installed).
void StartUiResources(const std::wstring& programDir, const std::wstring& programBaseName,
                      std::wstring_view tid1, std::wstring_view tid2);

} // namespace ui
