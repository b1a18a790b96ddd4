/*
 * Chooses between the GTK back end and the headless one whenever a window, the monitor list or a
 * folder dialog is asked for. gtk::EnsureDisplay decides: without a display, windows and monitors
 * come from the headless side and the folder chooser gives no result. The program identity is
 * handed to GTK without that check.
 */
#include "platform/native_window.h"

#include "platform/headless_window.h"
#include "platform/linux/gtk_window.h"
#include "platform/linux/main_context.h"
#include "support/utf.h"

namespace platform {

std::unique_ptr<NativeWindow> CreateNativeWindow(IMessageTarget* client,
                                                 const NativeWindowParams& params,
                                                 WindowBackend backend) {
    // A backend other than Automatic goes headless without EnsureDisplay being called at all.
    if (backend == WindowBackend::Automatic && gtk::EnsureDisplay()) {
        return gtk::CreateWindow(client, params);
    }
    return CreateHeadlessWindow(client, params);
}

bool HasDisplay() {
    return gtk::EnsureDisplay();
}

std::vector<MonitorInfo> DesktopMonitors() {
    if (gtk::EnsureDisplay()) {
        return gtk::DisplayMonitors();
    }
    // Works on a copy, so the list holds one monitor marked primary whatever the shared one says.
    MonitorInfo only = HeadlessWindow::SharedMonitor();
    only.primary = true;
    return {only};
}

void SetProgramIdentity(const std::string& name, const std::vector<std::string>& iconPngs) {
    gtk::SetIdentity(name, iconPngs);
}

std::optional<std::wstring> ChooseFolder(const std::wstring& title, WindowHandle owner) {
    if (!gtk::EnsureDisplay()) {
        return std::nullopt;
    }
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(cf::WideToUtf8(title).c_str(), gtk::WindowForHandle(owner),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    // Limits the choice to local files, which have a path for the filename call below to return.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    // The tray's exit while the chooser is open ends the program, not just the chooser.
    auto previous = glib::SetForeignLoopQuitHandler(
        [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
    // gtk_dialog_run spins its own loop; our queue's messages, thread tasks included, are served
    // inside it by the queue's main-loop source.
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Our handler captures `dialog`, so the previous one must be back before the widget is
    // destroyed.
    glib::SetForeignLoopQuitHandler(std::move(previous));
    std::optional<std::wstring> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Can be null even after an accept; otherwise the string is ours to free.
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = cf::Utf8ToWide(path);
            g_free(path);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

} // namespace platform
