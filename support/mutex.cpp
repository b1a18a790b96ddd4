/*
 * Builds a counting lock on an inner section lock: owner_ and count_ let a repeated entry by the
 * holder skip inner_, which is locked once per outermost entry. KMutex forwards to whichever lock
 * its constructor made.
 */
#include "support/mutex.h"

namespace cf {

void KRecursiveMutex::Lock() {
    const auto self = std::this_thread::get_id();
    if (owner_.load() == self) {
        ++count_;
        return;
    }
    inner_.Lock();
    ++count_;
    owner_.store(self);
}

void KRecursiveMutex::Unlock() {
    if (owner_.load() != std::this_thread::get_id() || count_.load() <= 0)
        return;
    if (--count_ == 0) {
        // Cleared before inner_ is released; afterwards it could overwrite the next holder's id.
        owner_.store(std::thread::id());
        inner_.Unlock();
    }
}

bool KRecursiveMutex::TryLock() {
    const auto self = std::this_thread::get_id();
    if (owner_.load() == self) {
        ++count_;
        return true;
    }
    if (count_.load() > 0)
        return false;
    inner_.Lock();
    ++count_;
    owner_.store(self);
    return true;
}

KMutex::KMutex(bool recursive) : recursive_(recursive) {
    if (recursive)
        impl_ = std::make_unique<KRecursiveMutex>();
    else
        impl_ = std::make_unique<KSectionMutex>();
}

} // namespace cf
