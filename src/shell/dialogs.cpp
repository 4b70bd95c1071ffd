// Alerts and confirmations of a page, each in a dialog window of its own.
#include "shell/gtk_shell_impl.h"

namespace shell {

// Alerts and confirmations get a dialog window of their own: drawn inside a 60 px bar, WebKit's
// built-in one would be cut off.
gboolean on_script_dialog(WebKitWebView* web, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                          webkit_script_dialog_get_message(dialog));
  const char* title = parent ? gtk_window_get_title(parent) : nullptr;
  gtk_window_set_title(GTK_WINDOW(box), title && *title ? title : "Ostrel Recorder");
  // The parent may stay above other windows: its dialog must not open below it.
  if (parent) gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* sd = static_cast<WebKitScriptDialog*>(p);
                     if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  // However the dialog goes (answered, or with its window), the page's call returns.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* sd = static_cast<WebKitScriptDialog*>(p);
                     webkit_script_dialog_close(sd);
                     webkit_script_dialog_unref(sd);
                   }),
                   dialog);
  gtk_widget_show_all(box);
  return TRUE;
}

}  // namespace shell
