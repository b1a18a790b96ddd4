#pragma once
// The root element `layer` of a window layout: window attributes, the style bits they give, and
// the three sections `header`, `body` and `footer`. The sections' views are built by the host
// through ILayerHost, so this layer needs no views of its own.

#include "ui/dpi/dpi_manager.h"
#include "ui/resources/xml_document.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ui {

// Window style bits, with the values the layout language has always used.
namespace window_style {
constexpr std::uint32_t kMaximizeBox = 0x00010000;
constexpr std::uint32_t kMinimizeBox = 0x00020000;
constexpr std::uint32_t kThickFrame = 0x00040000;
constexpr std::uint32_t kResizable = kThickFrame | kMinimizeBox | kMaximizeBox; // 0x00070000
constexpr std::uint32_t kChildKeep = 0x39F7FFFF; // clears popup, child, clip bits and sysmenu
constexpr std::uint32_t kChildSet = 0x46000000;  // child, clip siblings, clip children
} // namespace window_style

namespace window_ex_style {
constexpr std::uint32_t kTopmost = 0x00000008;
constexpr std::uint32_t kToolWindow = 0x00000080;
constexpr std::uint32_t kOverlappedWindow = 0x00000300;
constexpr std::uint32_t kAppWindow = 0x00040000;
constexpr std::uint32_t kLayered = 0x00080000;
} // namespace window_ex_style

struct LayerDescription {
    std::string frame;  // skin painted over the whole client area
    std::wstring title; // caption, string references replaced
    int width = 0;      // client size (scaled when the layer takes part in scaling)
    int height = 0;
    int dpiAware = 0;
    int minWidth = 0;
    int minHeight = 0;
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    bool holdSize = false;
    bool resizable = false;
    bool movable = true;
    bool hasHeader = false;
    bool hasBody = false;
    bool hasFooter = false;
    bool headerIsFull = false;
    bool headerFillsWindow = false;
    bool loaded = false;
};

enum class LayerSection { Header, Body, Footer };

// What a dialog host offers to the layer parser.
class ILayerHost {
public:
    virtual ~ILayerHost() = default;
    virtual LayerDescription& Layer() = 0;
    // Forget the previous layout: description back to defaults, sections emptied.
    virtual void ResetLayout() = 0;
    // Builds one section's views from its element; true when it loaded.
    virtual bool LoadSection(LayerSection section, const TiXmlElement& element, int dpiAware) = 0;
    // Places a loaded section by a pos text.
    virtual void SetSectionPos(LayerSection section, const std::string& pos) = 0;
    // The layout is complete: a host whose window exists lays it out again and forgets the hover
    // and capture views.
    virtual void OnLayoutLoaded() = 0;
};

// Reads a `layer` document into `host`. False (with the host reset) when the text does not parse
// or its root is not `layer`; `error` then tells where.
bool ParseLayer(ILayerHost& host, std::string_view xml, XmlError* error = nullptr,
                const BkDpiManager& dpi = BkDpiManager::Instance());

// Looks up layout `layoutId` (type "xml") and parses it; false when there is none.
bool LoadLayout(ILayerHost& host, int layoutId, XmlError* error = nullptr);

} // namespace ui
