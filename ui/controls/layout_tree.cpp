/*
 * Holds a layout as three dialogs, header, body and footer, and lays them out, paints them and
 * searches them without needing a real window. ResetLayout builds empty sections and the input
 * router, Load fills them through the parser, and Relayout gives them their rectangles. The last
 * size is remembered, so a layout loaded later is placed at once. Images used during layout and
 * painting are booked to this object and released in its destructor.
 */
#include "ui/controls/layout_tree.h"

#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"

#include <tinyxml.h>

namespace ui {

namespace {

class NoHost : public IViewHost {
public:
    void OnViewNotify(const ViewNotification&) override {}
};

// One silent host serves every tree created without a host, so host_ is never null.
IViewHost* Quiet() {
    static NoHost host;
    return &host;
}

} // namespace

LayoutTree::LayoutTree(IViewHost* host) : host_(host ? host : Quiet()) {
    ResetLayout();
}

LayoutTree::~LayoutTree() {
    BkSkinPool::Instance().ReleaseImagesOf(this);
}

void LayoutTree::ResetLayout() {
    layer_ = LayerDescription{};
    for (auto* section : {&header_, &body_, &footer_}) {
        *section = std::make_unique<CBkDialog>();
        (*section)->SetCreator(&creator_);
        (*section)->SetHostWindow(host_);
    }
    // The router is given raw section pointers, so it must be made anew after the sections are
    // replaced.
    input_ = std::make_unique<ViewInputRouter>(
        *host_, std::vector<CBkDialog*>{header_.get(), body_.get(), footer_.get()});
}

bool LayoutTree::Load(std::string_view xml, XmlError* error) {
    return ParseLayer(*this, xml, error);
}

CBkDialog& LayoutTree::Section(LayerSection section) {
    switch (section) {
    case LayerSection::Header:
        return *header_;
    case LayerSection::Footer:
        return *footer_;
    case LayerSection::Body:
        break;
    }
    return *body_;
}

bool LayoutTree::LoadSection(LayerSection section, const TiXmlElement& element, int dpiAware) {
    CBkDialog& dialog = Section(section);
    // Set before the XML is loaded, so the section already has the value while its content is
    // read.
    dialog.SetAttribute("dpiaware", std::to_string(dpiAware), true);
    dialog.LoadFromXml(element);
    return true;
}

void LayoutTree::SetSectionPos(LayerSection section, const std::string& pos) {
    Section(section).SetAttribute("pos", pos, true);
}

void LayoutTree::OnLayoutLoaded() {
    input_->Reset();
    // Before the first Relayout there is no size to work with, and placing waits for that call.
    if (!size_.IsEmpty())
        Relayout(size_);
}

void LayoutTree::Relayout(Size size) {
    size_ = size;
    if (size.IsEmpty())
        return;
    const ImageUserScope images(this);
    const Rect client{0, 0, size.width, size.height};
    if (layer_.hasHeader)
        header_->OnWindowPosChanged(header_->GetPos().ResolveOrigin(client), size, false);
    Rect band{0, size.height, size.width, size.height};
    if (layer_.hasFooter) {
        // The first pass finds the footer's height, the second puts it at the bottom: in a window
        // 600 high, a footer of 40 gets a band from 560 to 600.
        footer_->OnWindowPosChanged(footer_->GetPos().ResolveOrigin(client), size, false);
        band.top = size.height - footer_->GetRect().Height();
        footer_->OnWindowPosChanged(band.Origin(), band.GetSize(), false);
    }
    const int bodyTop = layer_.hasHeader ? header_->GetRect().bottom : 0;
    const int bodyBottom = layer_.hasFooter ? band.top : size.height;
    // If header and footer overlap, the body gets no height instead of a negative one: a header
    // ending at 50 and a footer starting at 30 give 50 to 50.
    const Rect bodyArea{0, bodyTop, size.width, std::max(bodyTop, bodyBottom)};
    body_->OnWindowPosChanged(body_->GetPos().ResolveOrigin(bodyArea), bodyArea.GetSize(), false);
}

void LayoutTree::Paint(cairo_t* cr, const Rect& region) {
    const ImageUserScope images(this);
    if (!layer_.frame.empty()) {
        if (CBkSkinBase* frame = BkSkinPool::Instance().FindSkin(layer_.frame))
            frame->DrawNatural(cr, {0, 0, size_.width, size_.height}, 0);
    }
    // Sections are painted over the frame in this order, so where they overlap the footer ends up
    // on top.
    for (CBkDialog* section : {header_.get(), body_.get(), footer_.get()}) {
        if (!(section->GetState() & view_state::kHidden))
            section->PaintInRegion(cr, region);
    }
}

CBkWindow* LayoutTree::FindViewById(int id) const {
    // If an id occurs in more than one section, the header's view wins, then the body's.
    for (CBkDialog* section : {header_.get(), body_.get(), footer_.get()}) {
        if (CBkWindow* view = section->FindChildById(id))
            return view;
    }
    return nullptr;
}

} // namespace ui
