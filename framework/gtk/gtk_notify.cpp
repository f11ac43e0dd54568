// System notifications through the desktop's notification service (libnotify, D-Bus).
// A notification carries a title and a body and nothing else.
#include <memory>
#include <mutex>
#include <string>

#include <glib.h>
#include <libnotify/notify.h>

#include "fw/utf8.hpp"
#include "gtk_backend.hpp"

namespace fw::gtk {
namespace {

// libnotify keeps one process-wide connection; calls from several threads take turns.
std::mutex notify_mutex;

// The body is markup for services that announce "body-markup"; asked once per service
// that answered, while the mutex is held.
bool service_reads_markup() {
  static int known = -1;
  if (known >= 0) return known == 1;
  GList* caps = notify_get_server_caps();
  if (!caps) return false;  // no answer: ask again next time
  bool markup = false;
  for (GList* node = caps; node; node = node->next)
    if (g_strcmp0(static_cast<const char*>(node->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  known = markup ? 1 : 0;
  return markup;
}

std::string escaped(const std::string& text) {
  gchar* escaped_text = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped_text);
  g_free(escaped_text);
  return out;
}

}  // namespace

Result<> GtkBackend::init_notifications() {
  std::string name;
  if (auto core = core_.lock()) name = core->context.config.product_name;
  if (name.empty()) name = "다온비";
  std::lock_guard lock(notify_mutex);
  if (notify_is_initted()) return {};
  if (!notify_init(lossy_utf8(name).c_str())) return fail("the notification service could not be set up");
  return {};
}

Result<> GtkBackend::notify(std::string title, std::string body) {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted()) return fail("the notification facility is not set up");
  // D-Bus carries only valid UTF-8.
  const std::string summary = lossy_utf8(title);
  std::string text = lossy_utf8(body);
  // A service that reads markup would take "<" and "&" of a notice for tags.
  if (service_reads_markup()) text = escaped(text);
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (!notification) return fail("the notification could not be created");
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  std::string reason = error && error->message ? error->message : "the notification service did not show it";
  g_clear_error(&error);
  return fail(reason);
}

}  // namespace fw::gtk
