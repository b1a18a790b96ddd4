// Arbitrary markup inside a rich text view, laid out in boxes from ordinary to one pixel to far out
// at the ends of int, then hovered and clicked. Every placed piece of text must be a rectangle the
// right way round (a coordinate that wrapped past the end of int turns it inside out).
#include "ui/controls/rich_text.h"
#include "ui/resources/xml_document.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string markup =
        "<richtext>" + std::string(reinterpret_cast<const char*>(data), size) + "</richtext>";
    TiXmlDocument doc;
    if (!ui::ParseXmlDocument(markup, doc))
        return 0;
    ui::CBkRichText rich;
    rich.LoadFromXml(*doc.RootElement());
    const ui::Rect boxes[] = {{0, 0, 300, 200},
                              {10, 10, 11, 11},
                              {0, 0, 0, 0},
                              {INT_MAX - 400, INT_MAX - 400, INT_MAX - 100, INT_MAX - 100}};
    for (const ui::Rect& box : boxes) {
        rich.Layout(box);
        for (const ui::RichTextRun& run : rich.Runs()) {
            if (run.rect.right < run.rect.left || run.rect.bottom < run.rect.top)
                std::abort();
        }
        for (const ui::RichTextLink& link : rich.Links()) {
            const ui::Point middle{link.rect.left + link.rect.Width() / 2,
                                   link.rect.top + link.rect.Height() / 2};
            rich.OnMouseMove(middle);
            rich.OnLButtonDown(middle);
            rich.OnLButtonUp(middle);
        }
        rich.OnMouseLeave();
    }
    return 0;
}
