#pragma once
// Where a view's "href" goes when it is clicked: to the user's browser, and only when it is an
// absolute http or https address. Anything else (file:, javascript:, relative text) is dropped.

#include <functional>
#include <string>

namespace ui {

// Opens an accepted address; true when it was handed on.
using LinkOpener = std::function<bool(const std::wstring& url)>;

// Opens `href` with the current opener when it is an absolute http or https address; false, with
// the opener never called, for anything else.
bool OpenViewLink(const std::wstring& href);

// Replaces the opener (the desktop's default browser to begin with) and gives back the one it
// replaced; an empty one restores the browser.
LinkOpener SetLinkOpener(LinkOpener opener);

} // namespace ui
