#pragma once
// The arithmetic of a list's scroll bar: range, thumb length and offset, moving the thumb by a
// number of pixels, and wheel steps. Pure, so every edge can be tested from a table.

namespace ui {

// a * b / c rounded away from zero (0 when c is 0).
int MulDivAwayFromZero(int a, int b, int c);

struct ScrollModel {
    static constexpr int kMinThumb = 20;

    int barLength = 0; // along the axis
    int visible = 0;
    int total = 0;
    int maximum = 0;
    int position = 0;
    int thumbLength = 0;
    int thumbOffset = 0; // from the bar's start
    bool hidden = true;

    // Takes the visible and total extents; clamps the position; hides the bar when nothing
    // scrolls. Recomputes the thumb.
    void SetRange(int visibleExtent, int totalExtent);
    void SetBarLength(int length);
    // Sets the position (clamped) and recomputes the thumb offset; returns the change.
    int SetPosition(int pos);
    // Moves the thumb by `d` pixels along the bar; returns the position change.
    int MoveThumbBy(int d);
    void UpdateThumb();
};

// Pixels one wheel message scrolls: `wheelMove` when set, else 65 per whole 120 units.
int WheelStep(int delta, int wheelMove);
// The new position after a wheel message: towards the user (delta <= 0) scrolls down.
int WheelPosition(int position, int maximum, int delta, int wheelMove);

} // namespace ui
