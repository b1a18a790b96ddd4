/*
 * Copies a GResource entry into a string before releasing its bytes, so the result stands alone;
 * an empty entry gives an empty string, a missing one nothing.
 */
#include "platform/bundled_resources.h"

#include <gio/gio.h>

namespace platform {

std::optional<std::string> LookupBundledResource(const std::string& path) {
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string copy(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return copy;
}

} // namespace platform
