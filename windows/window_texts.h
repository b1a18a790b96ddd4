#pragma once
// The texts and placements the deployment windows compute from engine figures, kept apart from the
// windows so each rule reads (and is tested) on its own. Speeds and times come from the speed
// meter's own texts; nothing here formats them a second time.

#include "engine/package_install.h"
#include "engine/disk_space.h"
#include "engine/model_catalogue.h"
#include "engine/model_fit.h"
#include "engine/speed_meter.h"
#include "platform/geometry.h"

#include <cstdint>
#include <optional>
#include <string>

// The two progress lines of the deploy window: 2010 on the start button's place, 2011 below it.
struct ProgressLines {
    std::wstring progress;
    std::wstring detail;
};

enum class TransferKind { Installers, Model };

// A download or pull figure: "(0%)" and no detail while the total is unknown; otherwise the
// percentage (capped at 100), the speed and, when there is one, the time left.
ProgressLines TransferProgressLines(TransferKind kind, const SpeedMeter::Reading& reading);
// An installer run, from its elapsed and estimated milliseconds.
ProgressLines InstallProgressLines(int elapsedMs, int estimateMs);

// "下载失败(<code>)，请重试！", followed by the engine's reason when it gave one.
std::wstring DeployFailureText(int code, const std::wstring& reason = L"");
// The reason a step could not start for want of disk space, for the failure line.
std::wstring DiskShortageText(const DiskShortage& shortage);
// A catalogue row's verdict on this machine, in words, and the style class that colours it.
struct FitLook {
    std::wstring text;
    const char* styleClass;
};
FitLook ModelFitLook(ModelFit fit);

// What a person is told of a problem the deployment named; empty for none.
std::wstring DeployProblemText(DeployProblem problem);

// "剩余空间: %.2f GB" of a byte count (units of 2^30).
std::wstring FreeSpaceText(std::uint64_t freeBytes);
// The install folder made from a folder the user picked: the folder with exactly one separator
// and "VoroDSAi" after it. Empty for an empty pick.
std::wstring InstallDirFromPickedFolder(const std::wstring& picked);

// "v" followed by the installed version (just "v" when unknown).
// The version this program was built as.
std::wstring ProgramVersion();
// "v" and the version recorded for the installed program, else the program's own version (a
// program installed without a recorded version, or run from a build).
std::wstring VersionText(const std::wstring& displayVersion,
                         const std::wstring& ownVersion = ProgramVersion());

// The hardware line of a model row.
std::wstring ModelRequirementLine(const ModelEntry& entry);
// Percentage of a row whose pull runs: "%.2f%%" while the total is known, else "0%".
std::wstring PullPercentText(double done, double total);

// Where the work area centres a window of that size: measured from the screen origin (the work
// area's own offset is not added), never negative.
platform::Point CentredOnWorkArea(const platform::Rect& workArea, int width, int height);

// The settings popup: 174 x 72 scaled, its right edge 88 (scaled) left of the owner's right edge,
// 42 (scaled) below the owner's top. `scale` is the window scaling controller's operation.
template <class Scale>
platform::Rect SettingsPopupRect(const platform::Rect& owner, const Scale& scale) {
    const int width = scale(174);
    const int height = scale(72);
    const int left = owner.right - scale(88) - width;
    const int top = owner.top + scale(42);
    return {left, top, left + width, top + height};
}
