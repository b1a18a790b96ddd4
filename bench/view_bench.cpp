// Costs of repainting view trees: a whole 836 x 640 window of 60 views, the same window after one
// text changed (only the dirty rectangle is painted), and one scroll step of a long and a short
// list (only visible rows are painted, so both should cost about the same).
#include "ui/controls/layout_tree.h"
#include "ui/controls/list_wnd.h"
#include "ui/paint/style.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Collects the repaint requests of a window, as the dialog host does.
class DirtyHost : public ui::IViewHost {
public:
    void OnViewNotify(const ui::ViewNotification& n) override {
        if (n.code == ui::notify_code::kRepaint)
            dirty = dirty.United(n.rect);
    }
    ui::Rect dirty;
};

struct Buffer {
    cairo_surface_t* surface;
    cairo_t* cr;
    Buffer(int w, int h)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)),
          cr(cairo_create(surface)) {}
    ~Buffer() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // Clears the region and paints the tree into it only.
    void Repaint(ui::LayoutTree& tree, const ui::Rect& region) {
        cairo_save(cr);
        cairo_rectangle(cr, region.left, region.top, region.Width(), region.Height());
        cairo_clip(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        tree.Paint(cr, region);
        cairo_restore(cr);
        cairo_surface_flush(surface);
    }
};

void LoadStyles() {
    static bool loaded = [] {
        ui::BkStylePool::Instance().AddDocument(
            "<style><class name=\"bg\" crbg=\"F5F7FA\"/>"
            "<class name=\"txt\" crtext=\"333333\" textmode=\"24\"/>"
            "<class name=\"btn\" crbg=\"3370FF\" crtext=\"FFFFFF\" textmode=\"25\"/>"
            "<class name=\"row\" crbg=\"FFFFFF\"/></style>");
        return true;
    }();
    (void)loaded;
}

// 60 views: a background, 36 texts, 8 buttons holding a text each, 8 progress bars.
std::string SixtyViews() {
    std::string body = "<dlg class=\"bg\" pos=\"0,0,-0,-0\">";
    for (int i = 0; i < 36; ++i) {
        const int x = 20 + (i % 3) * 270, y = 20 + (i / 3) * 40;
        body += "<text class=\"txt\" id=\"" + std::to_string(100 + i) + "\" pos=\"" +
                std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(x + 250) + "," +
                std::to_string(y + 30) + "\">模型下载进度 " + std::to_string(i) + "%</text>";
    }
    for (int i = 0; i < 8; ++i) {
        const int x = 20 + i * 100;
        body += "<dlgbtn class=\"btn\" pos=\"" + std::to_string(x) + ",520," +
                std::to_string(x + 90) +
                ",560\"><text class=\"btn\" pos=\"0,0,-0,-0\">立即部署</text>"
                "</dlgbtn>";
        body += "<progress pos=\"" + std::to_string(x) + ",580," + std::to_string(x + 90) +
                ",590\" value=\"" + std::to_string(i * 12) + "\"/>";
    }
    body += "</dlg>";
    // 1 + 36 + 8 * 2 + 8 = 61 views, the body counting as none of them.
    return "<layer width=\"836\" height=\"640\"><body>" + body + "</body></layer>";
}

void BM_FullRepaint836x640(benchmark::State& state) {
    LoadStyles();
    DirtyHost host;
    ui::LayoutTree tree(&host);
    tree.Load(SixtyViews());
    tree.Relayout({836, 640});
    Buffer buffer(836, 640);
    for (auto _ : state)
        buffer.Repaint(tree, {0, 0, 836, 640});
}
BENCHMARK(BM_FullRepaint836x640)->Unit(benchmark::kMicrosecond);

void BM_RepaintAfterOneTextChange(benchmark::State& state) {
    LoadStyles();
    DirtyHost host;
    ui::LayoutTree tree(&host);
    tree.Load(SixtyViews());
    tree.Relayout({836, 640});
    Buffer buffer(836, 640);
    buffer.Repaint(tree, {0, 0, 836, 640});
    ui::CBkWindow* text = tree.FindViewById(117);
    int tick = 0;
    for (auto _ : state) {
        text->SetInnerText(L"模型下载进度 " + std::to_wstring(tick++ % 100) + L"%");
        buffer.Repaint(tree, host.dirty);
        host.dirty = {};
    }
}
BENCHMARK(BM_RepaintAfterOneTextChange)->Unit(benchmark::kMicrosecond);

void BM_ListScrollStep(benchmark::State& state) {
    LoadStyles();
    DirtyHost host;
    ui::LayoutTree tree(&host);
    tree.Load("<layer width=\"836\" height=\"640\"><body><listwnd id=\"1\" "
              "pos=\"0,0,-0,416\"/></body></layer>");
    tree.Relayout({836, 640});
    auto* list = dynamic_cast<ui::CBkListWnd*>(tree.FindViewById(1));
    const int rows = static_cast<int>(state.range(0));
    for (int i = 0; i < rows; ++i)
        list->AppendItem("<listitem class=\"row\" height=\"95\"><text class=\"txt\" "
                         "pos=\"10,10,300,40\">DeepSeek-R1 7B 模型</text><dlgbtn class=\"btn\" "
                         "pos=\"-110,30,-10,60\"><text class=\"btn\" pos=\"0,0,-0,-0\">下载</text>"
                         "</dlgbtn></listitem>");
    Buffer buffer(836, 640);
    buffer.Repaint(tree, {0, 0, 836, 640});
    // Rows that fit the list: a short list scrolls only when it is longer than the list.
    int direction = -120;
    for (auto _ : state) {
        host.dirty = {};
        list->OnMouseWheel({10, 10}, direction);
        direction = -direction;
        buffer.Repaint(tree, host.dirty.IsEmpty() ? list->GetRect() : host.dirty);
    }
}
BENCHMARK(BM_ListScrollStep)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
