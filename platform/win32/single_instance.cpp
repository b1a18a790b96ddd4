#include "platform/single_instance.h"

#include "platform/win32/win32_util.h"
#include "support/utf.h"

#include <windows.h>
// The message queue's own SendMessage, not the Win32 macro of that name.
#undef SendMessage

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

// The instance lock is a named mutex in the session's namespace, "Local\<name>": the object lives
// as long as one process holds a handle to it. The channel to the first instance is a window of
// the given class on the first instance's UI thread; the second instance finds it with
// FindWindowExW and hands the text over as WM_COPYDATA (wParam 256, dwData 1, the wide text with
// its terminating zero) through SendMessageTimeoutW. The window's answer is the handler's byte.

namespace platform {

using win32::ProcessUserSid;
using win32::UniqueHandle;

namespace {

constexpr WPARAM kForwardWParam = 256;
constexpr ULONG_PTR kForwardData = 1;

// Names of kernel objects and window classes: non-empty, not "." or "..", and without the
// separators of the object namespace or of paths.
bool IsPlainName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." &&
           name.find_first_of(std::wstring(L"\\/\0", 3)) == std::wstring::npos;
}

// The user a window's process runs as matches ours. Unknown (the process could not be opened or
// asked) counts as a match: windows of one desktop belong to one session.
bool WindowOfOtherUser(HWND window) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    const std::vector<BYTE> theirs = ProcessUserSid(process.Get());
    const std::vector<BYTE> ours = ProcessUserSid(::GetCurrentProcess());
    return !theirs.empty() && !ours.empty() && theirs != ours;
}

// The first instance's window: a top-level window first (as an application window is), then a
// message-only one (as our own listener is).
HWND FindInstanceWindow(const std::wstring& className) {
    if (HWND window = ::FindWindowExW(nullptr, nullptr, className.c_str(), nullptr)) {
        return window;
    }
    return ::FindWindowExW(HWND_MESSAGE, nullptr, className.c_str(), nullptr);
}

} // namespace

// ---- instance lock ----------------------------------------------------------------------------

std::wstring InstanceLockPath(const std::wstring& name) {
    return IsPlainName(name) ? L"Local\\" + name : L"";
}

std::wstring InstanceSocketPath(const std::wstring& className) {
    // The channel has no file: the window class is its address.
    return IsPlainName(className) ? className : L"";
}

InstanceLock::~InstanceLock() {
    Release();
}

int InstanceLock::Acquire(const std::wstring& name) {
    if (handle_ != nullptr) {
        return 0;
    }
    const std::wstring objectName = InstanceLockPath(name);
    if (objectName.empty()) {
        return EINVAL;
    }
    // Not inheritable: an installer we start must not keep the lock alive after we end.
    UniqueHandle mutex(::CreateMutexW(nullptr, TRUE, objectName.c_str()));
    const DWORD error = ::GetLastError();
    if (!mutex) {
        // A mutex of another user in the same namespace cannot be opened at all.
        return error == ERROR_ACCESS_DENIED ? EWOULDBLOCK : EIO;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        return EWOULDBLOCK;
    }
    handle_ = mutex.Release();
    return 0;
}

void InstanceLock::Release() {
    // Closing the last handle removes the object, and with it the lock.
    UniqueHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

// ---- second instance --------------------------------------------------------------------------

ForwardResult SendToFirstInstance(const std::wstring& className, const std::wstring& text,
                                  const ForwardLimits& limits) {
    if (cf::WideToUtf8(text).size() > limits.maxBytes ||
        (text.size() + 1) * sizeof(wchar_t) > 0xFFFFFFFFu) {
        return {ForwardStatus::TooLong, 0};
    }
    if (!IsPlainName(className)) {
        return {ForwardStatus::NoInstance, 0};
    }
    HWND window = nullptr;
    for (int attempt = 0; attempt < limits.connectAttempts && window == nullptr; ++attempt) {
        window = FindInstanceWindow(className);
        if (window == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(limits.connectIntervalMs));
        }
    }
    if (window == nullptr) {
        return {ForwardStatus::NoInstance, 0};
    }
    if (WindowOfOtherUser(window)) {
        return {ForwardStatus::Refused, 0};
    }
    COPYDATASTRUCT copy{};
    copy.dwData = kForwardData;
    copy.cbData = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    copy.lpData = const_cast<wchar_t*>(text.c_str());
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutW(window, WM_COPYDATA, kForwardWParam, reinterpret_cast<LPARAM>(&copy),
                               SMTO_BLOCK, static_cast<UINT>(limits.replyTimeoutMs), &result)) {
        return {ForwardStatus::NoAnswer, 0};
    }
    return {ForwardStatus::Answered, static_cast<std::uint8_t>(result & 0xFF)};
}

// ---- first instance ---------------------------------------------------------------------------

struct InstanceListener::State {
    ~State() {
        if (window != nullptr) {
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            ::DestroyWindow(window);
        }
        // Fails while another window of the class lives; the class then stays for it.
        ::UnregisterClassW(className.c_str(), ::GetModuleHandleW(nullptr));
    }

    std::wstring className;
    HWND window = nullptr;
    Handler handler;
    std::size_t maxBytes = kMaxForwardedBytes;

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* state = reinterpret_cast<State*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_COPYDATA && state != nullptr) {
            return state->Receive(*reinterpret_cast<const COPYDATASTRUCT*>(lParam));
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // The text up to its first zero; payloads over the size limit are answered with 0 and never
    // reach the handler.
    LRESULT Receive(const COPYDATASTRUCT& copy) {
        if (copy.lpData == nullptr || copy.cbData > (maxBytes + 1) * sizeof(wchar_t)) {
            return 0;
        }
        // Every UTF-16 unit takes at least one UTF-8 byte, so the check above lets no text over
        // the limit through to the copy. Copied into a zeroed buffer one unit longer, so an unterminated text still ends.
        std::vector<wchar_t> units(copy.cbData / sizeof(wchar_t) + 1, L'\0');
        std::memcpy(units.data(), copy.lpData, copy.cbData / sizeof(wchar_t) * sizeof(wchar_t));
        const std::wstring text(units.data());
        if (cf::WideToUtf8(text).size() > maxBytes) {
            return 0;
        }
        // The handler may stop the listener (freeing this state): keep what we need locally.
        Handler call = handler;
        return call ? call(text) : 0;
    }
};

InstanceListener::InstanceListener() = default;

InstanceListener::~InstanceListener() {
    Stop();
}

bool InstanceListener::Running() const {
    return state_ != nullptr;
}

void InstanceListener::Stop() {
    state_.reset();
}

bool InstanceListener::Start(const std::wstring& className, Handler handler, std::size_t maxBytes) {
    Stop();
    if (!IsPlainName(className)) {
        return false;
    }
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = State::WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className.c_str();
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return false;
    }
    auto state = std::make_unique<State>();
    state->className = className;
    state->handler = std::move(handler);
    state->maxBytes = maxBytes;
    // Message-only: never shown, never in a broadcast, but found by the second instance and
    // served by this thread's message loop.
    state->window = ::CreateWindowExW(0, className.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, instance, state.get());
    if (state->window == nullptr) {
        return false;
    }
    // A second instance started at a lower integrity level may still hand its text over.
    ::ChangeWindowMessageFilterEx(state->window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    state_ = std::move(state);
    return true;
}

bool InstanceListener::StartForWindow(const std::wstring& className, WindowHandle window) {
    // The window is called directly, so it must live on this thread.
    if (TargetThread(window) != CurrentThreadId()) {
        return false;
    }
    return Start(className, [window](const std::wstring& text) -> std::uint8_t {
        CopyData copy;
        copy.data = kForwardData;
        copy.size = static_cast<std::uint32_t>((text.size() + 1) * sizeof(wchar_t));
        copy.bytes = text.c_str();
        // WM_COPYDATA has the same number in the message queue as in Win32.
        LResult result =
            platform::SendMessage(window, WM_COPYDATA, kForwardWParam, reinterpret_cast<LParam>(&copy));
        return static_cast<std::uint8_t>(result & 0xFF);
    });
}

} // namespace platform
