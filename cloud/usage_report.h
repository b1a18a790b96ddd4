#pragma once
// Usage events, sent through the usage-event library that sits beside the program and is loaded at
// run time. Reporting is fire-and-forget: every failure (no library, a missing export, a library
// that refuses to start) drops the report silently, and nothing else depends on it.

#include <cstdint>
#include <string>

// Event kinds ("action2") of the main-page event.
inline constexpr std::int32_t kMainPageStarted = 1;      // process started, properties registered
inline constexpr std::int32_t kMainPageLoadingDone = 2;  // loading window finished its preparation
inline constexpr std::int32_t kMainPageDeployShown = 20; // deploy window initialised

inline constexpr wchar_t kMainPageEventName[] = L"pelor_main_page";
inline constexpr wchar_t kReportSwitchGroup[] = L"report";
inline constexpr wchar_t kReportSwitchName[] = L"main_page_detail_report_switch";

// Registers the common properties every later event carries: A/B group, install identifier,
// channel pair, package variant, version, operating system. Once at start, after the install
// identifier is ensured.
void ReportRegisterCommonProperties();

// Sends one main-page event of the given kind and origin, while the report switch is on.
void ReportMainPageEvent(std::int32_t kind, std::int32_t origin);

// The library's file (in the program folder) and the folder it keeps its data in.
std::wstring UsageLibraryPath();
std::wstring UsageDataFolder();
// The program's own file name, without folder and extension, in lower case, + ".db"; empty when the
// name is empty.
std::wstring UsageDatabaseName(const std::wstring& programFileName);
