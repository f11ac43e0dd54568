// The GTK backend's loop: start-up of GTK and the web context, the facilities, the main
// loop, exit and restart, and carrying jobs to the loop thread.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fw/gtk.hpp"
#include "fw/origin.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

gboolean run_posted(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A folder under an XDG base folder, for what the web view keeps of its own (cookies,
// storage, caches): beside the application-data folder, never inside it.
std::string webview_dir(const char* base, const std::string& identifier) {
  return (std::filesystem::path(base) / identifier / "webview").string();
}

// The executable's path now. After an update replaced the file, the kernel's link names
// the old, deleted inode with " (deleted)" behind it; the new file sits at the path.
std::string own_executable() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error || path.empty()) return "/proc/self/exe";
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::vector<std::string> own_command_line() { return nul_separated_file("/proc/self/cmdline"); }

std::vector<std::string> nul_separated_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    texts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return texts;
}

void post_to_loop(std::function<void()> job) {
  // An idle source rather than g_main_context_invoke: invoke runs the job on the calling
  // thread whenever that thread can take the context (before the loop runs, after it
  // ended), and GTK must never be touched off the main thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(job)), free_posted);
}

// ---- GtkState -----------------------------------------------------------------------------

WindowEntry* GtkState::find(const std::string& label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

WindowEntry* GtkState::find(WebKitWebView* view) {
  for (auto& [label, entry] : windows)
    if (entry->view == view) return entry.get();
  return nullptr;
}

Result<> GtkState::init_web_context(const AppCore& app) {
  const std::string& identifier = app.context.config.identifier;
  if (identifier.empty()) return fail("the application identifier is empty");
  const std::string data_dir = webview_dir(g_get_user_state_dir(), identifier);
  const std::string cache_dir = webview_dir(g_get_user_cache_dir(), identifier);
  data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                 cache_dir.c_str(), nullptr);
  if (!data_manager) return fail("cannot create the web view's data store");
  context = webkit_web_context_new_with_website_data_manager(data_manager);
  if (!context) return fail("cannot create the web-view runtime");
  // Signed-in sessions outlive a restart, as in a browser. Set once the runtime stands,
  // still before any page loads: set before it, the runtime takes some 30 ms longer to make.
  const std::string cookie_file = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager),
                                               cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string bundle_scheme(kBundleScheme);
  for (const char* scheme : {bundle_scheme.c_str(), "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // Only the bundle's own pages may show a bundle page (frame, link, window, redirect): a
  // page shown from elsewhere would answer the host's commands. The host's own loads of the
  // bundle come from no page and stay possible.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, bundle_scheme.c_str());
  rule_dir = (std::filesystem::path(cache_dir) / "rules").string();
  rule_store = webkit_user_content_filter_store_new(rule_dir.c_str());
  webkit_web_context_register_uri_scheme(context, bundle_scheme.c_str(), &GtkState::on_bundle_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", &GtkState::on_bridge_request, this, nullptr);
  init_downloads();
  return init_bridge();
}

// ---- GtkBackend: loop ---------------------------------------------------------------

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) {}

GtkBackend::~GtkBackend() {
  // Normally the process ends without running this (see run). When it does run, the
  // windows go first: their signal handlers point at impl_.
  if (impl_->context && on_event_loop_thread()) {
    std::vector<GtkWidget*> windows;
    for (auto& [label, entry] : impl_->windows) windows.push_back(entry->window);
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
  }
  impl_->release_single_instance();
  if (impl_->rule_store) g_object_unref(impl_->rule_store);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->data_manager) g_object_unref(impl_->data_manager);
}

Result<> GtkBackend::init(std::weak_ptr<AppCore> core) {
  auto app = core.lock();
  if (!app) return fail("no application to initialise");
  impl_->app_core = core;
  core_ = std::move(core);
  loop_thread_ = std::this_thread::get_id();
  if (!g_get_prgname() && !app->context.config.main_binary_name.empty())
    g_set_prgname(app->context.config.main_binary_name.c_str());
  if (!app->context.config.product_name.empty()) g_set_application_name(app->context.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open display: ") + (display && *display ? display : "DISPLAY is not set"));
  }
  return impl_->init_web_context(*app);
}

Result<> GtkBackend::init_facility(Facility facility) {
  switch (facility) {
    case Facility::SingleInstance: return impl_->start_single_instance();
    case Facility::Dialogs: return init_dialogs();
    case Facility::Notifications: return init_notifications();
    case Facility::Opener:
    case Facility::Updater: return {};  // nothing to set up
  }
  return fail("unknown facility");
}

// Gives the exit code once the loop has ended. Other threads (the runtime's, the host's)
// may still run then, so the caller ends the process with that code by flushing its
// streams and calling _exit: std::exit would run static destructors under their feet.
int GtkBackend::run(std::function<void()> ready) {
  auto* job = new std::function<void()>(std::move(ready));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, job, free_posted);
  gtk_main();
  return impl_->exit_code.load();
}

void GtkBackend::exit(int code) {
  impl_->exit_code.store(code);
  post_to_loop([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkBackend::restart() {
  // The new process must become the running instance, so the lock and the socket go
  // first; every other descriptor of ours is close-on-exec.
  impl_->release_single_instance();
  std::vector<std::string> args = own_command_line();
  const std::string program = own_executable();
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  const int error = errno;
  if (program != "/proc/self/exe") ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart failed: cannot run %s: %s\n", program.c_str(), std::strerror(error));
  std::fflush(nullptr);
  ::_exit(1);
}

void GtkBackend::post(std::function<void()> job) { post_to_loop(std::move(job)); }

bool GtkBackend::on_event_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

AppHandle GtkBackend::handle() const { return AppHandle(core_.lock()); }

std::shared_ptr<Backend> make_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace fw::gtk
