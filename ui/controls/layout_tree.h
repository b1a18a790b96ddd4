#pragma once
// A whole window description as views: the three sections of a layout (header, body, footer)
// built from a `layer` document, laid out for a client size and painted into a cairo surface.
// The dialog host builds on it; tools and tests use it headlessly.

#include "ui/controls/control_creator.h"
#include "ui/resources/layer.h"
#include "ui/views/bk_dialog.h"
#include "ui/views/view_input.h"

#include <memory>

namespace ui {

class LayoutTree : public ILayerHost {
public:
    // `host` receives the notifications and repaint requests of every view.
    explicit LayoutTree(IViewHost* host);
    ~LayoutTree() override;

    // Parses a `layer` document; false with `error` filled when it does not parse.
    bool Load(std::string_view xml, XmlError* error = nullptr);

    // Places the sections in a client area of `size`: header over all of it, the footer in a
    // band of its own height at the bottom, the body between them.
    void Relayout(Size size);
    // Paints the frame skin and the sections that meet `region` (client coordinates).
    void Paint(cairo_t* cr, const Rect& region);

    CBkDialog& Header() { return *header_; }
    CBkDialog& Body() { return *body_; }
    CBkDialog& Footer() { return *footer_; }
    // Header first, then body, then footer.
    CBkWindow* FindViewById(int id) const;
    ViewInputRouter& Input() { return *input_; }
    Size ClientSize() const { return size_; }

    // ILayerHost
    LayerDescription& Layer() override { return layer_; }
    void ResetLayout() override;
    bool LoadSection(LayerSection section, const TiXmlElement& element, int dpiAware) override;
    void SetSectionPos(LayerSection section, const std::string& pos) override;
    void OnLayoutLoaded() override;

private:
    CBkDialog& Section(LayerSection section);

    IViewHost* host_;
    KControlCreator program_;
    LayoutCreator creator_{&program_};
    LayerDescription layer_;
    std::unique_ptr<CBkDialog> header_;
    std::unique_ptr<CBkDialog> body_;
    std::unique_ptr<CBkDialog> footer_;
    std::unique_ptr<ViewInputRouter> input_;
    Size size_;
};

} // namespace ui
