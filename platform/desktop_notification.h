#pragma once
// Desktop notifications (the bubbles of the notification server on the session bus).

#include <string>

namespace platform {

// Sends the notification to org.freedesktop.Notifications on the session bus with the app name
// "Pelorin". The call waits at most 2 seconds for the server's answer, so the UI never stalls for
// long. False, silently, when there is no session bus, no server or the server refused it.
// `title` and `body` are plain text; the body is escaped for servers that read it as markup.
// `iconPath` (optional) is an absolute path of an image file.
bool ShowDesktopNotification(const std::wstring& title, const std::wstring& body,
                             const std::wstring& iconPath = {});

} // namespace platform
