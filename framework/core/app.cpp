/*
 * Puts a thin application layer over a shared AppCore that holds the backend, handlers, facility
 * list, context and runtime. Builder fills the core, and build moves it out, initialises the
 * backend and then each registered facility in order, and wraps it in an App. App::run hands the
 * backend's run loop a start callback that runs the setup handler at most once and ends the
 * process if setup fails. AppHandle and Window forward each call to the backend, with Window
 * passing its label, and the backend gives the result.
 */
#include "fw/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace fw {

// ---- Backend defaults -------------------------------------------------------------

Result<std::filesystem::path> Backend::user_data_dir() const {
  // XDG Base Directory rules: a relative XDG_DATA_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    // An absolute XDG_DATA_HOME is used as it is, while empty or relative values fall through to
    // HOME.
    std::filesystem::path dir(xdg);
    if (dir.is_absolute()) return dir;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("cannot find the user's data folder: neither XDG_DATA_HOME nor HOME is set");
  std::filesystem::path dir(home);
  // A relative home would put the data wherever the process happens to start.
  if (!dir.is_absolute()) return fail("cannot find the user's data folder: HOME is not an absolute path: " + dir.string());
  // The fallback location, $HOME/.local/share.
  return dir / ".local" / "share";
}

// ---- Window -------------------------------------------------------------------------

Window::Window(std::shared_ptr<Backend> backend, std::string label)
    : backend_(std::move(backend)), label_(std::move(label)) {}

Result<> Window::minimize() const { return backend_->minimize(label_); }
Result<> Window::unminimize() const { return backend_->unminimize(label_); }
Result<> Window::show() const { return backend_->show(label_); }
Result<> Window::set_focus() const { return backend_->set_focus(label_); }
Result<> Window::hide() const { return backend_->hide(label_); }
Result<> Window::navigate(const Url& target) const { return backend_->navigate(label_, target); }
Result<> Window::eval(std::string script) const { return backend_->eval(label_, std::move(script)); }
Result<Url> Window::url() const { return backend_->current_url(label_); }
Result<std::vector<Cookie>> Window::cookies_for_url(const Url& address) const {
  return backend_->cookies_for_url(label_, address);
}

// ---- AppHandle ----------------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::string name(label);
  if (!core_->backend->has_window(name)) return std::nullopt;
  // The Window holds a copy of the backend pointer and the label; the label is checked against the
  // backend only here, at lookup.
  return Window(core_->backend, std::move(name));
}

Result<> AppHandle::create_window(WindowSettings settings) const {
  return core_->backend->create_window(std::move(settings));
}

// Appends the identifier to the backend's user data folder, giving for example
// $XDG_DATA_HOME/<identifier>. A failure to find that folder is passed on with its text.
Result<std::filesystem::path> AppHandle::app_data_dir() const {
  const std::string& identifier = config().identifier;
  // Without an identifier the files would land loose in the user's data folder.
  if (identifier.empty()) return fail("the application identifier is empty");
  auto base = core_->backend->user_data_dir();
  if (!base) return fail(base.error());
  return *base / identifier;
}

Result<MenuItem> AppHandle::menu_item(std::string id, std::string label) const {
  return core_->backend->menu_item(std::move(id), std::move(label));
}
Result<MenuItem> AppHandle::separator() const { return core_->backend->separator(); }
Result<Menu> AppHandle::menu(std::vector<MenuItem> items) const { return core_->backend->menu(std::move(items)); }
Result<> AppHandle::build_tray(TraySettings settings) const { return core_->backend->build_tray(std::move(settings)); }
bool AppHandle::tray_shown() const { return core_->backend->tray_shown(); }

Result<> AppHandle::add_global_shortcut_facility(ShortcutHandler handler) const {
  return core_->backend->install_shortcuts(std::move(handler));
}
Result<> AppHandle::register_shortcut(const Shortcut& shortcut) const {
  return core_->backend->register_shortcut(shortcut);
}

bool AppHandle::show_message_blocking(MessageDialog dialog) const {
  return core_->backend->show_message_blocking(std::move(dialog));
}
Result<> AppHandle::notify(std::string title, std::string body) const {
  return core_->backend->notify(std::move(title), std::move(body));
}
Result<> AppHandle::open_url(const std::string& address) const { return core_->backend->open_url(address); }

void AppHandle::exit(int code) const { core_->backend->exit(code); }
void AppHandle::restart() const {
  core_->backend->restart();
  std::abort();  // a backend whose restart came back leaves nothing sane to do
}
void AppHandle::run_on_event_loop(std::function<void()> job) const { core_->backend->post(std::move(job)); }
bool AppHandle::on_event_loop_thread() const { return core_->backend->on_event_loop_thread(); }

// ---- App ----------------------------------------------------------------------------

int App::run() {
  // Copies the core pointer so the start callback keeps the core alive for as long as the backend
  // holds the callback.
  auto core = core_;
  // The once flag is shared by every copy of the callback, so setup runs a single time even if the
  // backend calls it again.
  auto once = std::make_shared<std::once_flag>();
  return core->backend->run([core, once] {
    std::call_once(*once, [&core] {
      // Without a setup handler the callback does nothing.
      if (!core->setup) return;
      App app(core);
      auto done = core->setup(app);
      if (!done) {
        // Fatal: the text goes to standard error only, and the process ends at once
        // with code 1. _Exit skips the loop's and the static destructors, which could
        // otherwise run against a half-built window or tray.
        std::cerr << "fatal error in the setup step: " << done.error() << std::endl;
        // std::endl has already flushed cerr; this also flushes the C stdio streams, which _Exit
        // would not.
        std::fflush(nullptr);
        std::_Exit(1);
      }
    });
  });
}

// ---- Builder ------------------------------------------------------------------------

Builder::Builder(std::shared_ptr<Backend> backend) : core_(std::make_shared<AppCore>()) {
  core_->backend = std::move(backend);
}

namespace {

// A facility registered again keeps its first place and is initialised once.
void register_facility(AppCore& core, Facility facility) {
  // A linear scan that keeps each facility at most once and in registration order, which is the
  // order build initialises them in.
  for (Facility held : core.facilities)
    if (held == facility) return;
  core.facilities.push_back(facility);
}

}  // namespace

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  // Once build has taken the core, this and every other builder method does nothing but return the
  // builder.
  if (core_) {
    core_->on_second_instance = std::move(handler);
    register_facility(*core_, Facility::SingleInstance);
  }
  return *this;
}

Builder& Builder::dialogs() {
  if (core_) register_facility(*core_, Facility::Dialogs);
  return *this;
}

Builder& Builder::opener() {
  if (core_) register_facility(*core_, Facility::Opener);
  return *this;
}

Builder& Builder::notifications() {
  if (core_) register_facility(*core_, Facility::Notifications);
  return *this;
}

Builder& Builder::updater() {
  if (core_) register_facility(*core_, Facility::Updater);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  // A later call replaces the earlier handler, and the same holds for invoke_handler and setup.
  if (core_) core_->on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  if (core_) core_->on_invoke = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHandler handler) {
  if (core_) core_->setup = std::move(handler);
  return *this;
}

Result<App> Builder::build(app_context context) {
  // The core goes to the application; a builder builds once.
  auto core = std::move(core_);
  if (!core) return fail("the application has been built already");
  if (!core->backend) return fail("no backend to build the application on");
  core->context = std::move(context);
  core->runtime = std::make_unique<Runtime>(2);
  // The backend sees the core before any facility is initialised. The first failing step ends the
  // build with the backend's text, and the facilities after it are not initialised.
  if (auto ready = core->backend->init(core); !ready) return fail(ready.error());
  for (Facility facility : core->facilities)
    if (auto ready = core->backend->init_facility(facility); !ready) return fail(ready.error());
  return App(std::move(core));
}

}  // namespace fw
