#pragma once
// Locks shared across the program. KSectionMutex behaves as a critical section does (its owner may
// enter again); KRecursiveMutex counts the entries of its owner itself and refuses a TryLock from
// any other thread at once while it is held. KMutex picks one of the two at construction.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace cf {

class KMutexBase {
public:
    virtual ~KMutexBase() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool TryLock() = 0;
};

class KSectionMutex : public KMutexBase {
public:
    KSectionMutex() = default;
    KSectionMutex(const KSectionMutex&) = delete;
    KSectionMutex& operator=(const KSectionMutex&) = delete;

    void Lock() override { section_.lock(); }
    void Unlock() override { section_.unlock(); }
    bool TryLock() override { return section_.try_lock(); }

private:
    std::recursive_mutex section_;
};

class KRecursiveMutex : public KMutexBase {
public:
    KRecursiveMutex() = default;
    KRecursiveMutex(const KRecursiveMutex&) = delete;
    KRecursiveMutex& operator=(const KRecursiveMutex&) = delete;

    void Lock() override;
    // Only the owner releases; a stray Unlock from another thread is ignored.
    void Unlock() override;
    // The owner enters again at once; another thread fails at once while the lock is held, and
    // otherwise takes the lock (waiting, should a third thread win the race for it).
    bool TryLock() override;

private:
    KSectionMutex inner_;
    std::atomic<std::thread::id> owner_{};
    std::atomic<long> count_{0};
};

class KMutex : public KMutexBase {
public:
    explicit KMutex(bool recursive = false);
    KMutex(const KMutex&) = delete;
    KMutex& operator=(const KMutex&) = delete;

    void Lock() override { impl_->Lock(); }
    void Unlock() override { impl_->Unlock(); }
    bool TryLock() override { return impl_->TryLock(); }
    bool IsRecursive() const { return recursive_; }

private:
    std::unique_ptr<KMutexBase> impl_;
    bool recursive_;
};

// Holds a lock for the life of a scope.
class KMutexGuard {
public:
    explicit KMutexGuard(KMutexBase& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~KMutexGuard() { mutex_.Unlock(); }
    KMutexGuard(const KMutexGuard&) = delete;
    KMutexGuard& operator=(const KMutexGuard&) = delete;

private:
    KMutexBase& mutex_;
};

} // namespace cf
