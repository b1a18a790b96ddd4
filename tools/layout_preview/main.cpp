// pelorin-layout-preview: shows what a layout file will look like in the program, rendered with
// the program's own skins, styles and strings, so people who write layouts need not run it.

#include "platform/file_watcher.h"
#include "platform/folders.h"
#include "support/utf.h"
#include "ui/controls/layout_check.h"
#include "ui/controls/layout_tree.h"
#include "ui/host/dialog_host.h"
#include "ui/paint/shared_tables.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: pelorin-layout-preview LAYOUT.xml -o OUT.png [--scale F] [--hover ID] "
    "[--state ID=pressed]...\n"
    "       pelorin-layout-preview LAYOUT.xml --window [--scale F]\n"
    "       pelorin-layout-preview LAYOUT.xml --rect ID... [--scale F] [--state ID=STATE]...\n"
    "States: hover, pressed, checked, disabled, hidden. --window shows the layout in a window\n"
    "and draws it again each time the file is saved. --rect prints \"ID LEFT TOP RIGHT BOTTOM\"\n"
    "of each named view in window pixels (for scripts that click into a window).\n";

// One --hover or --state argument, already turned into view_state bits. --hover is short for
// --state ID=hover, so both end up in the same list and are applied in command-line order.
struct StateRequest {
    int id = 0;
    std::uint32_t bits = 0;
};

// An empty layout, output or rects means that argument was not given. The -o and --rect arguments
// can be combined: the rectangles are printed first, then the picture is written.
struct Options {
    std::string layout;
    std::string output;
    double scale = 1.0;
    bool window = false;
    std::vector<StateRequest> states;
    std::vector<int> rects;
};

// Accepts digits only, so signs, spaces and an empty string give nullopt. The limit of nine digits
// keeps the largest value, 999999999, inside a 32-bit int, so std::stoi cannot throw here. Leading
// zeros are accepted: "0012" gives 12.
std::optional<int> ParseId(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(text);
}

std::optional<std::uint32_t> StateBits(const std::string& name) {
    if (name == "hover")
        return ui::view_state::kHover;
    // A pressed view also gets the hover bit, so "pressed" sets two bits where the other names set
    // one.
    if (name == "pressed")
        return ui::view_state::kPressed | ui::view_state::kHover;
    if (name == "checked")
        return ui::view_state::kChecked;
    if (name == "disabled")
        return ui::view_state::kDisabled;
    if (name == "hidden")
        return ui::view_state::kHidden;
    return std::nullopt;
}

// Fills `options`; false (after saying why) when the command line is not usable.
bool ParseCommandLine(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options that take a value match only when another argument follows. A trailing "--scale"
        // therefore falls through to the last branch and is reported as an unexpected argument.
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "-o" && hasValue) {
            options.output = argv[++i];
        } else if (arg == "--window") {
            options.window = true;
        } else if (arg == "--scale" && hasValue) {
            char* end = nullptr;
            options.scale = std::strtod(argv[++i], &end);
            // The end pointer rejects trailing text such as "1.5x". The range test is written as a
            // negation so that NaN, which fails both comparisons, is refused too. An empty value
            // parses as 0 and fails the range.
            if (*end != '\0' || !(options.scale >= 0.5 && options.scale <= 4.0)) {
                std::fprintf(stderr, "--scale wants a factor from 0.5 to 4\n");
                return false;
            }
        } else if (arg == "--hover" && hasValue) {
            const auto id = ParseId(argv[++i]);
            if (!id) {
                std::fprintf(stderr, "--hover wants a view id\n");
                return false;
            }
            options.states.push_back({*id, ui::view_state::kHover});
        } else if (arg == "--rect" && hasValue) {
            const auto id = ParseId(argv[++i]);
            if (!id) {
                std::fprintf(stderr, "--rect wants a view id\n");
                return false;
            }
            options.rects.push_back(*id);
        } else if (arg == "--state" && hasValue) {
            const std::string value = argv[++i];
            const auto equals = value.find('=');
            // Without '=', find gives npos and substr returns the whole text, so the id alone may
            // still parse; the missing bits then cause the refusal. "12=pressed" gives id 12 and
            // the pressed and hover bits.
            const auto id = ParseId(value.substr(0, equals));
            const auto bits =
                equals == std::string::npos ? std::nullopt : StateBits(value.substr(equals + 1));
            if (!id || !bits) {
                std::fprintf(stderr, "--state wants ID=STATE, STATE one of hover, pressed, "
                                     "checked, disabled, hidden\n");
                return false;
            }
            options.states.push_back({*id, *bits});
        } else if (!arg.empty() && arg[0] != '-' && options.layout.empty()) {
            // Only the first argument without a dash is taken as the layout; a second one reaches
            // the branch below and is refused.
            options.layout = arg;
        } else {
            std::fprintf(stderr, "unexpected argument: %s\n%s", arg.c_str(), kUsage);
            return false;
        }
    }
    // A layout alone is not enough: at least one of -o, --window or --rect must say what to do
    // with it.
    if (options.layout.empty() ||
        (options.output.empty() && !options.window && options.rects.empty())) {
        std::fputs(kUsage, stderr);
        return false;
    }
    return true;
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    // For an empty file this inserts nothing and sets the fail bit on the string stream, but str()
    // still returns an empty string. The caller thus gets empty text, not the nullopt that means
    // the file could not be opened.
    bytes << in.rdbuf();
    return bytes.str();
}

// Reads and checks the layout; on failure says where, in the form editors jump to.
std::optional<std::string> ReadLayout(const std::string& path) {
    const auto xml = ReadFile(path);
    if (!xml) {
        std::fprintf(stderr, "%s: cannot read the file\n", path.c_str());
        return std::nullopt;
    }
    // A throwaway tree used only to check the text and get the error position. Callers receive the
    // text, not this tree, and load it again into their own.
    ui::LayoutTree probe(nullptr);
    ui::XmlError error;
    if (!probe.Load(*xml, &error)) {
        std::fprintf(stderr, "%s:%d:%d: error: %s\n", path.c_str(), error.line, error.column,
                     error.message.empty() ? "not a layout" : error.message.c_str());
        return std::nullopt;
    }
    return xml;
}

// Takes the larger of size and minimum on each axis separately: a 300 by 0 layer with a minimum of
// 200 by 150 gives 300 by 150.
ui::Size LayerSize(ui::LayoutTree& tree) {
    const ui::LayerDescription& layer = tree.Layer();
    return {std::max(layer.width, layer.minWidth), std::max(layer.height, layer.minHeight)};
}

// Says which clickable views reach out of their parents: clicks on the part outside are lost.
void WarnOfMisplacedClickables(const std::string& path, ui::LayoutTree& tree) {
    // Each of the three sections is searched on its own. Both callers lay the tree out first, so
    // that the view rectangles being compared are current.
    for (ui::CBkDialog* section : {&tree.Header(), &tree.Body(), &tree.Footer()})
        for (const ui::MisplacedClickable& m : ui::FindClickablesOutsideParent(*section))
            std::fprintf(stderr, "%s: warning: %s; clicks there are lost\n", path.c_str(),
                         ui::DescribeMisplaced(m).c_str());
}

// False (after saying which) when a requested view does not exist.
bool ApplyStates(ui::LayoutTree& tree, const std::vector<StateRequest>& states) {
    // Stops at the first unknown id; requests before it stay applied.
    for (const StateRequest& request : states) {
        ui::CBkWindow* view = tree.FindViewById(request.id);
        if (!view) {
            std::fprintf(stderr, "no view with id %d in the layout\n", request.id);
            return false;
        }
        // Hiding goes through SetVisible, while the other states are set as bits with ChangeState.
        if (request.bits & ui::view_state::kHidden)
            view->SetVisible(false);
        else
            view->ChangeState(request.bits, 0);
    }
    return true;
}

// Returns the exit status: 2 when the layout or a requested id is unusable, 1 when the picture
// cannot be written, 0 otherwise.
int RenderToPng(const Options& options) {
    const auto xml = ReadLayout(options.layout);
    if (!xml)
        return 2;
    ui::LayoutTree tree(nullptr);
    // The result needs no check, because ReadLayout has just loaded the same text successfully.
    tree.Load(*xml);
    const ui::Size size = LayerSize(tree);
    if (size.IsEmpty()) {
        std::fprintf(stderr, "%s: the layer has no width or height\n", options.layout.c_str());
        return 2;
    }
    tree.Relayout(size);
    WarnOfMisplacedClickables(options.layout, tree);
    if (!ApplyStates(tree, options.states))
        return 2;
    if (!options.rects.empty()) {
        // Hidden views give their room away, so lay out again with the states applied.
        tree.Relayout(size);
        // Lines come out in command-line order. An unknown id ends the run with status 2, after
        // the lines for earlier ids have been printed.
        for (int id : options.rects) {
            const ui::CBkWindow* view = tree.FindViewById(id);
            if (!view) {
                std::fprintf(stderr, "no view with id %d in the layout\n", id);
                return 2;
            }
            const ui::Rect& r = view->GetRect();
            std::printf("%d %d %d %d %d\n", id, r.left, r.top, r.right, r.bottom);
        }
        // With --rect alone the work ends here, before any drawing; with -o as well, the picture
        // is still made.
        if (options.output.empty())
            return 0;
    }
    // Cairo returns a surface object even on failure and keeps the error in it, so the status from
    // writing the PNG also reports a surface that could not be created. A new ARGB32 surface
    // starts fully transparent.
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
    cairo_t* cr = cairo_create(surface);
    tree.Paint(cr, {0, 0, size.width, size.height});
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, options.output.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: %s\n", options.output.c_str(), cairo_status_to_string(status));
        return 1;
    }
    return 0;
}

// The live window: the layout in a host window, loaded again whenever the file is saved. A save
// that does not parse is reported and the last good layout stays on screen.
class PreviewWindow : public ui::CBkDialogViewImplEx {
public:
    // The message the file watcher sends to this window after a save. It lies in the WM_APP range,
    // which is set aside for an application's own messages.
    static constexpr std::uint32_t kFileSaved = platform::WM_APP + 1;

    explicit PreviewWindow(Options options) : CBkDialogViewImplEx(0), options_(std::move(options)) {
        SetClassName(L"PelorinLayoutPreview");
    }

    void CenterOnScreen() { CenterWindow(nullptr); }

    // Runs once before the window exists and again for each save. A failed read or parse returns
    // before the size, states or layout are touched.
    bool Reload() {
        const auto xml = ReadLayout(options_.layout);
        if (!xml || !LoadLayoutXml(*xml))
            return false;
        // There is no window during the first load. Later loads keep the top left corner and
        // change only the size: a window at 100, 50 with a 300 by 200 layer becomes 100, 50, 400,
        // 250.
        if (Window()) {
            const ui::Size size = LayerSize(Tree());
            const platform::Rect r = Window()->GetRect();
            Window()->SetRect({r.left, r.top, r.left + size.width, r.top + size.height});
        }
        Relayout();
        WarnOfMisplacedClickables(options_.layout, Tree());
        // Requested states are put back on each load. An id missing from the edited file is
        // reported, but the result is ignored so that the preview carries on.
        ApplyStates(Tree(), options_.states);
        std::fprintf(stderr, "%s: loaded\n", options_.layout.c_str());
        return true;
    }

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam, platform::LParam,
                              platform::LResult& result) override {
        result = 0;
        // The save counts as handled even when Reload fails, since Reload has its own error
        // reporting and the window stays open.
        if (message == kFileSaved) {
            Reload();
            return true;
        }
        return false;
    }

private:
    Options options_;
};

int RunWindow(const Options& options) {
    if (!platform::HasDisplay()) {
        std::fprintf(stderr, "--window needs a display\n");
        return 1;
    }
    PreviewWindow preview(options);
    // Loading before Create means that a bad layout ends the program with status 2 without a
    // window appearing.
    if (!preview.Reload())
        return 2;
    if (!preview.Create())
        return 1;
    ApplyStates(preview.Tree(), options.states);
    preview.CenterOnScreen();
    preview.Window()->Show(true);
    // Started only after Create, because the watcher needs the window's handle to send to. The
    // local variable holds it until the modal loop ends. If watching fails, the window still opens
    // with the layout as first loaded.
    const auto watcher = platform::WatchFile(cf::Utf8ToWide(options.layout), preview.Handle(),
                                             PreviewWindow::kFileSaved);
    if (!watcher)
        std::fprintf(stderr, "%s: cannot watch the file; saves will not show\n",
                     options.layout.c_str());
    // Closing the window (the desktop's close, Alt+F4) ends the preview.
    platform::RunModalLoop([&] { return preview.Handle() == 0; });
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseCommandLine(argc, argv, options))
        return 2;
    // Windows only when asked: rendering to a file must work on machines without a desktop.
    if (!options.window)
        setenv("PELORIN_HEADLESS", "1", 1);
    if (options.scale != 1.0) {
        ui::DpiCoreSettings settings;
        settings.scalingSwitch = 1;
        settings.supportProcess = L"pelorin-layout-preview";
        ui::DpiPlatformFacts facts;
        // A factor of 1 corresponds to 96 dpi, so 1.5 gives 144, and 1.1 gives 105.6, rounded to
        // 106.
        facts.dpi = static_cast<int>(std::lround(96 * options.scale));
        ui::BkDpiManager::Instance() = ui::BkDpiManager(settings, L"pelorin-layout-preview", facts);
    }
    // Per-scale images are kept under the name of the windowed program, whose layouts these are.
    ui::StartUiResources(platform::ShippedFilesDir(), L"pelorin", L"", L"");
    // --window takes precedence: RunWindow uses only the layout and the states, so -o and --rect
    // have no effect beside it.
    return options.window ? RunWindow(options) : RenderToPng(options);
}
