#include "platform/url_opener.h"

#include <gio/gio.h>

namespace platform {

bool OpenUrl(const std::wstring& url) {
    const std::optional<std::string> checked = CheckedWebUrl(url);
    if (!checked) {
        return false;
    }
    // Finds the handler for the scheme in the desktop's settings and starts it without waiting
    // for it (the started program is not our child to reap).
    GError* error = nullptr;
    const gboolean started = g_app_info_launch_default_for_uri(checked->c_str(), nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    return started != FALSE;
}

} // namespace platform
