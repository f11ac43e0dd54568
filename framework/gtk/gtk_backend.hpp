// The GTK backend's class. Its members are defined by concern across the files of this
// folder: the loop, windows, the bundle scheme and the bridge in one group; tray,
// shortcut, dialogs and notifications (with their own file-local state) in another.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <type_traits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fw/app.hpp"
#include "fw/backend.hpp"

namespace fw::gtk {

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<> init(std::weak_ptr<AppCore> core) override;
  Result<> init_facility(Facility facility) override;
  int run(std::function<void()> ready) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  void post(std::function<void()> job) override;
  bool on_event_loop_thread() const override;

  Result<> create_window(WindowSettings settings) override;
  bool has_window(const std::string& label) const override;
  Result<> minimize(const std::string& label) override;
  Result<> unminimize(const std::string& label) override;
  Result<> show(const std::string& label) override;
  Result<> set_focus(const std::string& label) override;
  Result<> hide(const std::string& label) override;
  Result<> navigate(const std::string& label, const Url& target) override;
  Result<> eval(const std::string& label, std::string script) override;
  Result<Url> current_url(const std::string& label) override;
  Result<std::vector<Cookie>> cookies_for_url(const std::string& label, const Url& address) override;

  // Tray, shortcut, dialogs and notifications (gtk_tray.cpp, gtk_shortcut.cpp,
  // gtk_dialog.cpp, gtk_notify.cpp).
  Result<MenuItem> menu_item(std::string id, std::string label) override;
  Result<MenuItem> separator() override;
  Result<Menu> menu(std::vector<MenuItem> items) override;
  Result<> build_tray(TraySettings settings) override;
  bool tray_shown() override;
  Result<> install_shortcuts(ShortcutHandler handler) override;
  Result<> register_shortcut(const Shortcut& shortcut) override;
  bool show_message_blocking(MessageDialog dialog) override;
  Result<> notify(std::string title, std::string body) override;
  Result<> open_url(const std::string& address) override;

  // Facility set-up hooks defined beside their facility.
  Result<> init_notifications();
  Result<> init_dialogs();

  // A handle of the running application, for callbacks that hand one to the host.
  AppHandle handle() const;

  // Runs `job` on the loop thread and waits for its result (runs it inline when already
  // there). Never call it from the loop thread for work that itself waits on the loop.
  template <class T>
  T call_on_loop(std::function<T()> job);

 private:
  struct Impl;  // loop, windows, scheme, bridge, single instance (gtk_app.cpp and friends)
  std::unique_ptr<Impl> impl_;
  std::weak_ptr<AppCore> core_;
  std::thread::id loop_thread_;
};

template <class T>
T GtkBackend::call_on_loop(std::function<T()> job) {
  if (on_event_loop_thread()) return job();
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  post([done, job = std::move(job)]() mutable {
    if constexpr (std::is_void_v<T>) {
      job();
      done->set_value();
    } else {
      done->set_value(job());
    }
  });
  return answer.get();
}

}  // namespace fw::gtk
