#pragma once
// `richtext`: a paragraph of inline markup (b, i, u, s, c, g, o, a, br) laid out from the left
// edge, wrapping by character at the right edge. Links are recorded for hover colouring and clicks.

#include "ui/views/bk_window.h"

#include <memory>
#include <vector>

class TiXmlNode;

namespace ui {

struct RichTextLink {
    Rect rect;
    int id = 0;
    Colour colour = kColourUnset;
    Colour hoverColour = kColourUnset;
    std::wstring text;
};

// One piece of text placed by the layout.
struct RichTextRun {
    std::wstring text;
    Rect rect;
    std::uint16_t font = 0;
    Colour colour = kColourUnset;
    int link = -1; // index into the links, -1 for plain text
};

class CBkRichText : public CBkWindow {
public:
    CBkRichText();
    ~CBkRichText() override;
    const char* GetElementName() const override { return "richtext"; }
    void LoadFromXml(const TiXmlElement& element) override;
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    Size Measure(Size available) override;
    void OnWindowPosChanged(Point origin, Size available, bool direct) override;
    void Paint(cairo_t* cr) override;

    void OnMouseMove(Point p) override;
    void OnLButtonDown(Point p) override;
    void OnLButtonUp(Point p) override;
    void OnMouseLeave() override;

    // Lays the markup out inside `box`; the runs and links of the last layout.
    void Layout(const Rect& box);
    const std::vector<RichTextRun>& Runs() const { return runs_; }
    const std::vector<RichTextLink>& Links() const { return links_; }
    int HoverLink() const { return hoverLink_; }

    std::uint16_t defaultFont = 0;
    std::string linkClass;
    int forceCursor = 0;
    int adjustPos = 0;
    int autoAdjustYaHei = 1;

private:
    struct Cursor;
    void LayoutNode(const TiXmlNode* node, Cursor& cursor);
    void PlaceText(const std::wstring& text, Cursor& cursor);
    void PlaceLink(const std::wstring& text, int id, Colour colour, Colour hover, Cursor& cursor);
    int LinkAt(Point p) const;

    std::unique_ptr<TiXmlElement> markup_;
    std::vector<RichTextRun> runs_;
    std::vector<RichTextLink> links_;
    Rect laidOutIn_;
    Size extent_;
    int hoverLink_ = -1;
    int pressedLink_ = -1;
};

class CBkRichTextEx : public CBkRichText {
public:
    const char* GetElementName() const override { return "richtextex"; }
};

// The object-model rich text: drawn as plain rich text here; its own attributes are kept.
class CBkRichText2Wnd : public CBkRichText {
public:
    const char* GetElementName() const override { return "richtext2"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;

    int checkDcViewOrg = 0;
    int broadcastState = 0;
};

} // namespace ui
