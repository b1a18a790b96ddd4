// Arbitrary text loaded as a window layout, laid out at two sizes, clicked and dragged over, and
// painted into a small surface. A layout that does not load must say where, and whatever loads
// must lay out and paint without crashing. The input repeated many times over is tried too as
// the body of a layout, one level each: the check before parsing must keep every recursion over
// the document bounded (an overflowing stack ends the run).
#include "ui/controls/layout_tree.h"
#include "ui/dpi/dpi_manager.h"
#include "ui/views/link_opener.h"

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Exercise(std::string_view text, ui::Size size) {
    ui::LayoutTree tree(nullptr);
    ui::XmlError error;
    if (!tree.Load(text, &error)) {
        if (error.line < 0 || error.column < 0)
            std::abort();
        return;
    }
    tree.Relayout(size);
    tree.Relayout({1, 1});
    tree.Relayout(size);
    ui::ViewInputRouter& input = tree.Input();
    const ui::Point points[] = {{5, 5}, {size.width / 2, size.height / 2}, {size.width - 3, 10}};
    for (const ui::Point p : points) {
        input.MouseMove(p);
        input.LButtonDown(p);
        input.MouseMove({p.x + 7, p.y + 3});
        input.LButtonUp({p.x + 7, p.y + 3});
        input.MouseWheel(p, -120);
    }
    input.MouseLeave();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 48);
    cairo_t* cr = cairo_create(surface);
    tree.Paint(cr, {0, 0, 64, 48});
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        // Links stay here: a fuzz run opens no browser.
        ui::SetLinkOpener([](const std::wstring&) { return true; });
        // Scaled at 1.5, so the numbers of dpiaware layouts pass through the scaling too.
        ui::DpiCoreSettings core;
        core.scalingSwitch = 1;
        core.supportProcess = L"layout_fuzz";
        ui::BkDpiManager::Instance() = ui::BkDpiManager(core, L"layout_fuzz", {true, true, 144});
        return true;
    }();
    (void)ready;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && size <= 64) {
        std::string deep = "<layer><body>";
        while (deep.size() < 200000)
            deep.append(text);
        Exercise(deep, {300, 200});
    }
    Exercise(text, {400, 300});
    return 0;
}
