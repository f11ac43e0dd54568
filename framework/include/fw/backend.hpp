// What a platform backend provides. The application and its handles forward to it; a
// backend carries requests to its event-loop thread itself. Window operations name the
// window by label and fail when no window of that label exists.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fw/dialog.hpp"
#include "fw/shortcut.hpp"
#include "fw/tray.hpp"
#include "fw/types.hpp"
#include "fw/url.hpp"
#include "fw/window.hpp"

namespace fw {

struct AppCore;

// Facilities in the order the start-up registers them.
enum class Facility { SingleInstance, Dialogs, Opener, Notifications, Updater };

using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the event loop and the web-view runtime and installs the core facilities.
  virtual Result<> init(std::weak_ptr<AppCore> core) = 0;
  // Initialises one registered facility. For the single instance: when another instance
  // runs already, hands it this process's arguments, working directory and activation
  // token, waits for its acknowledgement and ends the process with code 0; the running
  // instance brings a window forward with that token when its handler shows one.
  virtual Result<> init_facility(Facility facility) = 0;
  // Runs the event loop; `ready` is called once on the loop's thread when it has started.
  // Gives the exit code that the exit request carried.
  virtual int run(std::function<void()> ready) = 0;
  virtual void exit(int code) = 0;
  [[noreturn]] virtual void restart() = 0;
  virtual void post(std::function<void()> job) = 0;
  virtual bool on_event_loop_thread() const = 0;

  // The user's data folder (XDG data home on Linux).
  virtual Result<std::filesystem::path> user_data_dir() const;

  // Windows.
  virtual Result<> create_window(WindowSettings settings) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual Result<> minimize(const std::string& label) = 0;
  virtual Result<> unminimize(const std::string& label) = 0;
  virtual Result<> show(const std::string& label) = 0;
  virtual Result<> set_focus(const std::string& label) = 0;
  virtual Result<> hide(const std::string& label) = 0;
  virtual Result<> navigate(const std::string& label, const Url& target) = 0;
  virtual Result<> eval(const std::string& label, std::string script) = 0;
  virtual Result<Url> current_url(const std::string& label) = 0;
  virtual Result<std::vector<Cookie>> cookies_for_url(const std::string& label, const Url& address) = 0;

  // Tray.
  virtual Result<MenuItem> menu_item(std::string id, std::string label) = 0;
  virtual Result<MenuItem> separator() = 0;
  virtual Result<Menu> menu(std::vector<MenuItem> items) = 0;
  virtual Result<> build_tray(TraySettings settings) = 0;
  // True while a tray on the desktop shows one of the application's tray icons.
  virtual bool tray_shown() = 0;

  // Global shortcut.
  virtual Result<> install_shortcuts(ShortcutHandler handler) = 0;
  virtual Result<> register_shortcut(const Shortcut& shortcut) = 0;

  // Message dialogs: blocks the calling thread (never the event-loop thread) until the
  // dialog closes; true only for the accepting (OK) button.
  virtual bool show_message_blocking(MessageDialog dialog) = 0;
  // System notifications: hands one over and returns at once, from any thread; shown in
  // the order handed over. An error only says the facility cannot take it.
  virtual Result<> notify(std::string title, std::string body) = 0;
  // Opens an address with the system's default program.
  virtual Result<> open_url(const std::string& address) = 0;
};

}  // namespace fw
