/*
 * A fake desktop backend for tests. Most operations pass through request(), which records a Call
 * and applies failures scripted with fail_next or fail_always, then changes window, tray,
 * shortcut, dialog or notification state held under mutex_. The user-and-page methods play input
 * into the application: each copies the handler it needs under the lock, then runs it unlocked
 * through run_as_loop, so the handler appears to run on the event loop and may call back into the
 * backend. Reply carries an invoke's answer across threads. TestApp builds an application on a
 * fresh Backend with its own data folder and tears both down in a fixed order.
 */
#include "fw/fake.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "fw/acl.hpp"
#include "fw/origin.hpp"

namespace fw::fake {
namespace {

// The backend whose loop this thread is running a job or an event for.
thread_local const Backend* tl_loop = nullptr;

// These are the operation names fail_next and fail_always accept. run, exit, restart and
// show_message_blocking record their calls directly, without request(), so they cannot be scripted
// to fail.
const std::set<std::string_view> kOps = {
    "init",        "init_facility",   "create_window", "minimize",          "unminimize",
    "show",        "set_focus",       "hide",          "navigate",          "eval",
    "current_url", "cookies_for_url", "menu_item",     "separator",         "menu",
    "build_tray",  "install_shortcuts", "register_shortcut", "notify",      "open_url",
    "user_data_dir",
};

std::string no_window(const std::string& label) { return "no window labelled `" + label + "`"; }

// An empty cookie domain fits any host, even none. A leading dot is dropped, then the host must
// equal the domain or end with it after a dot: ".example.com" fits "a.example.com" and
// "example.com", but not "badexample.com", where the character before the suffix is 'd'.
bool domain_fits(std::string_view cookie_domain, const std::optional<std::string>& host) {
  if (cookie_domain.empty()) return true;
  if (!host) return false;
  if (cookie_domain.front() == '.') cookie_domain.remove_prefix(1);
  std::string_view h = *host;
  if (h == cookie_domain) return true;
  return h.size() > cookie_domain.size() && h.ends_with(cookie_domain) &&
         h[h.size() - cookie_domain.size() - 1] == '.';
}

// An empty path or "/" fits every path. Otherwise the match must end at a segment boundary:
// "/docs" fits "/docs" and "/docs/a" but not "/docsx", and "/docs/" fits "/docs/a".
bool path_fits(std::string_view cookie_path, std::string_view path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (!path.starts_with(cookie_path)) return false;
  return path.size() == cookie_path.size() || cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

}  // namespace

// The target is printed, even when empty, whenever there is a detail, so the detail always stays
// third: {op, , detail}.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << '{' << call.op;
  if (!call.target.empty() || !call.detail.empty()) out << ", " << call.target;
  if (!call.detail.empty()) out << ", " << call.detail;
  return out << '}';
}

const char* ProcessEnded::what() const noexcept {
  return restart ? "the process restarted" : "the process ended";
}

// The names returned here become the target recorded for init_facility and the target that a
// scripted failure for it must match. "unknown" is reached only by values outside the enumerators.
std::string_view facility_name(Facility facility) {
  switch (facility) {
    case Facility::SingleInstance: return "single_instance";
    case Facility::Dialogs: return "dialogs";
    case Facility::Opener: return "opener";
    case Facility::Notifications: return "notifications";
    case Facility::Updater: return "updater";
  }
  return "unknown";
}

// ---- Reply ----------------------------------------------------------------------------

struct Reply::State {
  // Shared by every copy of the Reply and by the responder's closure, so an answer given after the
  // Reply is gone still has somewhere to land.
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;
  bool ok = false;
  std::string text;
};

Reply::Reply() : state_(std::make_shared<State>()) {}

bool Reply::settled() const {
  std::lock_guard lock(state_->mutex);
  return state_->settled;
}

// Returns true once an answer is in, or false if the timeout passes first. The predicate also
// covers an answer that arrived before the wait began, and spurious wakeups.
bool Reply::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->settled; });
}

bool Reply::ok() const {
  std::lock_guard lock(state_->mutex);
  return state_->ok;
}

// An empty answer gives a null JSON value; any other text is parsed, and nlohmann throws on text
// that does not parse.
nlohmann::json Reply::value() const {
  const std::string answer = text();
  return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

std::string Reply::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

// Each call of the responder overwrites ok and the text, so the last answer wins. It wakes every
// waiter.
Responder Reply::responder() const {
  return Responder([state = state_](Answer answer) {
    std::lock_guard lock(state->mutex);
    state->settled = true;
    state->ok = answer.ok;
    state->text = answer.json();
    state->changed.notify_all();
  });
}

// ---- Backend: plumbing --------------------------------------------------------------

Backend::Backend() : loop_thread_(std::this_thread::get_id()) {}
Backend::~Backend() = default;

// The call is recorded before any failure is applied, so calls() also shows attempts that failed.
// Rules are scanned in the order they were added, and the first one matching the op and the target
// (an empty rule target matches any target) decides. A one-shot rule's text is copied before the
// erase, because erasing invalidates the iterator.
Result<> Backend::request(std::string op, std::string target, std::string detail) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({op, target, std::move(detail)});
  for (auto rule = failures_.begin(); rule != failures_.end(); ++rule) {
    if (rule->op != op || (!rule->target.empty() && rule->target != target)) continue;
    std::string text = rule->text;
    if (!rule->every) failures_.erase(rule);
    return fail(std::move(text));
  }
  return {};
}

// The scripted failure is checked first, so it wins over a missing window. request() takes mutex_
// itself, so the lock is taken only after it returns. change runs while the lock is held and must
// not call back into the backend.
Result<> Backend::window_request(const std::string& op, const std::string& label, std::string detail,
                                 const std::function<void(WindowState&)>& change) {
  if (auto ok = request(op, label, std::move(detail)); !ok) return ok;
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(no_window(label));
  change(found->second);
  return {};
}

void Backend::violation(std::string text) const {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

// loop_mutex_ serialises loop jobs across threads, and tl_loop marks this thread as running the
// loop for this backend. Restore puts the previous marker back even when the job throws, for
// example ProcessEnded. Only the outermost call drains the queue, so a nested call never runs
// queued jobs in the middle of the outer job.
void Backend::run_as_loop(const std::function<void()>& job) {
  std::lock_guard loop(loop_mutex_);
  const Backend* previous = tl_loop;
  const bool outermost = previous != this;
  struct Restore {
    const Backend* previous;
    ~Restore() { tl_loop = previous; }
  } restore{previous};
  tl_loop = this;
  job();
  if (!outermost) return;
  // Jobs posted from inside the loop run once the current one has ended.
  while (true) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      // In Queued mode, posted jobs wait for pump(). Each job is popped under the lock but run
      // unlocked, so it may post more, and this loop runs those as well.
      if (post_mode_ == PostMode::Queued || queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    next();
  }
}

// A job is queued in Queued mode, or when it is posted from inside this backend's loop on this
// thread. Otherwise it runs at once, on the caller's thread, as a loop job, after the lock has
// been released.
void Backend::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (post_mode_ == PostMode::Queued || tl_loop == this) {
      queue_.push_back(std::move(job));
      return;
    }
  }
  run_as_loop(job);
}

// The thread that constructed the backend also counts as the loop thread, so a test's main thread
// counts even outside run_as_loop.
bool Backend::on_event_loop_thread() const {
  return tl_loop == this || std::this_thread::get_id() == loop_thread_;
}

// Runs every queued job, whatever the post mode, including jobs posted during the pump, and
// returns how many ran.
std::size_t Backend::pump() {
  std::size_t ran = 0;
  run_as_loop([&] {
    while (true) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
      next();
      ++ran;
    }
  });
  return ran;
}

// done is checked after each pump and before the deadline, so a condition that is already met
// returns true even with a zero timeout. Rounds are 1 ms apart.
bool Backend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- Backend: application -------------------------------------------------------------

Result<> Backend::init(std::weak_ptr<AppCore> core) {
  // A scripted failure is reported before the double-init check. A second init fails and keeps the
  // first core. core_ is weak, so the backend never keeps the application alive.
  if (auto ok = request("init"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (initialised_) return fail("the backend has been initialised already");
  initialised_ = true;
  core_ = std::move(core);
  return {};
}

// With another instance flagged, initialising SingleInstance records exit code 0 and throws
// instead of returning; the facility is then not marked as initialised.
Result<> Backend::init_facility(Facility facility) {
  if (auto ok = request("init_facility", std::string(facility_name(facility))); !ok) return ok;
  std::unique_lock lock(mutex_);
  if (facility == Facility::SingleInstance && other_instance_) {
    // The hand-over is acknowledged; the second start ends with code 0.
    exit_codes_.push_back(0);
    lock.unlock();
    throw ProcessEnded(0, false);
  }
  facilities_.insert(facility);
  return {};
}

// No loop really runs: ready runs once as a loop job, and run returns after it. Stop clears
// running_ even when ready throws. The result is 0 unless exit was called during the run.
int Backend::run(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({"run", {}, {}});
    running_ = true;
    run_exit_.reset();
  }
  struct Stop {
    Backend* self;
    ~Stop() {
      std::lock_guard lock(self->mutex_);
      self->running_ = false;
    }
  } stop{this};
  if (ready) run_as_loop(ready);
  std::lock_guard lock(mutex_);
  return run_exit_.value_or(0);
}

// Every code is recorded, even outside run, but only the first exit during a run becomes run's
// result. Unlike restart, this returns normally.
void Backend::exit(int code) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"exit", {}, std::to_string(code)});
  exit_codes_.push_back(code);
  if (running_ && !run_exit_) run_exit_ = code;
}

// Always throws after counting, so no code after restart() runs unless the caller catches
// ProcessEnded.
void Backend::restart() {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({"restart", {}, {}});
    ++restarts_;
  }
  throw ProcessEnded(0, true);
}

// A folder set with set_user_data_dir wins; otherwise the base backend's answer is returned. The
// override is copied under the lock and returned unlocked.
Result<std::filesystem::path> Backend::user_data_dir() const {
  if (auto ok = request("user_data_dir"); !ok) return fail(ok.error());
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(mutex_);
    dir = data_dir_;
  }
  if (dir) return *dir;
  return fw::Backend::user_data_dir();
}

// ---- Backend: windows -------------------------------------------------------------------

Result<> Backend::create_window(WindowSettings settings) {
  // A bundle page becomes kBundleOrigin + "/" + path. The label must be unique, and the start URL
  // becomes the first history entry.
  if (auto ok = request("create_window", settings.label, settings.title); !ok) return ok;
  Url start;
  if (const auto* page = std::get_if<BundlePage>(&settings.start)) {
    auto parsed = Url::parse(std::string(kBundleOrigin) + "/" + page->path);
    if (!parsed) return fail("the start page does not parse: " + parsed.error());
    start = *parsed;
  } else {
    start = std::get<Url>(settings.start);
  }
  std::lock_guard lock(mutex_);
  if (windows_.contains(settings.label)) return fail("a window labelled `" + settings.label + "` exists already");
  WindowState state;
  state.url = start;
  state.history.push_back(start);
  // The label is copied before settings is moved, because the map key is needed after the move.
  std::string label = settings.label;
  state.settings = std::move(settings);
  windows_.emplace(std::move(label), std::move(state));
  return {};
}

bool Backend::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// Minimizing drops focus, but unminimize does not restore it.
Result<> Backend::minimize(const std::string& label) {
  return window_request("minimize", label, {}, [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}

Result<> Backend::unminimize(const std::string& label) {
  return window_request("unminimize", label, {}, [](WindowState& w) { w.minimized = false; });
}

Result<> Backend::show(const std::string& label) {
  return window_request("show", label, {}, [](WindowState& w) { w.visible = true; });
}

Result<> Backend::set_focus(const std::string& label) {
  return window_request("set_focus", label, {}, [](WindowState& w) { w.focused = true; });
}

// Hiding drops focus; show never sets it.
Result<> Backend::hide(const std::string& label) {
  return window_request("hide", label, {}, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

Result<> Backend::navigate(const std::string& label, const Url& target) {
  if (auto ok = request("navigate", label, target.str()); !ok) return ok;
  // page_navigates runs the window's navigation handler and moves the window only if the handler
  // allows it. Only a scripted failure or a missing window gives an error here.
  auto allowed = page_navigates(label, target);
  if (!allowed) return fail(allowed.error());
  return {};  // a refused navigation is no error for the caller, as with the web view
}

Result<> Backend::eval(const std::string& label, std::string script) {
  // The script is only recorded in the window's scripts, never executed.
  return window_request("eval", label, script, [&script](WindowState& w) { w.scripts.push_back(script); });
}

Result<Url> Backend::current_url(const std::string& label) {
  if (auto ok = request("current_url", label); !ok) return fail(ok.error());
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(no_window(label));
  return found->second.url;
}

Result<std::vector<Cookie>> Backend::cookies_for_url(const std::string& label, const Url& address) {
  // Asking from the loop thread is recorded as a violation, but the call still answers. The answer
  // holds those cookies, set by set_cookies, whose domain and path fit the address.
  if (on_event_loop_thread()) violation("cookies_for_url waited for an answer on the event-loop thread");
  if (auto ok = request("cookies_for_url", label, address.str()); !ok) return fail(ok.error());
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(no_window(label));
  std::vector<Cookie> fitting;
  for (const auto& cookie : found->second.cookies)
    if (domain_fits(cookie.domain, address.host()) && path_fits(cookie.path, address.path()))
      fitting.push_back(cookie);
  return fitting;
}

// ---- Backend: tray and shortcut -----------------------------------------------------------

Result<MenuItem> Backend::menu_item(std::string id, std::string label) {
  // Menu items and menus are plain values returned to the caller; the backend keeps only the
  // recorded call.
  if (auto ok = request("menu_item", id, label); !ok) return fail(ok.error());
  return MenuItem{std::move(id), std::move(label), false};
}

Result<MenuItem> Backend::separator() {
  if (auto ok = request("separator"); !ok) return fail(ok.error());
  return MenuItem{{}, {}, true};
}

Result<Menu> Backend::menu(std::vector<MenuItem> items) {
  if (auto ok = request("menu", {}, std::to_string(items.size())); !ok) return fail(ok.error());
  return Menu{std::move(items)};
}

Result<> Backend::build_tray(TraySettings settings) {
  // Only one tray icon may be built per backend.
  if (auto ok = request("build_tray", settings.id, settings.tooltip); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (tray_) return fail("a tray icon exists already");
  tray_ = std::move(settings);
  return {};
}

bool Backend::tray_shown() {
  std::lock_guard lock(mutex_);
  // Shown only when a tray was built and the desktop is flagged as having a tray area.
  return tray_.has_value() && desktop_tray_;
}

void Backend::set_desktop_tray(bool present) {
  std::lock_guard lock(mutex_);
  desktop_tray_ = present;
}

Result<> Backend::install_shortcuts(ShortcutHandler handler) {
  if (auto ok = request("install_shortcuts"); !ok) return ok;
  std::lock_guard lock(mutex_);
  // The facility may be installed only once.
  if (shortcuts_installed_) return fail("the global-shortcut facility is installed already");
  shortcuts_installed_ = true;
  shortcut_handler_ = std::move(handler);
  return {};
}

Result<> Backend::register_shortcut(const Shortcut& shortcut) {
  if (auto ok = request("register_shortcut", {}, shortcut_text(shortcut)); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (!shortcuts_installed_) return fail("the global-shortcut facility is not installed");
  // Shortcuts are compared with ==, and a duplicate is refused.
  for (const auto& held : shortcuts_)
    if (held == shortcut) return fail("shortcut " + shortcut_text(shortcut) + " is registered already");
  shortcuts_.push_back(shortcut);
  return {};
}

// ---- Backend: dialogs, notifications, opener ---------------------------------------------

bool Backend::show_message_blocking(MessageDialog dialog) {
  // Breaking either rule is recorded as a violation, and the dialog is still shown and recorded. A
  // handler, if set, answers it and is called after the lock is released. Without one, queued
  // answers are used first in, first out, and false is returned when none is left.
  if (on_event_loop_thread()) violation("a dialog was waited for on the event-loop thread: " + dialog.title);
  std::function<bool(const MessageDialog&)> handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({"show_message_blocking", {}, dialog.title});
    if (!facilities_.contains(Facility::Dialogs))
      violations_.push_back("a dialog was shown without the dialog facility: " + dialog.title);
    dialogs_.push_back(dialog);
    handler = dialog_handler_;
    if (!handler) {
      if (dialog_answers_.empty()) return false;
      bool answer = dialog_answers_.front();
      dialog_answers_.erase(dialog_answers_.begin());
      return answer;
    }
  }
  return handler(dialog);
}

Result<> Backend::notify(std::string title, std::string body) {
  if (auto ok = request("notify", {}, title); !ok) return ok;
  std::lock_guard lock(mutex_);
  // Without the facility the notification is refused: it is recorded as a violation, returned as
  // an error, and not stored.
  if (!facilities_.contains(Facility::Notifications)) {
    violations_.push_back("a notification was sent without the notification facility: " + title);
    return fail("the notification facility is not initialised");
  }
  notifications_.push_back({std::move(title), std::move(body)});
  return {};
}

Result<> Backend::open_url(const std::string& address) {
  if (auto ok = request("open_url", {}, address); !ok) return ok;
  std::lock_guard lock(mutex_);
  // The address is only recorded; nothing is opened.
  opened_urls_.push_back(address);
  return {};
}

// ---- What happened ---------------------------------------------------------------------

std::vector<Call> Backend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns the recorded calls of one op, in the order they were made.
std::vector<Call> Backend::calls(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> some;
  for (const auto& call : calls_)
    if (call.op == op) some.push_back(call);
  return some;
}

void Backend::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Returns a copy. nullopt also follows a close that window_event let through.
std::optional<WindowState> Backend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::optional<TraySettings> Backend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<MessageDialog> Backend::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<Notification> Backend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> Backend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<int> Backend::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

int Backend::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

bool Backend::shortcut_facility_installed() const {
  std::lock_guard lock(mutex_);
  return shortcuts_installed_;
}

std::vector<Shortcut> Backend::shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

std::set<Facility> Backend::initialised_facilities() const {
  std::lock_guard lock(mutex_);
  return facilities_;
}

std::vector<std::string> Backend::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// ---- Scripted answers ---------------------------------------------------------------------

void Backend::fail_next(std::string op, std::string text, std::string target) {
  // Unknown names throw before any rule is added. One-shot rules are used up in the order they
  // were added, so two fail_next("show", ...) fail the next two shows.
  if (!kOps.contains(op)) throw std::invalid_argument("no backend operation named " + op);
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(op), std::move(target), std::move(text), false});
}

// The rule stays until clear_failures. A matching one-shot rule added earlier still fires first,
// because rules are scanned in order.
void Backend::fail_always(std::string op, std::string text, std::string target) {
  if (!kOps.contains(op)) throw std::invalid_argument("no backend operation named " + op);
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(op), std::move(target), std::move(text), true});
}

void Backend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void Backend::queue_dialog_answer(bool accept) {
  std::lock_guard lock(mutex_);
  // Queued answers are used only while no dialog handler is set.
  dialog_answers_.push_back(accept);
}

void Backend::set_dialog_handler(std::function<bool(const MessageDialog&)> handler) {
  std::lock_guard lock(mutex_);
  dialog_handler_ = std::move(handler);
}

void Backend::set_cookies(const std::string& label, std::vector<Cookie> cookies) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  // A missing window is a mistake in the test itself, so this throws rather than returning an
  // error.
  if (found == windows_.end()) throw std::invalid_argument(no_window(label));
  found->second.cookies = std::move(cookies);
}

void Backend::set_user_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  // nullopt restores the fallback to the base backend's folder.
  data_dir_ = std::move(dir);
}

void Backend::set_other_instance_running(bool running) {
  std::lock_guard lock(mutex_);
  // Read by the next init_facility for SingleInstance.
  other_instance_ = running;
}

void Backend::set_post_mode(PostMode mode) {
  std::lock_guard lock(mutex_);
  post_mode_ = mode;
}

// ---- The user and the page ------------------------------------------------------------------

Result<> Backend::set_minimized(const std::string& label, bool minimized) {
  // This and the following setters act as the user or the page: they record no call, ignore
  // scripted failures and run no handlers.
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(no_window(label));
  found->second.minimized = minimized;
  if (minimized) found->second.focused = false;
  return {};
}

Result<> Backend::set_visible(const std::string& label, bool visible) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(no_window(label));
  found->second.visible = visible;
  if (!visible) found->second.focused = false;
  return {};
}

Result<> Backend::set_url(const std::string& label, const Url& address) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(no_window(label));
  // Moves the page without consulting the navigation handler.
  found->second.url = address;
  found->second.history.push_back(address);
  return {};
}

// The handler is copied under the lock and run unlocked. The window is then looked up again,
// because the handler may have closed it. A refused navigation returns false and leaves the URL
// and history unchanged.
Result<bool> Backend::page_navigates(const std::string& label, const Url& target) {
  NavigationHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail(no_window(label));
    handler = found->second.settings.on_navigation;
  }
  bool allowed = true;
  if (handler) run_as_loop([&] { allowed = handler(target); });
  if (!allowed) return false;
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(no_window(label));
  found->second.url = target;
  found->second.history.push_back(target);
  return true;
}

Result<NewWindowResponse> Backend::page_opens_window(const std::string& label, const Url& target,
                                                     std::string frame_name) {
  NewWindowHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail(no_window(label));
    handler = found->second.settings.on_new_window;
  }
  // Deny is the answer when no handler is set. Only the answer is returned; no window is created.
  NewWindowResponse response = NewWindowResponse::Deny;
  if (handler) {
    NewWindowRequest request{std::move(frame_name)};
    run_as_loop([&] { response = handler(target, request); });
  }
  return response;
}

Result<WindowEvent> Backend::window_event(const std::string& label, WindowEvent::Kind kind) {
  {
    // Focus changes before the handler runs, so the handler sees the new state.
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail(no_window(label));
    if (kind == WindowEvent::Kind::Focused) found->second.focused = true;
    if (kind == WindowEvent::Kind::Unfocused) found->second.focused = false;
  }
  WindowEvent event;
  event.kind = kind;
  auto core = core_.lock();
  if (core && core->on_window_event) {
    // shared_from_this requires this backend to be owned by a std::shared_ptr.
    Window window(shared_from_this(), label);
    run_as_loop([&] { core->on_window_event(window, event); });
  }
  // The handler can keep a window open by setting close_prevented; otherwise the window is erased
  // and a window_closed call is recorded.
  if (kind == WindowEvent::Kind::CloseRequested && !event.close_prevented) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    calls_.push_back({"window_closed", label, {}});
  }
  return event;
}

Result<bool> Backend::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(const AppHandle&, const TrayIconEvent&)> handler;
  bool menu_on_left = false;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return fail("no tray icon");
    handler = tray_->on_icon;
    menu_on_left = tray_->menu_on_left_click;
    id = tray_->id;
  }
  if (handler) {
    auto app = handle();
    run_as_loop([&] { handler(app, event); });
  }
  // The menu opens on a button release: always for Right, and for Left only when
  // menu_on_left_click is set. A Left release without that setting, or a Right press, returns
  // false.
  const bool release = event.kind == TrayIconEvent::Kind::Click && event.state == TrayIconEvent::ButtonState::Up;
  const bool opens = release && (event.button == TrayIconEvent::Button::Right ||
                                 (event.button == TrayIconEvent::Button::Left && menu_on_left));
  if (opens) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"tray_menu_shown", id, {}});
  }
  return opens;
}

// The id is passed to the handler as given; it is not checked against any menu.
Result<> Backend::tray_menu_choice(const std::string& id) {
  std::function<void(const AppHandle&, const MenuEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return fail("no tray icon");
    handler = tray_->on_menu;
  }
  if (handler) {
    auto app = handle();
    run_as_loop([&] { handler(app, MenuEvent{id}); });
  }
  return {};
}

Result<bool> Backend::press_shortcut(const Shortcut& shortcut, ShortcutEvent::State state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    // An unregistered shortcut returns false and runs nothing. A registered one returns true even
    // when no handler is set.
    if (!shortcuts_installed_) return fail("the global-shortcut facility is not installed");
    bool registered = false;
    for (const auto& held : shortcuts_) registered = registered || held == shortcut;
    if (!registered) return false;
    handler = shortcut_handler_;
  }
  if (handler) {
    auto app = handle();
    run_as_loop([&] { handler(app, shortcut, ShortcutEvent{state}); });
  }
  return true;
}

// Requires the single-instance facility and a live application before on_second_instance is run as
// a loop job.
Result<> Backend::second_instance(std::vector<std::string> args, std::string cwd) {
  {
    std::lock_guard lock(mutex_);
    if (!facilities_.contains(Facility::SingleInstance)) return fail("the single-instance facility is not initialised");
  }
  auto core = core_.lock();
  if (!core) return fail("no application");
  if (core->on_second_instance) {
    AppHandle app(core);
    run_as_loop([&] { core->on_second_instance(app, std::move(args), std::move(cwd)); });
  }
  return {};
}

namespace {

// A string body is passed through unchanged. JSON is dumped compact, with non-ASCII characters
// kept as they are, and invalid UTF-8 is replaced with U+FFFD instead of throwing.
std::string body_text(std::variant<nlohmann::json, std::string> body) {
  if (auto* bytes = std::get_if<std::string>(&body)) return std::move(*bytes);
  return std::get<nlohmann::json>(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// With no application, the Reply is rejected at once. Otherwise the permission check comes first,
// then framework-prefixed commands are refused, then on_invoke. A missing handler or a false
// result gives command-not-found. The Reply may still be pending on return if the handler keeps
// the responder to answer later.
Reply Backend::invoke(InvokeRequest request) {
  Reply reply;
  auto responder = reply.responder();
  auto core = core_.lock();
  if (!core) {
    responder.reject("no application");
    return reply;
  }
  run_as_loop([&] {
    const CallSite site{request.command, request.page_url, request.window_label, request.webview_label};
    const AccessDecision decision = decide_access(core->context.permissions, site);
    if (!decision.allowed) {
      responder.reject(decision.refusal);
      return;
    }
    if (std::string_view(request.command).starts_with(kCommandPrefix)) {
      responder.reject("framework command " + request.command + " is not served by the fake backend");
      return;
    }
    Invoke call{request.command, body_text(std::move(request.body)), request.page_url, request.window_label,
                request.webview_label, responder};
    AppHandle app(core);
    const bool handled = core->on_invoke && core->on_invoke(app, call);
    if (!handled) responder.reject(command_not_found_text(request.command));
  });
  return reply;
}

AppHandle Backend::handle() const {
  auto core = core_.lock();
  // Throws once the application is gone, or before it was built.
  if (!core) throw std::logic_error("no application is built on this fake backend");
  return AppHandle(std::move(core));
}

// Only windows, the tray, the two handlers and queued jobs are dropped. Recorded calls,
// violations, facilities and scripted failures remain readable.
void Backend::reset() {
  std::map<std::string, WindowState> windows;
  std::optional<TraySettings> tray;
  ShortcutHandler shortcut;
  std::function<bool(const MessageDialog&)> dialog;
  std::vector<std::function<void()>> queue;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
    tray.swap(tray_);
    shortcut.swap(shortcut_handler_);
    dialog.swap(dialog_handler_);
    queue.swap(queue_);
  }
  // Destroyed here, unlocked: they may hold the last handles of the application.
}

// ---- Test applications ---------------------------------------------------------------------

app_context test_context(std::string identifier) {
  // Only the identifier varies; the product name and version are fixed.
  app_context context;
  context.config.product_name = "test";
  context.config.identifier = std::move(identifier);
  context.config.version = "0.1.5";
  context.package.name = "test";
  context.package.version = SemVer{0, 1, 5, {}, {}};
  return context;
}

namespace {

std::filesystem::path make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-fake-XXXXXX").string();
  // mkdtemp fills in the six X's in place and creates the folder, so pattern then holds the real
  // name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder for the test application");
  return pattern;
}

}  // namespace

TestApp::TestApp(app_context context, TestAppOptions options) : backend_(std::make_shared<Backend>()) {
  // A given data home is used but never deleted; a temporary one is owned and removed later.
  if (options.data_home) {
    data_home_ = *options.data_home;
  } else {
    data_home_ = make_temp_folder();
    owns_data_home_ = true;
  }
  backend_->set_user_data_dir(data_home_);
  Builder builder(backend_);
  if (options.default_facilities)
    builder.single_instance([](const AppHandle&, std::vector<std::string>, std::string) {})
        .dialogs()
        .opener()
        .notifications()
        .updater();
  // configure runs after the defaults, so it can add facilities or override them.
  if (options.configure) options.configure(builder);
  auto built = builder.build(std::move(context));
  if (!built) {
    // The destructor does not run when a constructor throws, so the owned folder is removed here.
    if (owns_data_home_) {
      std::error_code ignored;
      std::filesystem::remove_all(data_home_, ignored);
    }
    throw std::runtime_error("the test application did not build: " + built.error());
  }
  app_.emplace(std::move(*built));
}

TestApp::~TestApp() {
  // The runtime shuts down first. reset() then drops the handlers and queued jobs that may hold
  // the application, before the application itself is released and the folder removed.
  if (app_) handle().runtime().shutdown();
  backend_->reset();
  app_.reset();
  if (owns_data_home_) {
    std::error_code ignored;
    std::filesystem::remove_all(data_home_, ignored);
  }
}

}  // namespace fw::fake
