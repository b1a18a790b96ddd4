/*
 * Reads a window layout and fills the host's layer description, then has the host build and place
 * the sections. The order is fixed: reset, window attributes, style bits, header, footer, body,
 * and last the notification that the layout is complete. The description belongs to the host and
 * is written in place, so the host can already see the window attributes while its sections load.
 */
#include "ui/resources/layer.h"

#include "support/utf.h"
#include "ui/geometry/pos.h"
#include "ui/resources/resource_locator.h"
#include "ui/resources/string_table.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace ui {
namespace {

// Letter case does not matter, so "Full" counts too.
bool IsFull(const std::string& text) {
    return strcasecmp(text.c_str(), "full") == 0;
}

} // namespace

bool ParseLayer(ILayerHost& host, std::string_view xml, XmlError* error, const BkDpiManager& dpi) {
    TiXmlDocument doc;
    if (!ParseXmlDocument(xml, doc, error)) {
        host.ResetLayout();
        return false;
    }
    const TiXmlElement& root = *doc.RootElement();
    if (std::strcmp(root.Value(), "layer") != 0) {
        if (error)
            *error = {root.Row(), root.Column(), "the root element is not <layer>"};
        host.ResetLayout();
        return false;
    }
    // The reset comes before any attribute is stored, because the style bits below are added to
    // whatever the description holds.
    host.ResetLayout();
    LayerDescription& layer = host.Layer();

    layer.frame = AttributeText(root, "frame");
    layer.title = SubstituteStringRefs(cf::Utf8ToWide(AttributeText(root, "title")));

    layer.width = AttributeInt(root, "width");
    layer.height = AttributeInt(root, "height");
    layer.dpiAware = AttributeInt(root, "dpiaware");
    // Scaling needs both the manager switched on and the layer opting in, so a layer without
    // "dpiaware" keeps its written size.
    if (dpi.IsScalingOn() && layer.dpiAware != 0) {
        layer.width = dpi.ScaleValue(layer.width);
        layer.height = dpi.ScaleValue(layer.height);
    }
    layer.minWidth = AttributeInt(root, "min_width");
    layer.minHeight = AttributeInt(root, "min_height");

    if (AttributeInt(root, "appwin") != 0)
        layer.exStyle |= window_ex_style::kAppWindow;
    if (AttributeInt(root, "layered") != 0)
        layer.exStyle |= window_ex_style::kLayered;

    // Tested after "layered" because a child clears that bit again.
    if (AttributeInt(root, "child") != 0) {
        // A child window lives inside another: no layering and none of the top-level choices.
        layer.exStyle &= ~window_ex_style::kLayered;
        layer.style = (layer.style & window_style::kChildKeep) | window_style::kChildSet;
    } else {
        layer.holdSize = AttributeInt(root, "holdsize") != 0;
        if (AttributeInt(root, "resize") != 0) {
            layer.style |= window_style::kResizable;
            layer.resizable = true;
        } else {
            // A fixed-size window loses the maximize box but keeps a minimize box.
            layer.style = (layer.style & ~window_style::kMaximizeBox) | window_style::kMinimizeBox;
            layer.resizable = false;
        }
        if (AttributeInt(root, "noborder") != 0)
            layer.exStyle |= window_ex_style::kToolWindow | window_ex_style::kTopmost;
        else
            layer.exStyle |= window_ex_style::kOverlappedWindow;
        if (AttributeInt(root, "nomove") != 0)
            layer.movable = false;
    }

    char pos[64];
    if (const TiXmlElement* header = root.FirstChildElement("header")) {
        // A section that the host fails to load is neither marked present nor placed, and parsing
        // goes on with the next one.
        if (host.LoadSection(LayerSection::Header, *header, layer.dpiAware)) {
            layer.hasHeader = true;
            const std::string height = AttributeText(*header, "height");
            // A height of 40 gives "0,0,-0,40". The buffer has ample room for any int.
            std::snprintf(pos, sizeof pos, "0,0,-0,%d", ParseDecimalInt(height));
            host.SetSectionPos(LayerSection::Header, pos);
            layer.headerIsFull = IsFull(height);
        }
    }
    if (const TiXmlElement* footer = root.FirstChildElement("footer")) {
        if (host.LoadSection(LayerSection::Footer, *footer, layer.dpiAware)) {
            layer.hasFooter = true;
            // The height becomes a negative top: 30 gives "0,-30,-0,-0".
            std::snprintf(pos, sizeof pos, "0,-%d,-0,-0",
                          ParseDecimalInt(AttributeText(*footer, "height")));
            host.SetSectionPos(LayerSection::Footer, pos);
        }
    }
    if (const TiXmlElement* body = root.FirstChildElement("body")) {
        if (host.LoadSection(LayerSection::Body, *body, layer.dpiAware)) {
            layer.hasBody = true;
            host.SetSectionPos(LayerSection::Body, "0,0,-0,-0");
        }
    }
    // Can be decided just once all sections have been tried: a "full" header takes the whole
    // window if neither body nor footer loaded, replacing the position set above.
    if (!layer.hasBody && !layer.hasFooter && layer.hasHeader && layer.headerIsFull) {
        host.SetSectionPos(LayerSection::Header, "0,0,-0,-0");
        layer.headerFillsWindow = true;
    }

    // Set before the notification, so the host finds a finished description when it is called.
    layer.loaded = true;
    host.OnLayoutLoaded();
    return true;
}

// When the resource is missing, the host is left untouched and keeps its previous layout; a
// document that fails in ParseLayer resets it.
bool LoadLayout(ILayerHost& host, int layoutId, XmlError* error) {
    const auto bytes = LoadResourceData(layoutId, "xml");
    if (!bytes) {
        if (error)
            *error = {0, 0, "no layout " + std::to_string(layoutId)};
        return false;
    }
    return ParseLayer(host, *bytes, error);
}

} // namespace ui
