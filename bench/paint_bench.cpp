// Costs of the drawing primitives a window repaint is made of: a nine-grid skin over a whole
// 836 x 640 window, one small button skin, and a line of Chinese text drawn and measured.
#include "ui/paint/font_pool.h"
#include "ui/paint/image.h"
#include "ui/paint/nine_grid.h"
#include "ui/paint/style.h"
#include "ui/paint/text.h"

#include <benchmark/benchmark.h>

namespace {

// Draws a 30 x 30 grey image with a red 10 x 10 square in its top left corner. Grey has to be
// painted first, as it covers the whole surface. Destroying the context leaves the surface alive
// in the returned image.
ui::BkImage FramedImage() {
    ui::BkImage image = ui::CreateImage({30, 30});
    cairo_t* cr = cairo_create(image.get());
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 10, 10);
    cairo_fill(cr);
    cairo_destroy(cr);
    return image;
}

// Owns an off-screen surface and its drawing context. The surface must stay declared before cr,
// because members are initialised in declaration order and cr is created from it.
struct Target {
    cairo_surface_t* surface;
    cairo_t* cr;
    Target(int w, int h)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)),
          cr(cairo_create(surface)) {}
    ~Target() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

// Shared body of the two nine-grid benchmarks. Image and target are made once outside the loop,
// while NineGrid runs in every iteration, so computing the pieces is timed together with drawing
// them. With 10-pixel borders, an 836 x 640 target leaves a middle of 816 x 620.
void DrawNineGrid(benchmark::State& state, ui::Size size) {
    const ui::BkImage image = FramedImage();
    Target target(size.width, size.height);
    const ui::Rect dst = ui::Rect::FromOriginSize({}, size);
    for (auto _ : state) {
        for (const auto& piece :
             ui::NineGrid({0, 0, 30, 30}, {10, 10, 10, 10}, dst, {10, 10, 10, 10}))
            ui::DrawImageRect(target.cr, image.get(), piece.src, piece.dst);
        // Flushing makes cairo finish any pending drawing, so that work counts in this iteration.
        cairo_surface_flush(target.surface);
    }
}

void BM_NineGridWindowFrame(benchmark::State& state) {
    DrawNineGrid(state, {836, 640});
}
BENCHMARK(BM_NineGridWindowFrame);

// At 160 x 40 the middle is only 140 x 20, so the cost per piece weighs more than the filled area.
void BM_NineGridButton(benchmark::State& state) {
    DrawNineGrid(state, {160, 40});
}
BENCHMARK(BM_NineGridButton);

// The font is fetched before the loop, which keeps its lookup out of the timing. The surface is
// not cleared between iterations, so each line is drawn over the previous ones.
void BM_TextLine(benchmark::State& state) {
    Target target(300, 30);
    const ui::BkFont& font = ui::BkFontPool::Instance().FontFor(0x0200);
    for (auto _ : state) {
        ui::DrawTextInRect(target.cr, L"正在下载 DeepSeek-R1 模型 42%", {0, 0, 300, 30},
                           ui::text_flags::kSingleLine | ui::text_flags::kVCenter, font,
                           {ui::MakeColour(0x33, 0x33, 0x33)});
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_TextLine);

// Needs no target, since the text is only measured. DoNotOptimize keeps the compiler from dropping
// the unused result.
void BM_MeasureText(benchmark::State& state) {
    const ui::BkFont& font = ui::BkFontPool::Instance().FontFor(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ui::MeasureText(L"剩余时间 00:12:34", ui::text_flags::kSingleLine, font, 1000));
}
BENCHMARK(BM_MeasureText);

} // namespace

BENCHMARK_MAIN();
