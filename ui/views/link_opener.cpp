#include "ui/views/link_opener.h"

#include "platform/url_opener.h"

#include <utility>

namespace ui {
namespace {

LinkOpener& CurrentOpener() {
    static LinkOpener opener;
    return opener;
}

} // namespace

bool OpenViewLink(const std::wstring& href) {
    // Checked here as well as in the browser opener, so a replaced opener is never given
    // an address the browser would refuse.
    if (!platform::CheckedWebUrl(href))
        return false;
    const LinkOpener& opener = CurrentOpener();
    return opener ? opener(href) : platform::OpenUrl(href);
}

LinkOpener SetLinkOpener(LinkOpener opener) {
    return std::exchange(CurrentOpener(), std::move(opener));
}

} // namespace ui
