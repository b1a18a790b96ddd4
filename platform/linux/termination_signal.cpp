/*
 * Turns SIGTERM, SIGINT and SIGHUP into a quit message through GLib sources attached to the
 * calling thread's main context. g_sources, guarded by g_lock, marks whether the watch is on: a
 * second start changes nothing and returns true, and stopping empties it so a later start attaches
 * afresh.
 */
#include "platform/termination_signal.h"

#include "platform/linux/main_context.h"
#include "platform/message_queue.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_lock;
std::vector<GSource*> g_sources;

gboolean OnSignal(gpointer) {
    // Runs inside the UI thread's loop, so the quit lands in that thread's queue.
    PostQuitMessage(0);
    return G_SOURCE_CONTINUE;
}

} // namespace

bool QuitOnTerminationSignals() {
    GMainContext* context = glib::ThreadMainContext();
    if (context == nullptr)
        return false;
    std::lock_guard guard(g_lock);
    if (!g_sources.empty())
        return true;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        GSource* source = g_unix_signal_source_new(signal);
        g_source_set_callback(source, OnSignal, nullptr, nullptr);
        g_source_attach(source, context);
        g_sources.push_back(source);
    }
    return true;
}

void StopQuitOnTerminationSignals() {
    std::lock_guard guard(g_lock);
    for (GSource* source : g_sources) {
        // Destroying detaches the source from its context; the unref then gives up the reference
        // held since creation.
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_sources.clear();
}

} // namespace platform
