/*
 * Keeps two scales in step: the content position from 0 to maximum, and the thumb's offset in
 * pixels along the bar. SetRange and SetBarLength supply the extents, and SetPosition and
 * MoveThumbBy work on the position, from which UpdateThumb derives the thumb again. The wheel
 * functions stand apart from the model and return numbers for the caller to apply.
 */
#include "ui/controls/scroll_math.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace ui {

int MulDivAwayFromZero(int a, int b, int c) {
    if (c == 0)
        return 0;
    const long long num = static_cast<long long>(a) * b;
    const long long q = num / c;
    const long long r = num % c;
    if (r == 0)
        return static_cast<int>(q);
    // The sign comes from the operands because a quotient of 0 carries none: -1 * 1 / 4 gives q 0
    // and r -1, and the result is -1.
    const bool negative = (num < 0) != (c < 0);
    return static_cast<int>(negative ? q - 1 : q + 1);
}

void ScrollModel::SetRange(int visibleExtent, int totalExtent) {
    visible = visibleExtent;
    total = totalExtent;
    const long long room = static_cast<long long>(total) - visible;
    maximum = room > INT_MAX ? INT_MAX : static_cast<int>(room);
    if (maximum <= 0) {
        maximum = 0;
        position = 0;
        hidden = true;
        return;
    }
    position = std::clamp(position, 0, maximum);
    // Must be cleared before UpdateThumb, which returns early while the bar is hidden.
    hidden = false;
    UpdateThumb();
}

void ScrollModel::SetBarLength(int length) {
    barLength = length;
    UpdateThumb();
}

void ScrollModel::UpdateThumb() {
    if (hidden || total == 0)
        return;
    // A bar of 200 with 100 of 400 visible gives a thumb of 50; position 150 of 300 then puts it
    // at offset 75.
    thumbLength =
        std::max(static_cast<int>(static_cast<long long>(barLength) * visible / total), kMinThumb);
    thumbOffset = maximum > 0 ? MulDivAwayFromZero(barLength - thumbLength, position, maximum) : 0;
}

int ScrollModel::SetPosition(int pos) {
    const int old = position;
    position = std::clamp(pos, 0, maximum);
    UpdateThumb();
    return position - old;
}

int ScrollModel::MoveThumbBy(int d) {
    const int room = barLength - thumbLength;
    if (room <= 0 || maximum <= 0)
        return 0;
    d = std::clamp(d, -thumbOffset, room - thumbOffset);
    // Rounding away from zero lets a one-pixel drag move the position even when maximum is smaller
    // than room.
    const int change = MulDivAwayFromZero(d, maximum, room);
    return SetPosition(position + change);
}

int WheelStep(int delta, int wheelMove) {
    if (wheelMove != 0)
        return wheelMove;
    return std::abs(delta) / 120 * 65;
}

int WheelPosition(int position, int maximum, int delta, int wheelMove) {
    const int step = WheelStep(delta, wheelMove);
    if (delta <= 0)
        return std::min(position + step, maximum);
    return std::max(position - step, 0);
}

} // namespace ui
