#include "platform/named_event.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

constexpr wchar_t kNamespace[] = L"Local\\";

DWORD WaitMs(std::chrono::milliseconds limit) {
    if (limit.count() < 0) {
        return INFINITE;
    }
    // INFINITE itself is one above the longest limited wait.
    return limit.count() >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                             : static_cast<DWORD>(limit.count());
}

} // namespace

std::wstring NamedEventPath(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L'\\');
    const std::wstring base = slash == std::wstring::npos ? name : name.substr(slash + 1);
    // The same names as on the other platforms, where the event is a file of that name.
    if (base.empty() || base == L"." || base == L".." ||
        base.find_first_of(std::wstring(L"/\0", 2)) != std::wstring::npos ||
        base.size() + std::size(kNamespace) > MAX_PATH) {
        return L"";
    }
    return kNamespace + base;
}

bool SignalNamedEvent(const std::wstring& name) {
    const std::wstring objectName = NamedEventPath(name);
    if (objectName.empty()) {
        return false;
    }
    win32::UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, objectName.c_str()));
    return event.Valid() && ::SetEvent(event.Get());
}

bool NamedEventWatcher::Open(const std::wstring& name) {
    Close();
    const std::wstring objectName = NamedEventPath(name);
    if (objectName.empty()) {
        return false;
    }
    // Manual-reset: a signal wakes every watcher waiting at the time, and stays until a watcher
    // resets it. Creating opens the event when another process made it first.
    win32::OpenToAllSecurity security;
    win32::UniqueHandle event(
        ::CreateEventW(security.Attributes(), TRUE, FALSE, objectName.c_str()));
    win32::UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid() || !stop.Valid()) {
        return false;
    }
    event_ = event.Release();
    stop_ = stop.Release();
    signalled_ = false;
    lost_ = false;
    return true;
}

void NamedEventWatcher::Close() {
    if (event_ != nullptr) {
        ::CloseHandle(event_);
        event_ = nullptr;
    }
    if (stop_ != nullptr) {
        ::CloseHandle(stop_);
        stop_ = nullptr;
    }
    signalled_ = false;
    lost_ = false;
}

NamedEventWatcher::WaitResult NamedEventWatcher::Wait(std::chrono::milliseconds limit) {
    if (!IsOpen()) {
        return WaitResult::Failed;
    }
    if (signalled_) {
        return WaitResult::Signalled;
    }
    // The named event comes first, so a signal wins over a stop that is also pending.
    const HANDLE handles[2] = {event_, stop_};
    switch (::WaitForMultipleObjects(2, handles, FALSE, WaitMs(limit))) {
    case WAIT_OBJECT_0:
        signalled_ = true;
        return WaitResult::Signalled;
    case WAIT_OBJECT_0 + 1:
        return WaitResult::Stopped;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    default:
        return WaitResult::Failed;
    }
}

void NamedEventWatcher::Reset() {
    if (IsOpen()) {
        ::ResetEvent(event_);
    }
    signalled_ = false;
}

void NamedEventWatcher::Stop() {
    if (stop_ != nullptr) {
        ::SetEvent(stop_);
    }
}

} // namespace platform
