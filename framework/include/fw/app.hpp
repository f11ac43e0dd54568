// The application: built once from a Builder and an app_context, then run. Every host
// operation gets its own AppHandle, a cheap copyable reference usable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/backend.hpp"
#include "fw/bridge.hpp"
#include "fw/config.hpp"
#include "fw/runtime.hpp"
#include "fw/window.hpp"

namespace fw {

class App;
using SetupHandler = std::function<Result<>(App& app)>;

// The shared state behind every handle.
struct AppCore {
  app_context context;
  std::shared_ptr<Backend> backend;
  std::unique_ptr<Runtime> runtime;
  std::vector<Facility> facilities;  // in registration order
  SecondInstanceHandler on_second_instance;
  WindowEventHandler on_window_event;
  InvokeHandler on_invoke;
  SetupHandler setup;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The window of that label as it is now, or nothing.
  std::optional<Window> get_window(std::string_view label) const;
  Result<> create_window(WindowSettings settings) const;

  const app_context& context() const { return core_->context; }
  const host_config& config() const { return core_->context.config; }
  const package_info& package() const { return core_->context.package; }
  const std::optional<Image>& default_window_icon() const { return core_->context.default_window_icon; }
  const Assets& assets() const { return *core_->context.assets; }
  Runtime& runtime() const { return *core_->runtime; }

  // The application-data folder: the user's data folder joined with the identifier.
  Result<std::filesystem::path> app_data_dir() const;

  Result<MenuItem> menu_item(std::string id, std::string label) const;
  Result<MenuItem> separator() const;
  Result<Menu> menu(std::vector<MenuItem> items) const;
  Result<> build_tray(TraySettings settings) const;
  // True while a tray on the desktop shows one of the application's tray icons; false
  // before the tray is chosen, on desktops without one, and while it is gone.
  bool tray_shown() const;

  Result<> add_global_shortcut_facility(ShortcutHandler handler) const;
  Result<> register_shortcut(const Shortcut& shortcut) const;

  // Blocks the calling thread until the dialog closes; true for the accepting button.
  bool show_message_blocking(MessageDialog dialog) const;
  // Never waits for the notification service (see Backend::notify).
  Result<> notify(std::string title, std::string body) const;
  Result<> open_url(const std::string& address) const;

  void exit(int code) const;
  [[noreturn]] void restart() const;
  // Runs `job` on the event-loop thread.
  void run_on_event_loop(std::function<void()> job) const;
  bool on_event_loop_thread() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop; calls the setup step once it has started. An error of the setup
  // step is fatal: its text goes to standard error and the process ends with code 1.
  int run();

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);

  Builder& single_instance(SecondInstanceHandler handler);
  Builder& dialogs();
  Builder& opener();
  Builder& notifications();
  Builder& updater();
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHandler handler);

  // Creates the loop and the runtime, installs the core facilities, then initialises the
  // registered facilities in registration order, stopping at the first that fails.
  Result<App> build(app_context context);

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace fw
