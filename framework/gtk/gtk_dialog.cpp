// Message dialogs without a parent window. The dialog lives on the loop; the thread that
// asked waits for its answer, so the loop itself never waits for the user.
#include <atomic>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "fw/utf8.hpp"
#include "gtk_backend.hpp"

namespace fw::gtk {
namespace {

std::atomic<bool> dialogs_ready{false};

// One open dialog; freed with the dialog's widget.
struct Pending {
  std::shared_ptr<std::promise<bool>> answer;
  bool answered = false;

  void settle(bool accepted) {
    if (answered) return;
    answered = true;
    answer->set_value(accepted);
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // The close control and Escape answer GTK_RESPONSE_DELETE_EVENT: a refusal.
  static_cast<Pending*>(data)->settle(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<Pending*>(data)->settle(false); }

void free_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::Info: return GTK_MESSAGE_INFO;
    case MessageDialog::Kind::Warning: return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// A button with exactly this label: an underscore in it is shown, not a mnemonic.
void add_button(GtkWidget* dialog, const std::string& label, gint response) {
  GtkWidget* button = gtk_button_new_with_label(lossy_utf8(label).c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
}

void open_dialog(const MessageDialog& request, std::shared_ptr<std::promise<bool>> answer) {
  const bool system_ok = !request.ok_label;
  const bool only_system_ok = system_ok && !request.cancel_label;
  // "%s": the text is shown as it is, never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(request.kind),
                                             only_system_ok ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                             lossy_utf8(request.text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), lossy_utf8(request.title).c_str());
  if (request.cancel_label) add_button(dialog, *request.cancel_label, GTK_RESPONSE_CANCEL);
  if (request.ok_label)
    add_button(dialog, *request.ok_label, GTK_RESPONSE_OK);
  else if (request.cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", "_OK"), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* pending = new Pending{std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  // Connected last, so its release of `pending` comes after every other handler.
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), pending, free_pending, GConnectFlags{});

  // Without a parent it has to hold its own place: above the other windows, also while
  // the main window sits hidden in the tray.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

Result<> GtkBackend::init_dialogs() {
  dialogs_ready = true;
  return {};
}

bool GtkBackend::show_message_blocking(MessageDialog dialog) {
  if (on_event_loop_thread()) {
    // Waiting here would stop the loop that has to show the dialog.
    std::cerr << "fw: show_message_blocking was called on the event-loop thread; the dialog \"" << dialog.title
              << "\" is not shown" << std::endl;
    return false;
  }
  if (!dialogs_ready) {
    std::cerr << "fw: show_message_blocking was called without the dialog facility; the dialog \"" << dialog.title
              << "\" is not shown" << std::endl;
    return false;
  }
  auto answer = std::make_shared<std::promise<bool>>();
  auto chosen = answer->get_future();
  post([answer = std::move(answer), dialog = std::move(dialog)]() mutable { open_dialog(dialog, std::move(answer)); });
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return false;  // the loop dropped the job without showing the dialog
  }
}

}  // namespace fw::gtk
