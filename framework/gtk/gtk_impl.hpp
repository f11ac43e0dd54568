// The GTK backend's own state: the loop, the web context, the windows, the bundle scheme,
// the command bridge and the single instance. Shared by the files of this folder that
// make up those concerns; everything here is touched on the loop thread only, except
// where a member says otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/hand_over.hpp"
#include "fw/window.hpp"
#include "gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace fw::gtk {

// Queues `job` on the default main context; it runs on the loop thread after the
// current dispatch, in posting order. Safe from any thread. A job posted after the loop
// has ended never runs.
void post_to_loop(std::function<void()> job);

// The texts of a file that holds them NUL-separated, as the kernel's files of a process do.
std::vector<std::string> nul_separated_file(const char* path);

// This process's command line as the kernel keeps it (/proc/self/cmdline).
std::vector<std::string> own_command_line();

// The token with which the desktop started this process to raise a window
// (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID), or empty.
std::string own_activation_token();

// The header that carries the per-process bridge key.
inline constexpr const char* kBridgeKeyHeader = "X-Bridge-Key";

// Who keeps a window's top frame on its hosts. Until the engine's rules are in place (or
// when they cannot be) the navigation filter sees every navigation of every frame.
enum class TopFrameGuard { Filter, Engine };

struct RulesWait;

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Access-Control-Allow-Origin of the bundle's answers to this window: the origin of
  // the address it was started on.
  std::string allow_origin;
  std::string start_address;
  std::vector<PageHost> top_frame_hosts;
  TopFrameGuard guard = TopFrameGuard::Filter;
  // The top-frame rules that the start page waits for, while they load or compile; not
  // the window's to free.
  const RulesWait* rules_wait = nullptr;
  // Shown together with the start page: showing it first would hold up the page's process
  // by as long as the showing takes.
  bool shows_with_start_page = false;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  std::string save_dialog_title;
  // The top frame's load in progress: where its last redirect took it ("" without one).
  std::string top_frame_redirect;
  // The address of the document the top frame shows ("" before the first).
  std::string shown_page;

  // gtk_top_frame.cpp: loads the start page, unless a page was asked for meanwhile.
  void load_start_page();
  // gtk_window.cpp: shows the window now if it waits to be shown with its start page. A
  // request for the window that comes first acts on it as shown.
  void show_waiting();
};

// The state behind GtkBackend::Impl, at namespace scope so that the callbacks of these
// files can name it.
struct GtkState {
  std::weak_ptr<AppCore> app_core;
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  // Where the engine keeps the compiled top-frame rules of the windows, and its folder.
  WebKitUserContentFilterStore* rule_store = nullptr;
  std::string rule_dir;

  // 32 random bytes in hex, made at init. Lives only here and in the injected script's
  // closure; never logged.
  std::string bridge_key;
  std::string bridge_script;

  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  // The labels of `windows`, for has_window from any thread.
  mutable std::mutex labels_mutex;
  std::set<std::string> labels;

  std::atomic<int> exit_code{0};

  // Single instance: the runtime folder's lock; the data folder, held open and locked,
  // with our record file in it and the watch that keeps the record in place; the
  // listening socket and its loop source.
  int lock_fd = -1;
  int data_dir_fd = -1;
  int data_record_fd = -1;
  int data_watch_fd = -1;
  guint data_watch_source = 0;
  int listen_fd = -1;
  guint listen_source = 0;
  std::string socket_path;
  // The activation token of the later start being handed over, while its handler runs.
  std::string activation_token;

  std::shared_ptr<AppCore> core() const { return app_core.lock(); }
  WindowEntry* find(const std::string& label);
  WindowEntry* find(WebKitWebView* view);

  // gtk_app.cpp
  Result<> init_web_context(const AppCore& app);

  // gtk_single_instance.cpp
  Result<> start_single_instance();
  void release_single_instance();
  void keep_data_record();
  void deliver_second_instance(HandOver hand_over);

  // gtk_activation.cpp: gives the handed-over activation token, if any, to `entry` for
  // the present that follows; the token is used up.
  void use_activation_token(WindowEntry& entry);

  // gtk_scheme.cpp
  static void on_bundle_request(WebKitURISchemeRequest* request, gpointer self);

  // gtk_bridge.cpp
  Result<> init_bridge();
  static void on_bridge_request(WebKitURISchemeRequest* request, gpointer self);
  void handle_bridge_request(WebKitURISchemeRequest* request);

  // gtk_commands.cpp: the framework's own commands that pages may be granted. `caller`
  // is the calling window; the answer is the value the page's promise resolves with, or
  // the text it rejects with.
  Result<nlohmann::json> run_core_command(const std::string& command, const nlohmann::json& args,
                                          const WindowEntry& caller);

  // gtk_window.cpp
  Result<> create_window(WindowSettings settings);
  void forget_window(GtkWidget* window);

  // gtk_top_frame.cpp: has the engine hold back the window's top-frame loads outside its
  // hosts. Begun before the window's view is built, so that the rules load or compile
  // meanwhile; once they are in force they load the start page. Without hosts, or when
  // the rules cannot be had, nothing waits (`rules_wait` stays empty).
  void guard_top_frame(WindowEntry& entry);

  // gtk_download.cpp: takes every download the web context starts.
  void init_downloads();
};

// gtk_top_frame.cpp: whether a navigation the window's web view is about to start may
// proceed, and what becomes of a top-frame load that failed (true: handled, the window
// stays on its page; false: the engine's own error page).
bool navigation_allowed(WindowEntry& entry, const Url& target);
bool take_failed_top_frame_load(WindowEntry& entry, const char* uri);
// A redirect the view is about to follow, with the address the view shows meanwhile; and
// the top frame's load events.
void note_redirect(WindowEntry& entry, const char* view_uri, const char* target);
void note_top_frame_load(WindowEntry& entry, WebKitLoadEvent event, const char* view_uri);
// Whether `address` has the scheme and host of one of the window's top-frame hosts.
bool on_window_host(const WindowEntry& entry, const Url& address);

// gtk_download.cpp: decides a response that the engine would save rather than show (true:
// decided; false: the engine's own decision stands).
bool decide_download_response(WindowEntry& entry, WebKitResponsePolicyDecision* decision);

struct GtkBackend::Impl : GtkState {};

// The address of a GLib string, freed when it goes.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

}  // namespace fw::gtk
