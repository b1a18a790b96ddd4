#pragma once
// One deployment at a time per install folder. A deployment holds a lock file in the install
// folder exclusively for as long as it runs, so a second deployment into the same folder, from
// another pelorin-deploy or from the window, is refused at once instead of truncating the first
// one's downloads and killing its installers. A model pull on its own holds the lock shared: pulls
// may run side by side (the model server takes them in turn), but never beside a deployment.

#include "platform/file_lock.h"

#include <string>

class DeploymentLock {
public:
    static constexpr wchar_t kFileName[] = L".pelorin-deploy.lock";

    DeploymentLock() = default;
    DeploymentLock(DeploymentLock&&) = default;
    DeploymentLock& operator=(DeploymentLock&&) = default;

    enum class Use { Deployment, Pull };

    // Takes the lock of `installDir` for a deployment (exclusive) or a pull (shared), creating the
    // folder when it is missing. False only when it is held against us (Busy() and Reason() then
    // tell); a folder where no lock can be made lets the work go on and fail at its own step.
    bool Acquire(const std::wstring& installDir, Use use = Use::Deployment);
    bool Held() const { return lock_.Held(); }
    bool Busy() const { return busy_; }
    // For the user, when busy: which folder, and the holder's process id when known.
    const std::wstring& Reason() const { return reason_; }

private:
    platform::FileLock lock_;
    bool busy_ = false;
    std::wstring reason_;
};

// The text of a refused deployment, for a folder and the holder's process id (empty: unknown).
std::wstring DeploymentBusyText(const std::wstring& installDir, const std::wstring& holder);
