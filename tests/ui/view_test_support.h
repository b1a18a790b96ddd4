#pragma once
// Helpers of the view tests: a host that records notifications and repaint requests, and layouts
// built from small layer documents.

#include "ui/controls/layout_tree.h"
#include "ui/views/link_opener.h"
#include "ui/views/view_host.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace viewtest {

class RecordingHost : public ui::IViewHost {
public:
    void OnViewNotify(const ui::ViewNotification& n) override {
        if (n.code == ui::notify_code::kRepaint)
            repaints.push_back(n.rect);
        else
            events.push_back(n);
    }
    void OnTooltipText(const std::wstring& text) override { tips.push_back(text); }

    // "code:id" per notification; list records as "14/sub:row:id" and row-level ones as
    // "14/sub:row:child".
    std::string Trace() const {
        std::ostringstream out;
        for (const auto& n : events) {
            if (!out.str().empty())
                out << ' ';
            if (n.code == ui::notify_code::kList)
                out << "14/" << n.subCode << ':' << n.rowIndex << ':'
                    << (n.rowLevel ? n.childId : n.id);
            else if (n.code == ui::notify_code::kViewNotify)
                out << "6/" << n.subCode << ':' << n.id;
            else
                out << n.code << ':' << n.id;
        }
        return out.str();
    }
    void Clear() {
        events.clear();
        repaints.clear();
        tips.clear();
    }

    std::vector<ui::ViewNotification> events;
    std::vector<ui::Rect> repaints;
    std::vector<std::wstring> tips;
};

// A layout whose body holds `body`, laid out at `width` x `height`.
struct Window {
    Window(const std::string& body, int width, int height, const std::string& header = "") {
        std::string xml = "<layer width=\"" + std::to_string(width) + "\" height=\"" +
                          std::to_string(height) + "\">";
        if (!header.empty())
            xml += header;
        xml += "<body>" + body + "</body></layer>";
        ui::XmlError error;
        EXPECT_TRUE(tree.Load(xml, &error)) << error.message << " at " << error.line;
        tree.Relayout({width, height});
        host.Clear();
    }
    ui::CBkWindow& View(int id) {
        ui::CBkWindow* view = tree.FindViewById(id);
        EXPECT_NE(view, nullptr) << "no view " << id;
        return *view;
    }
    ui::Rect RectOf(int id) { return View(id).GetRect(); }

    RecordingHost host;
    ui::LayoutTree tree{&host};
};

// Takes the place of the browser while it lives: the addresses that would have been opened.
struct OpenedLinks {
    OpenedLinks()
        : previous(ui::SetLinkOpener([this](const std::wstring& url) {
              urls.push_back(url);
              return true;
          })) {}
    ~OpenedLinks() { ui::SetLinkOpener(std::move(previous)); }
    OpenedLinks(const OpenedLinks&) = delete;
    OpenedLinks& operator=(const OpenedLinks&) = delete;

    std::vector<std::wstring> urls;
    ui::LinkOpener previous;
};

// The hrefs a click hands to the browser, and those it never may.
struct HrefCase {
    const char* href;
    bool opened;
};
inline constexpr HrefCase kHrefCases[] = {
    {"https://example.invalid/help?a=1&amp;b=2", true},
    {"HTTP://example.invalid:8080/", true},
    {"file:///etc/passwd", false},
    {"javascript:alert(1)", false},
    {"help.html", false},
    {"https://example.invalid/&quot;onclick", false},
};

} // namespace viewtest
