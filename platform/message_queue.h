#pragma once
// The program's own window-message machinery: message targets (stand-ins for windows) owned by
// threads, one message queue per thread, posted and sent messages, thread messages, WM_QUIT,
// registered message numbers and timers.
//
// Every thread gets its queue on first use. A thread's GetMessage serves the thread's main-loop
// context while its queue is empty, so toolkit events and our messages share one loop and an idle
// thread sleeps. Posting from another thread wakes the owner. A thread that runs a toolkit loop
// of its own (a modal dialog, say) still gets its posted and sent messages and its timers
// dispatched there; a WM_QUIT waits for the thread's next GetMessage.
//
// Rules that callers rely on:
// - A target's HandleMessage always runs on the thread that registered it.
// - A target may only be unregistered by its own thread; after UnregisterTarget returns, no post
//   to that handle can succeed, so the poster keeps (and frees) any payload of a failed post.
// - Messages still queued for an unregistered handle are dropped when they come up; owners of
//   payload-carrying messages take them out first with RemoveQueuedMessages.
// - Handles are never reused within a process run.

#include "platform/geometry.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using WindowHandle = std::uintptr_t; // 0 = no target
using ThreadId = std::uint32_t;      // 0 = no thread
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using TimerId = std::uintptr_t;

struct Message {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    WParam wParam = 0;
    LParam lParam = 0;
};

// Message numbers, as the Windows user interface numbers them.
constexpr std::uint32_t WM_NULL = 0x0000;
constexpr std::uint32_t WM_CREATE = 0x0001;
constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_MOVE = 0x0003;
constexpr std::uint32_t WM_SIZE = 0x0005;
constexpr std::uint32_t WM_ACTIVATE = 0x0006;
constexpr std::uint32_t WM_SETFOCUS = 0x0007;
constexpr std::uint32_t WM_KILLFOCUS = 0x0008;
constexpr std::uint32_t WM_PAINT = 0x000F;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_ERASEBKGND = 0x0014;
constexpr std::uint32_t WM_SHOWWINDOW = 0x0018;
constexpr std::uint32_t WM_SETTINGCHANGE = 0x001A;
constexpr std::uint32_t WM_SETCURSOR = 0x0020;
constexpr std::uint32_t WM_GETMINMAXINFO = 0x0024;
constexpr std::uint32_t WM_COPYDATA = 0x004A;
constexpr std::uint32_t WM_NOTIFY = 0x004E;
constexpr std::uint32_t WM_NCDESTROY = 0x0082;
constexpr std::uint32_t WM_NCHITTEST = 0x0084;
constexpr std::uint32_t WM_NCMOUSEMOVE = 0x00A0;
constexpr std::uint32_t WM_KEYDOWN = 0x0100;
constexpr std::uint32_t WM_KEYUP = 0x0101;
constexpr std::uint32_t WM_CHAR = 0x0102;
constexpr std::uint32_t WM_COMMAND = 0x0111;
constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;
constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_SYSTIMER = 0x0118; // the system's own caret/tooltip timer
constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
constexpr std::uint32_t WM_RBUTTONDOWN = 0x0204;
constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
constexpr std::uint32_t WM_RBUTTONDBLCLK = 0x0206;
constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
constexpr std::uint32_t WM_MOUSELEAVE = 0x02A3;
constexpr std::uint32_t WM_USER = 0x0400;
constexpr std::uint32_t WM_APP = 0x8000;
// RegisterWindowMessage hands out numbers from this range.
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;
constexpr std::uint32_t kLastRegisteredMessage = 0xFFFF;

// The payload of WM_COPYDATA (lParam points to it for the duration of the call).
struct CopyData {
    std::uintptr_t data = 0; // a number the sender chooses
    std::uint32_t size = 0;  // bytes at `bytes`
    const void* bytes = nullptr;
};

// Anything that receives window messages: the stand-in for a window procedure.
class IMessageTarget {
public:
    // Sets `result` and returns true when the message was handled; false leaves it to the
    // default processing (which answers 0).
    virtual bool HandleMessage(std::uint32_t message, WParam wParam, LParam lParam,
                               LResult& result) = 0;

protected:
    ~IMessageTarget() = default;
};

// Targets. The class name plays the part of a window class name for FindTarget (compared
// without regard to ASCII case, as window class names are). Returns 0 for a null target.
WindowHandle RegisterTarget(IMessageTarget* target, const std::wstring& className);
// Only the owning thread may unregister. Window timers of the target are killed with it.
bool UnregisterTarget(WindowHandle window);
// The earliest registered target of that class still registered, or 0.
WindowHandle FindTarget(const std::wstring& className);
bool IsTarget(WindowHandle window);
// The thread that owns the target, or 0.
ThreadId TargetThread(WindowHandle window);

// The calling thread's id (the operating system's thread id). Does not create a queue.
ThreadId CurrentThreadId();
// Creates the calling thread's queue now, so that PostThreadMessage to it succeeds. False only
// while the thread is shutting down.
bool EnsureMessageQueue();

// Queues the message for the target's thread. False when the handle is not registered.
bool PostMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam);
// Queues a message with no target for a thread. False when that thread has no queue.
bool PostThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam);
// Makes the calling thread's next GetMessage (once the posted messages are taken) return WM_QUIT.
void PostQuitMessage(int exitCode);

// Calls the target and returns its answer (0 for an unknown handle). On the owner's thread the
// call is direct; from another thread it waits without limit for the owner to handle it, serving
// messages sent to the waiting thread meanwhile (so two threads sending to each other do not
// deadlock).
LResult SendMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam);
// The same with a limit. True with the answer in `result` when the target got the message and
// answered in time. On a time-out a message the owner has not yet started is withdrawn; one it has
// started is finished by the owner and its answer dropped (so pointer payloads of timed-out sends
// must outlive the owner's handling).
bool SendMessageTimeout(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam,
                        unsigned timeoutMs, LResult* result);

// Takes the next message of the calling thread's queue, serving the thread's main-loop context
// (toolkit events, timers, sockets) while there is none. Messages sent from other threads are
// handled inside. Returns 1 for a message, 0 for WM_QUIT (its wParam is the exit code), -1 when the
// thread has no usable queue.
// Order: posted messages and input (oldest first), then WM_QUIT, then one WM_PAINT per window with
// a dirty region, then timers. While a burst of posted messages drains, the main-loop context is
// still served at least every 10 ms, so toolkit input, redraws and sockets do not starve.
int GetMessage(Message& message);
// Like GetMessage without waiting: true when a message is there; `remove` takes it.
bool PeekMessage(Message& message, bool remove);
// Nothing to translate here (keyboard input arrives as text); kept so loops read as usual.
bool TranslateMessage(const Message& message);
// Hands the message to its target on this thread (or to its timer callback). Thread messages go to
// the thread's message handler, if one is set; messages for gone targets are dropped and answer 0.
LResult DispatchMessage(const Message& message);
// Takes every queued message of the calling thread that is addressed to `window` with the given
// number (0 = any number) out of the queue and returns them, oldest first.
std::vector<Message> RemoveQueuedMessages(WindowHandle window, std::uint32_t message);

// A number in 0xC000..0xFFFF that stays the same for the same text (compared without regard to
// ASCII case) for the life of the process. 0 for an empty text or when the range is used up.
std::uint32_t RegisterWindowMessage(const std::wstring& text);

// Timers run on the calling thread's loop and are coalesced: a timer that fires again before its
// WM_TIMER was taken still yields one message. Intervals below 10 ms count as 10 ms.
using TimerProc = void (*)(WindowHandle window, std::uint32_t message, TimerId id,
                           std::uint32_t tickMs);
// With a window (owned by the calling thread): (window, id) names the timer; setting it again
// restarts it with the new interval; id 0 is refused; returns id. Each tick delivers WM_TIMER
// (wParam = id) to the window, or calls `proc` instead when it is set.
// Without a window: a thread timer; `id` restarts an existing thread timer of this thread with that
// id, otherwise a new id is handed out and returned. Each tick calls `proc` (required).
// Returns 0 on failure.
TimerId SetTimer(WindowHandle window, TimerId id, unsigned intervalMs, TimerProc proc);
// Stops a timer of the calling thread; its WM_TIMER, if already due, is not delivered.
bool KillTimer(WindowHandle window, TimerId id);

// ---- what windows build on ---------------------------------------------------------------------

// Queues input for a window, as PostMessage does. A WM_MOUSEMOVE that would land right behind a
// WM_MOUSEMOVE for the same window with the same button state replaces it: a busy window catches
// up with the latest position instead of replaying the whole path.
bool PostInputMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam);

// Adds the rectangle to the window's dirty region. While the region is not empty the owner thread
// gets one WM_PAINT for the window, after its posted messages and input and before its timers.
// Callable from any thread. False for an unknown handle or an empty rectangle.
bool Invalidate(WindowHandle window, const Rect& rect);
// Takes the rectangle (null: everything) out of the window's dirty region.
bool Validate(WindowHandle window, const Rect* rect);
// The dirty region that has not been handed to a WM_PAINT yet.
Region GetUpdateRegion(WindowHandle window);
// Inside WM_PAINT: the region to repaint. Taking the WM_PAINT from the queue moved the dirty
// region here (so invalidations made while painting yield a new WM_PAINT); this hands it over and
// clears it. Whatever a WM_PAINT handler leaves untaken is dropped when its dispatch returns.
Region BeginPaint(WindowHandle window);

// Window-less messages (other than WM_TIMER) that reach DispatchMessage on this thread, also
// those that a toolkit's own nested loop dispatches (a modal file chooser, a popup menu), go to
// this handler. Returns the previous one. Used to run tasks that workers post as thread messages.
using ThreadMessageHandler = void (*)(const Message& message);
ThreadMessageHandler SetThreadMessageHandler(ThreadMessageHandler handler);

// Runs a nested message loop on the calling thread (a modal dialog's) until `finished` answers
// true or WM_QUIT arrives. `finished` is asked before each message, after each sent message and
// whenever the thread wakes up (so the end may come from a message, a sent message or a toolkit
// callback; another thread that ends it posts a message to wake the loop). `preTranslate`, when
// set, sees each message first and consumes it by answering true; the rest is dispatched.
// A WM_QUIT that ends the loop is posted again, so the loops outside end as well.
// Returns false when WM_QUIT (or the loss of the queue) ended it.
bool RunModalLoop(const std::function<bool()>& finished,
                  const std::function<bool(Message&)>& preTranslate = {});

} // namespace platform
