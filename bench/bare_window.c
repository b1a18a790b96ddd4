/* The yardstick for the program's idle memory: the smallest GTK 3 program that shows what the
 * deploy window shows a person, one window of the same size with one line of Chinese text in the
 * same font, set up the way the program sets up the toolkit (no OpenGL). app_bench.py runs it
 * beside the program on the same X server. */

#include <gtk/gtk.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    setenv("GDK_GL", "disable", 1);
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 520);
    GtkWidget* label = gtk_label_new("一键部署本地大模型");
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_family_new("WenQuanYi Micro Hei"));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_container_add(GTK_CONTAINER(window), label);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
