#pragma once
// Test helpers for the desktop services: a private session bus (its own dbus-daemon in a temporary
// folder, stopped and reaped afterwards), peers on that bus that run on threads of their own, and
// a way to wait for something while the UI thread's loop keeps running.

#include "platform/message_queue.h"
#include "tests/platform/platform_test_env.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// Upper bound for waits on other processes; a healthy run takes a small part of it.
constexpr unsigned kPatienceMs = 20000;

// Runs the calling thread's message loop until `done` holds or `limitMs` passed. Other threads
// that change what `done` looks at wake the loop with WakeThread.
inline bool PumpUntil(const std::function<bool()>& done, unsigned limitMs = kPatienceMs) {
    static std::atomic<bool> expired;
    expired = false;
    const TimerId timer = SetTimer(
        0, 0, limitMs, [](WindowHandle, std::uint32_t, TimerId, std::uint32_t) { expired = true; });
    RunModalLoop([&] { return done() || expired.load(); });
    KillTimer(0, timer);
    return done();
}

inline void WakeThread(ThreadId thread) {
    if (thread != 0) {
        PostThreadMessage(thread, WM_NULL, 0, 0);
    }
}

// A message target that keeps what it gets.
class RecordingTarget : public IMessageTarget {
public:
    RecordingTarget() : handle_(RegisterTarget(this, L"PelorinTestTrayOwner")) {}
    ~RecordingTarget() { UnregisterTarget(handle_); }
    bool HandleMessage(std::uint32_t message, WParam wParam, LParam lParam, LResult&) override {
        got.push_back(Message{handle_, message, wParam, lParam});
        return true;
    }
    WindowHandle handle() const { return handle_; }
    bool Got(std::uint32_t message, WParam wParam, LParam lParam) const {
        for (const Message& m : got) {
            if (m.message == message && m.wParam == wParam && m.lParam == lParam) {
                return true;
            }
        }
        return false;
    }
    bool GotMessage(std::uint32_t message) const {
        for (const Message& m : got) {
            if (m.message == message) {
                return true;
            }
        }
        return false;
    }
    // Posts a marker to itself and runs the loop until it arrives, so that everything posted
    // before is handled; the marker is not kept.
    bool Flush() {
        constexpr std::uint32_t kMarker = WM_APP + 0x77;
        const std::size_t before = got.size();
        PostMessage(handle_, kMarker, 0, 0);
        const bool arrived = PumpUntil([&] {
            for (std::size_t i = before; i < got.size(); ++i) {
                if (got[i].message == kMarker) {
                    return true;
                }
            }
            return false;
        });
        std::erase_if(got, [](const Message& m) { return m.message == kMarker; });
        return arrived;
    }
    std::vector<Message> got;

private:
    WindowHandle handle_;
};

// dbus-daemon on a socket in a temporary folder, with no services to start on demand. The
// environment's DBUS_SESSION_BUS_ADDRESS points at it while the object lives.
class PrivateBus {
public:
    PrivateBus() {
        const std::string config = folder_.Sub("bus.conf");
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>"
                                 "<listen>unix:path="
                              << folder_.Sub("bus")
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        std::string configArg = "--config-file=" + config;
        char program[] = "dbus-daemon";
        char noFork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {program, configArg.data(), noFork, print, nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execvp(program, argv);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        address_ = line;
        if (!address_.empty()) {
            env_.Set("DBUS_SESSION_BUS_ADDRESS", address_);
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    TempFolder folder_;
    ScopedEnv env_;
    pid_t pid_ = -1;
    std::string address_;
};

// A bus client on a thread of its own with its own main context: it answers calls while the UI
// thread waits in a blocking call, and vice versa.
class BusPeer {
public:
    explicit BusPeer(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        thread_ = std::thread([this, address, &ready] {
            g_main_context_push_thread_default(context_);
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (connection_ != nullptr) {
                g_dbus_connection_set_exit_on_close(connection_, FALSE);
            }
            ready.set_value();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        ready.get_future().wait();
    }
    virtual ~BusPeer() { Stop(); }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool ok() const { return connection_ != nullptr; }
    GDBusConnection* connection() const { return connection_; }

    // Runs `work` on the peer's thread and waits for it.
    void Run(std::function<void()> work) {
        struct Job {
            std::function<void()> work;
            std::promise<void> done;
        } job{std::move(work), {}};
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                j->work();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        job.done.get_future().wait();
    }

    // Subclasses call this first in their destructor, so the thread no longer runs their code.
    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        Run([this] { StopOnThread(); });
        g_main_loop_quit(loop_);
        thread_.join();
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

protected:
    // Undo subscriptions and name ownerships, on the peer's thread.
    virtual void StopOnThread() {}

    std::mutex lock_;
    ThreadId uiThread_ = CurrentThreadId();

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

// Owns `name` on the peer's connection and exports one interface at `path`; method calls go to
// OnCall on the peer's thread.
class ServicePeer : public BusPeer {
public:
    ServicePeer(const std::string& address, const char* name, const char* path, const char* xml)
        : BusPeer(address), name_(name), path_(path) {
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        if (!ok() || node_ == nullptr) {
            return;
        }
        Run([this] {
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer self) {
                    static_cast<ServicePeer*>(self)->OnCall(sender, method, parameters, invocation);
                },
                nullptr,
                nullptr,
                {}};
            registration_ = g_dbus_connection_register_object(
                connection(), path_.c_str(), node_->interfaces[0], &vtable, this, nullptr, nullptr);
        });
        Own();
    }
    ~ServicePeer() override {
        Stop();
        if (node_ != nullptr) {
            g_dbus_node_info_unref(node_);
        }
    }

    // Takes the name (again) and waits until the bus confirms.
    bool Own() {
        std::promise<bool> owned;
        Run([this, &owned] {
            GVariant* reply = g_dbus_connection_call_sync(
                connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name_.c_str(), 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            guint answer = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
            owned.set_value(answer == 1);
        });
        return owned.get_future().get();
    }
    void Disown() {
        Run([this] {
            GVariant* reply = g_dbus_connection_call_sync(
                connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
        });
    }

protected:
    virtual void OnCall(const gchar* sender, const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation) = 0;
    void StopOnThread() override {
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(connection(), registration_);
            registration_ = 0;
        }
    }

private:
    std::string name_;
    std::string path_;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
};

// Calls a method from the UI thread without blocking it (the callee may be served by this very
// thread) and waits for the answer while the loop runs. Null on an error or no answer.
inline GVariant* CallAndPump(GDBusConnection* connection, const std::string& destination,
                             const char* path, const char* interface, const char* method,
                             GVariant* parameters) {
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
    } pending;
    g_dbus_connection_call(
        connection, destination.c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kPatienceMs), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            p->done = true;
        },
        &pending);
    // The answer comes through this thread's loop; the call's own limit bounds the wait.
    while (!pending.done) {
        PumpUntil([&] { return pending.done; }, kPatienceMs + 1000);
    }
    return pending.reply;
}

inline GVariant* GetPropertyAndPump(GDBusConnection* connection, const std::string& destination,
                                    const char* path, const char* interface, const char* name) {
    GVariant* reply = CallAndPump(connection, destination, path, "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", interface, name));
    if (reply == nullptr) {
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

inline const char kWatcherXml[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 </interface>
</node>)xml";

// A panel's StatusNotifierWatcher: keeps the items that register and notices when their names go
// away.
class TestWatcher : public ServicePeer {
public:
    explicit TestWatcher(const std::string& address)
        : ServicePeer(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      kWatcherXml) {}
    ~TestWatcher() override { Stop(); }

    std::vector<std::string> Registered() {
        std::lock_guard guard(lock_);
        return registered_;
    }
    bool Gone(const std::string& name) {
        std::lock_guard guard(lock_);
        return gone_.count(name) != 0;
    }
    std::atomic<bool> refuse{false}; // answer registrations with an error

protected:
    void OnCall(const gchar* sender, const gchar* method, GVariant* parameters,
                GDBusMethodInvocation* invocation) override {
        if (std::strcmp(method, "RegisterStatusNotifierItem") != 0) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (refuse) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "no room in this panel");
            return;
        }
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // Names that are paths mean "the sender, at that path"; this program sends its name.
        const std::string name = service[0] == '/' ? sender : service;
        watches_.push_back(g_bus_watch_name_on_connection(
            connection(), name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
            [](GDBusConnection*, const gchar* gone, gpointer self) {
                auto* watcher = static_cast<TestWatcher*>(self);
                {
                    std::lock_guard guard(watcher->lock_);
                    watcher->gone_.insert(gone);
                }
                WakeThread(watcher->uiThread_);
            },
            this, nullptr));
        {
            std::lock_guard guard(lock_);
            registered_.push_back(name);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        WakeThread(uiThread_);
    }
    void StopOnThread() override {
        for (guint watch : watches_) {
            g_bus_unwatch_name(watch);
        }
        watches_.clear();
        ServicePeer::StopOnThread();
    }

private:
    std::vector<std::string> registered_;
    std::set<std::string> gone_;
    std::vector<guint> watches_;
};

} // namespace platform::testing
