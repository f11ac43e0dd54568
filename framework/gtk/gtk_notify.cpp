// System notifications through the desktop's notification service (libnotify, D-Bus).
// A notification carries a title and a body and nothing else. Showing one takes blocking
// D-Bus round trips, each held for the bus's time-out by a service that hangs, so they run
// on a thread of their own: notifications are shown one after the other in the order they
// were asked for, and whoever asks never waits. A hung service costs the notification.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <glib.h>
#include <libnotify/notify.h>

#include "fw/utf8.hpp"
#include "gtk_backend.hpp"

namespace fw::gtk {
namespace {

// Guards libnotify's set-up; showing is the sender thread's alone.
std::mutex init_mutex;

// The body is markup for services that announce "body-markup"; asked once per service
// that answered.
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

struct Notice {
  std::string title;
  std::string body;
};

void show(const Notice& notice) {
  // D-Bus carries only valid UTF-8.
  const std::string summary = lossy_utf8(notice.title);
  std::string text = lossy_utf8(notice.body);
  // A service that reads markup would take "<" and "&" of a notice for tags.
  if (service_reads_markup()) text = escaped(text);
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (!notification) {
    std::fputs("notification not shown: it could not be made\n", stderr);
    return;
  }
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error))
    std::fprintf(stderr, "notification not shown: %s\n",
                 error && error->message ? error->message : "the notification service did not show it");
  g_clear_error(&error);
  g_object_unref(notification);
}

class Sender {
 public:
  Result<> push(Notice notice) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error& error) {
        return fail(std::string("the notification thread could not start: ") + error.what());
      }
      started_ = true;
    }
    queue_.push_back(std::move(notice));
    ready_.notify_one();
    return {};
  }

 private:
  void run() {
    // libnotify's proxy is made on this thread and delivers its signals to this context,
    // so that nothing of libnotify runs anywhere else.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (;;) {
      Notice notice;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        notice = std::move(queue_.front());
        queue_.pop_front();
      }
      show(notice);
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Notice> queue_;
  bool started_ = false;
};

// Never destroyed: at exit its thread may still be waiting on a service that hangs.
Sender& sender() {
  static Sender* const one = new Sender;
  return *one;
}

}  // namespace

Result<> GtkBackend::init_notifications() {
  std::string name;
  if (auto core = core_.lock()) name = core->context.config.product_name;
  if (name.empty()) name = "다온비";
  std::lock_guard lock(init_mutex);
  if (notify_is_initted()) return {};
  if (!notify_init(lossy_utf8(name).c_str())) return fail("the notification service could not be set up");
  return {};
}

// Hands the notification to the sender: success means it is on its way; whether the
// service shows it is written to standard error when it does not.
Result<> GtkBackend::notify(std::string title, std::string body) {
  {
    std::lock_guard lock(init_mutex);
    if (!notify_is_initted()) return fail("the notification facility is not set up");
  }
  return sender().push(Notice{std::move(title), std::move(body)});
}

}  // namespace fw::gtk
