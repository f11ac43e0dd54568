// The in-process test backend. It carries out every backend request in memory, records
// it in a readable log, keeps per-window state, and lets tests script answers and
// failures and play the user (tray clicks, shortcut presses, window events, page calls).
//
// The event loop: the thread that created the backend counts as the event-loop thread,
// and so does any thread while it runs a job or an event as the loop. In the default
// inline mode a job posted from outside the loop runs at once on the posting thread,
// serialised with every other loop job by one lock; a job posted from inside the loop
// runs when the current loop job ends, as on a real loop. In queued mode jobs wait until
// the test calls pump().
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/app.hpp"
#include "fw/backend.hpp"
#include "fw/bridge.hpp"

namespace fw::fake {

// One request as the log shows it, e.g. {"show", "main"} or {"navigate", "main", url}.
struct Call {
  std::string op = {};
  std::string target = {};  // window label, facility, tray or item id; may be empty
  std::string detail = {};  // address, script, title, modifiers…; may be empty
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Call& call);

// Thrown where the real process would have ended: a second start handing over to the
// running instance (code 0) or a restart.
struct ProcessEnded : std::exception {
  int code = 0;
  bool restart = false;
  ProcessEnded(int c, bool r) : code(c), restart(r) {}
  const char* what() const noexcept override;
};

struct WindowState {
  WindowSettings settings;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  Url url;                            // the address shown now
  std::vector<Url> history;           // every address shown, the start page first
  std::vector<std::string> scripts;   // evaluated, in order
  std::vector<Cookie> cookies;        // what the web view holds, in its order
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// A page's call through the bridge. By default a bundle page in window "main". The body is
// an arguments value, sent as its JSON text, or the body's bytes exactly as sent.
struct InvokeRequest {
  std::string command;
  std::variant<nlohmann::json, std::string> body = nlohmann::json::object();
  std::string page_url = "qvapp://localhost/index.html";
  std::string window_label = "main";
  std::string webview_label = "main";
};

// The page's promise: settled once by the responder, possibly from another thread.
class Reply {
 public:
  Reply();
  bool settled() const;
  // Waits at most `timeout` for the answer; true once settled.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool ok() const;  // resolved rather than rejected
  nlohmann::json value() const;
  std::string text() const;  // the answer's JSON text, as the page receives it
  Responder responder() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

enum class PostMode { Inline, Queued };

std::string_view facility_name(Facility facility);

class Backend final : public fw::Backend, public std::enable_shared_from_this<Backend> {
 public:
  Backend();
  ~Backend() override;

  // ---- fw::Backend ----
  Result<> init(std::weak_ptr<AppCore> core) override;
  Result<> init_facility(Facility facility) override;
  // Calls `ready` as the loop, then gives the code of the first exit() requested
  // meanwhile, or 0.
  int run(std::function<void()> ready) override;
  void exit(int code) override;
  // Records the request and throws ProcessEnded{0, true}.
  [[noreturn]] void restart() override;
  void post(std::function<void()> job) override;
  bool on_event_loop_thread() const override;
  // The folder set by set_user_data_dir, else the environment's (the default).
  Result<std::filesystem::path> user_data_dir() const override;

  // Like the web view, host navigations pass the navigation handler too; the start page
  // of a new window does not.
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
  // Answers the cookies set for the window whose domain and path fit the address.
  // Must not be called on the loop (the real answer comes through the loop).
  Result<std::vector<Cookie>> cookies_for_url(const std::string& label, const Url& address) override;

  Result<MenuItem> menu_item(std::string id, std::string label) override;
  Result<MenuItem> separator() override;
  Result<Menu> menu(std::vector<MenuItem> items) override;
  Result<> build_tray(TraySettings settings) override;
  // A built tray icon counts as shown unless set_desktop_tray(false) took the tray away.
  bool tray_shown() override;

  Result<> install_shortcuts(ShortcutHandler handler) override;
  Result<> register_shortcut(const Shortcut& shortcut) override;

  // The dialog handler's answer, else the next queued answer, else false (dismissed).
  // A call on the loop is recorded as a violation.
  bool show_message_blocking(MessageDialog dialog) override;
  Result<> notify(std::string title, std::string body) override;
  Result<> open_url(const std::string& address) override;

  // ---- what happened ----
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view op) const;
  void clear_calls();
  std::optional<WindowState> window(const std::string& label) const;
  std::optional<TraySettings> tray() const;
  std::vector<MessageDialog> dialogs() const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened_urls() const;
  std::vector<int> exit_codes() const;
  int restarts() const;
  bool shortcut_facility_installed() const;
  std::vector<Shortcut> shortcuts() const;
  std::set<Facility> initialised_facilities() const;
  // Misuse the real backend would not survive: blocking waits on the loop, facilities
  // used before they were initialised.
  std::vector<std::string> violations() const;

  // ---- scripted answers ----
  // Fails the next call (or every call) of `op` (a log op name such as "show",
  // "navigate", "build_tray", "register_shortcut", "user_data_dir", "init_facility"),
  // optionally only for one target. Unknown op names throw std::invalid_argument.
  void fail_next(std::string op, std::string text, std::string target = {});
  void fail_always(std::string op, std::string text, std::string target = {});
  void clear_failures();
  void queue_dialog_answer(bool accept);
  // Answers dialogs on the calling thread (it may block, to hold a dialog open).
  void set_dialog_handler(std::function<bool(const MessageDialog&)> handler);
  void set_cookies(const std::string& label, std::vector<Cookie> cookies);
  void set_user_data_dir(std::optional<std::filesystem::path> dir);
  // Another instance runs already: initialising the single instance ends "the process".
  void set_other_instance_running(bool running);
  void set_post_mode(PostMode mode);
  // Whether the desktop has a tray that shows the icon (by default it has).
  void set_desktop_tray(bool present);
  // Runs queued jobs as the loop until none is left; gives how many ran.
  std::size_t pump();
  // Pumps until `done` holds or the time is up; true when it holds.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // ---- the user and the page ----
  Result<> set_minimized(const std::string& label, bool minimized);
  Result<> set_visible(const std::string& label, bool visible);
  // The page moved by itself (no handler asked).
  Result<> set_url(const std::string& label, const Url& address);
  // A navigation the page starts: through the handler; true when it went ahead.
  Result<bool> page_navigates(const std::string& label, const Url& target);
  // The page asks for a new window (no handler: refused, nothing opens).
  Result<NewWindowResponse> page_opens_window(const std::string& label, const Url& target,
                                              std::string frame_name = {});
  // Delivers a window event through the application's handler. Focus events change
  // the focus first; a close request that nobody prevented closes the window.
  Result<WindowEvent> window_event(const std::string& label, WindowEvent::Kind kind);
  // Delivers an icon event; gives whether the tray menu opened for it.
  Result<bool> tray_icon_event(const TrayIconEvent& event);
  Result<> tray_menu_choice(const std::string& id);
  // Delivers a press or release; false when no registered shortcut matches.
  Result<bool> press_shortcut(const Shortcut& shortcut, ShortcutEvent::State state);
  Result<> second_instance(std::vector<std::string> args, std::string cwd);
  // A page's call: the permission check, then the application's dispatcher, else the
  // bridge's command-not-found refusal.
  Reply invoke(InvokeRequest request);

  // A handle of the application built on this backend (throws when there is none).
  AppHandle handle() const;
  // Drops windows, tray, handlers and queued jobs, which may hold application handles.
  void reset();

 private:
  struct FailRule {
    std::string op, target, text;
    bool every = false;
  };
  // Records the call, then applies a scripted failure, if any.
  Result<> request(std::string op, std::string target = {}, std::string detail = {}) const;
  Result<> window_request(const std::string& op, const std::string& label, std::string detail,
                          const std::function<void(WindowState&)>& change);
  void violation(std::string text) const;
  void run_as_loop(const std::function<void()>& job);

  mutable std::mutex mutex_;  // the state below; never held while host code runs
  std::recursive_mutex loop_mutex_;  // one loop job at a time
  std::thread::id loop_thread_;
  std::weak_ptr<AppCore> core_;
  bool initialised_ = false;
  std::set<Facility> facilities_;
  bool other_instance_ = false;
  bool running_ = false;
  std::optional<int> run_exit_;
  PostMode post_mode_ = PostMode::Inline;
  std::vector<std::function<void()>> queue_;

  mutable std::vector<Call> calls_;
  mutable std::vector<FailRule> failures_;
  std::map<std::string, WindowState> windows_;
  std::optional<TraySettings> tray_;
  bool desktop_tray_ = true;
  bool shortcuts_installed_ = false;
  ShortcutHandler shortcut_handler_;
  std::vector<Shortcut> shortcuts_;
  std::vector<MessageDialog> dialogs_;
  std::vector<bool> dialog_answers_;
  std::function<bool(const MessageDialog&)> dialog_handler_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  std::vector<int> exit_codes_;
  int restarts_ = 0;
  mutable std::vector<std::string> violations_;
  std::optional<std::filesystem::path> data_dir_;
};

// A minimal context for framework tests: the identifier, version 0.1.5, nothing else.
app_context test_context(std::string identifier = "com.quorvel.test");

struct TestAppOptions {
  // Default: a fresh temporary folder, removed with the TestApp.
  std::optional<std::filesystem::path> data_home = {};
  // Registers the five facilities in start-up order before `configure` runs.
  bool default_facilities = true;
  // Handlers, setup step, more registrations (registering a facility again only
  // replaces its handler).
  std::function<void(Builder&)> configure = {};
};

// An application built on a fake backend whose user data folder is a temporary folder.
// Throws std::runtime_error when building fails.
class TestApp {
 public:
  explicit TestApp(app_context context = test_context(), TestAppOptions options = {});
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  Backend& backend() const { return *backend_; }
  const std::shared_ptr<Backend>& backend_ptr() const { return backend_; }
  App& app() { return *app_; }
  AppHandle handle() const { return app_->handle(); }
  // The user data folder; app_data_dir is this joined with the identifier.
  const std::filesystem::path& data_home() const { return data_home_; }

 private:
  std::shared_ptr<Backend> backend_;
  std::optional<App> app_;
  std::filesystem::path data_home_;
  bool owns_data_home_ = false;
};

}  // namespace fw::fake
