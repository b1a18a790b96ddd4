// Dirty regions: what Invalidate adds up until the owner takes a WM_PAINT, and what BeginPaint
// hands to the painting window.

#include "platform/linux/message_queue_internal.h"
#include "platform/message_queue.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

using namespace mq;

bool Invalidate(WindowHandle window, const Rect& rect) {
    if (rect.IsEmpty()) {
        return false;
    }
    return ChangeOwnerQueue(window, [&](ThreadQueue& owner) {
        auto& dirty = owner.dirty;
        auto entry = std::find_if(dirty.begin(), dirty.end(),
                                  [&](const auto& item) { return item.first == window; });
        // One entry per window: a second rectangle joins the first region, and the window keeps
        // its place in the paint order.
        if (entry == dirty.end()) {
            dirty.emplace_back(window, Region{});
            entry = std::prev(dirty.end());
        }
        entry->second.Add(rect);
        return true;
    });
}

// Takes away area that no longer needs painting; a null `rect` means the whole window. True also
// when nothing was dirty, false only when no target has the handle.
bool Validate(WindowHandle window, const Rect* rect) {
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    if (!owner) {
        return false;
    }
    std::lock_guard guard(owner->lock);
    auto& dirty = owner->dirty;
    auto entry = std::find_if(dirty.begin(), dirty.end(),
                              [&](const auto& item) { return item.first == window; });
    if (entry == dirty.end()) {
        return true;
    }
    if (rect == nullptr) {
        dirty.erase(entry);
        return true;
    }
    entry->second.Subtract(*rect);
    // An entry left with an empty region would still make TakeMessage answer WM_PAINT.
    if (entry->second.IsEmpty()) {
        dirty.erase(entry);
    }
    return true;
}

// Shows only area still waiting: once a WM_PAINT has been taken, its region sits in `painting` and
// is not part of this answer.
Region GetUpdateRegion(WindowHandle window) {
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    if (!owner) {
        return {};
    }
    std::lock_guard guard(owner->lock);
    for (const auto& [handle, region] : owner->dirty) {
        if (handle == window) {
            return region;
        }
    }
    return {};
}

// Moves the region out, so a second call for the same WM_PAINT gets an empty one, as does a thread
// without a queue.
Region BeginPaint(WindowHandle window) {
    ThreadQueue* self = ExistingQueue();
    if (self == nullptr) {
        return {};
    }
    auto it = self->painting.find(window);
    if (it == self->painting.end()) {
        return {};
    }
    Region region = std::move(it->second);
    self->painting.erase(it);
    return region;
}

} // namespace platform
