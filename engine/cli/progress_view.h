#pragma once
// Progress on the command line. On a terminal one line is redrawn in place (at most ten times a
// second, and at once when the phase changes); otherwise, for logs and scripts, a plain line is
// written when a phase starts and at each further tenth of it.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

class ProgressView {
public:
    using Clock = std::function<std::uint64_t()>; // milliseconds

    ProgressView(std::FILE* out, bool terminal, Clock clock = nullptr);
    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;

    // Progress of a phase: its name, the percentage (0..100) and a detail such as speed and time
    // left (may be empty). May be called from any thread.
    void Update(const std::string& phase, double percent, const std::string& detail);
    // A line that stays: ends a redrawn line first.
    void Line(const std::string& text);

private:
    void Draw(const std::string& text);

    std::mutex lock_;
    std::FILE* out_;
    bool terminal_;
    Clock clock_;
    bool live_ = false; // a redrawn line is on the terminal
    std::string phase_;
    int tenth_ = -1; // tenths of the phase already written (plain lines)
    std::uint64_t lastDraw_ = 0;
};

// "42.10%" style.
std::string FormatPercent(double percent);
