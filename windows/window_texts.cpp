/*
 * Turns engine figures and states into the wording, style classes and positions that windows
 * display. The functions keep no state of their own: each result follows from the arguments, apart
 * from the built-in program version. Number lines go through one bounded formatter, and the
 * transfer and row percentages share one test for a usable total. Missing figures, such as an
 * unknown total or a zero estimate, take fixed wording instead of a computed value.
 */
#include "windows/window_texts.h"

#include "platform/folders.h"
#include "support/utf.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

namespace {

// Holds at most 511 characters; swprintf returns a negative count for longer text, which becomes
// an empty string rather than a cut one. Wide strings must be passed as pointers for %ls, hence
// the c_str() calls.
template <class... Args> std::wstring Format(const wchar_t* format, Args... args) {
    wchar_t buffer[512];
    const int written = std::swprintf(buffer, sizeof buffer / sizeof buffer[0], format, args...);
    return written < 0 ? std::wstring() : std::wstring(buffer, static_cast<std::size_t>(written));
}

bool IsSeparator(wchar_t c) {
    return c == platform::kPathSeparator || c == L'/' || c == L'\\';
}

// A total below one whole byte (or not a number) is no total yet.
bool HasWholeTotal(double total) {
    // A comparison with NaN is false, so NaN is turned down along with 0 and 0.5, while 1 passes.
    return std::fabs(total) >= 1;
}

} // namespace

ProgressLines TransferProgressLines(TransferKind kind, const SpeedMeter::Reading& reading) {
    const bool model = kind == TransferKind::Model;
    ProgressLines lines;
    if (!HasWholeTotal(reading.total)) {
        lines.progress = model ? L"大模型正在下载中...(0%)" : L"正在下载中...(0%)";
        return lines;
    }
    const double percent = ProgressPercent(reading.done, reading.total);
    lines.progress =
        Format(model ? L"大模型正在下载中...（%.2f%%)" : L"正在下载中...（%.2f%%)", percent);
    // An empty time drops the whole clause, so no label stands without a value.
    const std::wstring left = FormatTimeLeft(reading.secondsLeft);
    lines.detail = left.empty() ? Format(L"下载速度: %ls", reading.speedText.c_str())
                                : Format(L"下载速度: %ls, 预计剩余时间: %ls",
                                         reading.speedText.c_str(), left.c_str());
    return lines;
}

ProgressLines InstallProgressLines(int elapsedMs, int estimateMs) {
    ProgressLines lines;
    if (estimateMs == 0) {
        lines.progress = L"正在安装中...(0%)";
        return lines;
    }
    lines.progress = Format(L"正在安装中...(%.2f%%)", ProgressPercent(elapsedMs, estimateMs));
    // Whole seconds, cut towards zero: an estimate of 60000 with 12500 elapsed leaves 47. A run
    // past its estimate gives zero or less.
    const long remaining = (static_cast<long>(estimateMs) - elapsedMs) / 1000;
    const std::wstring left = FormatTimeLeft(remaining);
    if (!left.empty())
        lines.detail = Format(L"预计剩余时间: %ls", left.c_str());
    return lines;
}

std::wstring DeployFailureText(int code, const std::wstring& reason) {
    // The reason is appended with no separator, as the fixed part already ends in punctuation.
    std::wstring text = Format(L"下载失败(%d)，请重试！", code);
    if (!reason.empty())
        text += reason;
    return text;
}

std::wstring DiskShortageText(const DiskShortage& shortage) {
    // Joined as UTF-8 and widened once at the end, so the narrow literals here must be UTF-8 too.
    return cf::Utf8ToWide("磁盘空间不足：需要 " + FormatByteSize(shortage.needed) + "，剩余 " +
                          FormatByteSize(shortage.free));
}

FitLook ModelFitLook(ModelFit fit) {
    switch (fit) {
    case ModelFit::Fits:
        return {L"适合本机", "text_fit_good"};
    case ModelFit::Tight:
        return {L"本机配置偏紧，运行较慢", "text_fit_tight"};
    case ModelFit::DoesNotFit:
        return {L"本机配置不足", "text_fit_short"};
    case ModelFit::Unknown:
        // Leaves the switch to share the closing return with any value outside the enumerators.
        break;
    }
    return {L"无法判断本机配置", "text_fit_unknown"};
}

std::wstring DeployProblemText(DeployProblem problem) {
    switch (problem) {
    case DeployProblem::None:
        return {};
    case DeployProblem::NoBuild:
        return L"没有适合本机的安装包";
    case DeployProblem::UnknownKind:
        return L"安装包类型无法识别，请更新程序";
    case DeployProblem::ChecksumUnknown:
        return L"无法取得安装包的校验值";
    case DeployProblem::ChecksumMismatch:
        return L"安装包校验失败，已删除";
    case DeployProblem::WindowsProgram:
        return L"安装包是 Windows 程序，无法在本机运行";
    case DeployProblem::NotAProgram:
        return L"安装包不是可运行的程序";
    case DeployProblem::UnsafeArchive:
        return L"安装包内容不安全，已拒绝";
    case DeployProblem::BrokenArchive:
        return L"安装包已损坏";
    case DeployProblem::NoRoomToUnpack:
        return L"磁盘空间不足，无法解压";
    case DeployProblem::ExtractFailed:
        return L"聊天程序解压失败";
    case DeployProblem::ModelStalled:
        return L"模型下载长时间没有进展，已停止";
    case DeployProblem::ServerStart:
        return L"模型服务未能启动";
    }
    // Reached only by a value outside the enumerators; a new problem needs its own case above, or
    // it shows as no text.
    return {};
}

std::wstring FreeSpaceText(std::uint64_t freeBytes) {
    return Format(L"剩余空间: %.2f GB",
                  static_cast<double>(freeBytes) / (1024.0 * 1024.0 * 1024.0));
}

std::wstring InstallDirFromPickedFolder(const std::wstring& picked) {
    if (picked.empty())
        return {};
    // Trailing separators are cut to one, stopping at a single character so a root survives:
    // "/data//" becomes "/data/", and "/" stays. Either slash counts as a separator on every
    // platform.
    std::wstring folder = picked;
    // A root picked as the root itself keeps its one separator; others get one added.
    while (folder.size() > 1 && IsSeparator(folder.back()) &&
           IsSeparator(folder[folder.size() - 2]))
        folder.pop_back();
    if (!IsSeparator(folder.back()))
        folder += platform::kPathSeparator;
    return folder + L"VoroDSAi";
}

std::wstring VersionText(const std::wstring& displayVersion, const std::wstring& ownVersion) {
    return L"v" + (displayVersion.empty() ? ownVersion : displayVersion);
}

std::wstring ProgramVersion() {
    return cf::Utf8ToWide(PELORIN_VERSION);
}

std::wstring ModelRequirementLine(const ModelEntry& entry) {
    // Zero video memory means none is required, so the line says that instead of printing "0GB+".
    if (entry.gpu == 0)
        return Format(L"大小%ls  ∣  CPU%d核  ∣  内存%dGB+  ∣  显存 非必须", entry.size.c_str(),
                      entry.cpu, entry.memory);
    return Format(L"大小%ls  ∣  CPU%d核  ∣  内存%dGB+  ∣  显存%dGB+", entry.size.c_str(), entry.cpu,
                  entry.memory, entry.gpu);
}

std::wstring PullPercentText(double done, double total) {
    // Without a usable total the row shows a plain "0%", with no decimals and no call to
    // ProgressPercent.
    if (!HasWholeTotal(total))
        return Format(L"%d%%", 0);
    return Format(L"%.2f%%", ProgressPercent(done, total));
}

platform::Point CentredOnWorkArea(const platform::Rect& workArea, int width, int height) {
    // A 600 by 400 window in a 1920 by 1040 area lands at 660, 320. One wider or taller than the
    // area gets 0 on that axis, which keeps its left or top edge from going negative.
    return {std::max(0, (workArea.Width() - width) / 2),
            std::max(0, (workArea.Height() - height) / 2)};
}
