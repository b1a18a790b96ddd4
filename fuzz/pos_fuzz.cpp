// Arbitrary text read as a pos and placed in spans from ordinary to the whole of int, unscaled and
// scaled. Nothing may overflow (the sanitizer stops the run), the item count is 0, 2 or 4, a size
// is never negative, and a pos without an origin leaves the span's corner.
#include "ui/geometry/pos.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Scaling as the program scales: 1.5 times, stopping at the ends of int.
int OneAndAHalf(int value) {
    const long long scaled = static_cast<long long>(value) * 3 / 2;
    return scaled > INT_MAX ? INT_MAX : scaled < INT_MIN ? INT_MIN : static_cast<int>(scaled);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ui::ParseDecimalInt(text);
    const ui::Rect spans[] = {{0, 0, 100, 100},
                              {-50, -50, -10, -10},
                              {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
                              {INT_MAX - 10, INT_MIN, INT_MAX, INT_MIN + 10},
                              {100, 100, 0, 0}};
    const ui::Size sizes[] = {{100, 100}, {0, 0}, {INT_MAX, INT_MAX}, {-5, 7}};
    for (const ui::PosSpec& spec : {ui::ParsePos(text), ui::ParsePos(text, OneAndAHalf)}) {
        if (spec.count != 0 && spec.count != 2 && spec.count != 4)
            std::abort();
        for (const ui::Rect& span : spans) {
            const ui::Point origin = spec.ResolveOrigin(span);
            if (!spec.HasOrigin() && origin != span.Origin())
                std::abort();
        }
        for (const ui::Size available : sizes) {
            const ui::Size sized = spec.ResolveSize(available);
            if (sized.width < 0 || sized.height < 0)
                std::abort();
        }
    }
    return 0;
}
