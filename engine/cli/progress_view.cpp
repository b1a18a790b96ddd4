#include "engine/cli/progress_view.h"

#include "engine/speed_meter.h"
#include "platform/clock.h"

#include <cmath>
#include <utility>

namespace {

constexpr std::uint64_t kRedrawIntervalMs = 100;

} // namespace

std::string FormatPercent(double percent) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", percent);
    return text;
}

ProgressView::ProgressView(std::FILE* out, bool terminal, Clock clock)
    : out_(out), terminal_(terminal), clock_(clock ? std::move(clock) : platform::TickCountMs) {}

void ProgressView::Update(const std::string& phase, double percent, const std::string& detail) {
    std::lock_guard guard(lock_);
    const bool newPhase = phase != phase_;
    if (newPhase) {
        phase_ = phase;
        tenth_ = -1;
    }
    std::string text = phase + "  " + FormatPercent(percent);
    if (!detail.empty())
        text += "  " + detail;

    if (!terminal_) {
        // Percentages arrive clamped, but a line must never rest on an undefined cast.
        const int tenth = SaturatingInt32(std::floor(percent / 10));
        if (tenth < tenth_)
            tenth_ = -1; // started over (the next part of a model)
        if (!newPhase && tenth <= tenth_)
            return;
        tenth_ = tenth;
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
        return;
    }
    const std::uint64_t now = clock_();
    if (!newPhase && percent < 100 && now - lastDraw_ < kRedrawIntervalMs)
        return;
    lastDraw_ = now;
    Draw(text);
}

void ProgressView::Draw(const std::string& text) {
    // Back to the start of the line and clear it, then the new text.
    std::fputs(("\r\033[K" + text).c_str(), out_);
    std::fflush(out_);
    live_ = true;
}

void ProgressView::Line(const std::string& text) {
    std::lock_guard guard(lock_);
    if (live_) {
        std::fputc('\n', out_);
        live_ = false;
    }
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
    // The next progress report starts its phase afresh.
    phase_.clear();
}
