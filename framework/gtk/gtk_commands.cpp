// The framework's own commands that a page may be granted: read-only window queries and
// the maximise toggle, application information, and path arithmetic. Window commands
// act on the window named by the `label` argument, else on the calling window; positions
// and sizes are physical pixels. Path commands follow POSIX path rules on texts only:
// none of them touches a file.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/acl.hpp"
#include "fw/bridge.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

using nlohmann::json;

// The version of this framework layer, for pages that ask.
constexpr std::string_view kFrameworkVersion = "1.0.0";

// ---- arguments ----------------------------------------------------------------------

struct Args {
  // Args holds references to the command name and the argument object, so it is only valid while
  // the call to run_core_command that built it runs; the command name goes into every error text
  // it makes.
  const std::string& command;
  const json& value;

  Result<std::string> text(const std::string& key) const { return string_arg(value, command, key); }
  // A missing key and a value that is not a string both give nothing, so a `label` sent as a
  // number falls back to the calling window instead of failing.
  std::optional<std::string> optional_text(const std::string& key) const {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  // All or nothing: one non-string item, such as ["a", 1], fails the whole argument, and an empty
  // array is accepted and yields no parts.
  Result<std::vector<std::string>> texts(const std::string& key) const {
    const std::string head = "invalid args `" + key + "` for command `" + command + "`: ";
    auto found = value.find(key);
    if (found == value.end()) return fail(head + "command " + command + " missing required key " + key);
    if (!found->is_array()) return fail(head + "expected an array of strings");
    std::vector<std::string> out;
    for (const json& item : *found) {
      if (!item.is_string()) return fail(head + "expected an array of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Any JSON number, integer or fractional, is read as a double; a numeric string such as "5" is
  // refused.
  Result<double> number(const std::string& key) const {
    auto found = value.find(key);
    if (found == value.end() || !found->is_number())
      return fail("invalid args `" + key + "` for command `" + command + "`: expected a number");
    return found->get<double>();
  }
};

// ---- paths --------------------------------------------------------------------------

// Resolves "." and ".." among the segments; ".." above the start is kept only for
// relative paths.
std::string normalize_segments(std::string_view path, bool allow_above_root) {
  // Splits on '/' and drops empty segments and ".", so "a//./b" gives the parts a and b; the loop
  // runs to at == size so the text after the last slash is still read.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous part unless that part is itself "..". Example, relative
      // "a/../../b": a is popped, the second ".." finds nothing and is kept, giving "../b"; for an
      // absolute path it is dropped, so "/../x" gives "x".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (allow_above_root)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The slashes that normalize_segments strips are put back here. Example: "/a/./b/../" gives
// segments "a", then the trailing slash and leading slash make "/a/"; "" gives ".", "./" gives
// "./" and "///" gives "/".
std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::string out = normalize_segments(path, !absolute);
  if (out.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  if (trailing) out += '/';
  if (absolute) out.insert(out.begin(), '/');
  return out;
}

// Empty parts are skipped and a later absolute part does not restart the path: {"a", "/b"} joins
// as "a//b" and normalizes to "a/b". Only empty parts, or none, give ".".
std::string path_join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "." : path_normalize(joined);
}

// Walks the parts from last to first, prepending each, and stops after the first absolute one.
// Example {"/x", "y", "/z", "w"}: "w/", then "/z/w/" is absolute, giving "/z/w". Without an
// absolute part the working directory is put in front, or "/" when it cannot be read.
std::string path_resolve(const std::vector<std::string>& parts) {
  std::string resolved;
  bool absolute = false;
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = *it + "/" + resolved;
    absolute = it->front() == '/';
  }
  if (!absolute) {
    std::error_code error;
    const std::string cwd = std::filesystem::current_path(error).string();
    resolved = (error ? std::string("/") : cwd) + "/" + resolved;
  }
  // Passing false drops any ".." that would climb above "/", and the result never keeps a trailing
  // slash, so "/z/w/" comes out as "/z/w".
  std::string out = normalize_segments(resolved, false);
  out.insert(out.begin(), '/');
  return out;
}

// The path without trailing slashes ("/" stays "/").
std::string_view trim_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Trailing slashes are ignored and repeated slashes before the last name removed. Examples:
// "/a/b/" gives "/a", "/a" and "/" give "/", "a//b" gives "a", and "a" gives ".".
std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = trim_trailing(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = trim_trailing(path.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

// `ext` is removed only when the name is longer than it: "dir/file.txt" with ".txt" gives "file",
// but ".txt" with ".txt" stays ".txt". "/" gives "" and so does "".
std::string path_basename(std::string_view path, std::string_view ext) {
  path = trim_trailing(path);
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!ext.empty() && base != ext && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

// Takes the text from the last dot of the base name: "a.tar.gz" gives ".gz" and "file." gives ".".
// ".bashrc" and "." start with the dot and give "".
std::string path_extname(std::string_view path) {
  const std::string base = path_basename(path, {});
  const auto dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension; ".." has none either.
  if (dot == std::string::npos || dot == 0 || base == "..") return "";
  return base.substr(dot);
}

std::string joined_with(const char* base, const std::string& tail) {
  return (std::filesystem::path(base) / tail).string();
}

// Follows the /proc/self/exe link to the running program; when it cannot be read the folder is an
// empty string rather than nothing, so "resource" still counts as found.
std::string exe_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}

// The well-known folders pages may ask for, by name.
std::optional<std::string> base_directory(const std::string& name, const std::string& identifier) {
  using Maker = std::function<std::optional<std::string>()>;
  // g_get_user_special_dir may return null when the user has no such folder set; that empty
  // optional becomes the "unknown or unavailable directory" error of resolve_directory.
  auto special = [](GUserDirectory which) -> Maker {
    return [which]() -> std::optional<std::string> {
      const char* dir = g_get_user_special_dir(which);
      if (!dir) return std::nullopt;
      return std::string(dir);
    };
  };
  // Built on every call; the app_* entries capture `identifier` by reference, which holds because
  // they are only run below, before this function returns. "data" and "local_data" give the same
  // folder, and each app_* entry appends the identifier to its user folder.
  const std::map<std::string, Maker> table = {
      {"home", [] { return std::optional<std::string>(g_get_home_dir()); }},
      {"temp", [] { return std::optional<std::string>(g_get_tmp_dir()); }},
      {"data", [] { return std::optional<std::string>(g_get_user_data_dir()); }},
      {"local_data", [] { return std::optional<std::string>(g_get_user_data_dir()); }},
      {"config", [] { return std::optional<std::string>(g_get_user_config_dir()); }},
      {"cache", [] { return std::optional<std::string>(g_get_user_cache_dir()); }},
      {"runtime", [] { return std::optional<std::string>(g_get_user_runtime_dir()); }},
      {"app_data", [&] { return std::optional<std::string>(joined_with(g_get_user_data_dir(), identifier)); }},
      {"app_local_data", [&] { return std::optional<std::string>(joined_with(g_get_user_data_dir(), identifier)); }},
      {"app_config", [&] { return std::optional<std::string>(joined_with(g_get_user_config_dir(), identifier)); }},
      {"app_cache", [&] { return std::optional<std::string>(joined_with(g_get_user_cache_dir(), identifier)); }},
      {"app_log",
       [&] { return std::optional<std::string>(joined_with(g_get_user_state_dir(), identifier + "/logs")); }},
      {"resource", [] { return std::optional<std::string>(exe_folder()); }},
      {"desktop", special(G_USER_DIRECTORY_DESKTOP)},
      {"document", special(G_USER_DIRECTORY_DOCUMENTS)},
      {"download", special(G_USER_DIRECTORY_DOWNLOAD)},
      {"audio", special(G_USER_DIRECTORY_MUSIC)},
      {"picture", special(G_USER_DIRECTORY_PICTURES)},
      {"public", special(G_USER_DIRECTORY_PUBLIC_SHARE)},
      {"template", special(G_USER_DIRECTORY_TEMPLATES)},
      {"video", special(G_USER_DIRECTORY_VIDEOS)},
  };
  auto found = table.find(name);
  if (found == table.end()) return std::nullopt;
  return found->second();
}

// ---- windows ------------------------------------------------------------------------

json point(int x, int y) { return json{{"x", x}, {"y", y}}; }
json extent(int width, int height) { return json{{"width", width}, {"height", height}}; }

// GDK gives monitor geometry in logical pixels; each value is multiplied by the monitor's own
// scale factor. Example: a monitor at x 1920, 1280 wide, scale 2 reports x 3840 and width 2560. A
// null monitor gives JSON null, and a missing model gives a null name.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return json{
      {"name", model ? json(model) : json(nullptr)},
      {"position", point(area.x * scale, area.y * scale)},
      {"size", extent(area.width * scale, area.height * scale)},
      {"scaleFactor", scale},
      {"workArea",
       {{"position", point(work.x * scale, work.y * scale)}, {"size", extent(work.width * scale, work.height * scale)}}},
  };
}

// A window that has no GdkWindow yet reads as having no state bits, so is_fullscreen, is_minimized
// and is_always_on_top answer false for it.
GdkWindowState state_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

using WindowQuery = std::function<Result<json>(const WindowEntry&, const Args&)>;

// Built once, on the first call, and shared after that. Each entry receives the target window and
// the arguments; flag wraps a plain widget test and state_flag tests one bit of the window state.
// Only monitor_from_point reads its arguments.
const std::map<std::string, WindowQuery, std::less<>>& window_queries() {
  auto flag = [](std::function<bool(GtkWidget*)> test) -> WindowQuery {
    return [test](const WindowEntry& e, const Args&) -> Result<json> { return json(test(e.window)); };
  };
  auto state_flag = [](GdkWindowState bit) -> WindowQuery {
    return [bit](const WindowEntry& e, const Args&) -> Result<json> { return json((state_of(e.window) & bit) != 0); };
  };
  static const std::map<std::string, WindowQuery, std::less<>> table = {
      {"scale_factor",
       [](const WindowEntry& e, const Args&) -> Result<json> { return json(gtk_widget_get_scale_factor(e.window)); }},
      {"inner_position",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         // The origin needs a realized window, so a window never shown fails here instead of
         // reporting 0, 0.
         GdkWindow* gdk = gtk_widget_get_window(e.window);
         if (!gdk) return fail("window `" + e.label + "` is not shown");
         int x = 0, y = 0;
         gdk_window_get_origin(gdk, &x, &y);
         const int scale = gtk_widget_get_scale_factor(e.window);
         return point(x * scale, y * scale);
       }},
      {"outer_position",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         // The frame extents include the window manager's decorations, so this is the top-left of
         // the frame, not of the content.
         GdkWindow* gdk = gtk_widget_get_window(e.window);
         if (!gdk) return fail("window `" + e.label + "` is not shown");
         GdkRectangle frame{};
         gdk_window_get_frame_extents(gdk, &frame);
         const int scale = gtk_widget_get_scale_factor(e.window);
         return point(frame.x * scale, frame.y * scale);
       }},
      {"inner_size",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         // gtk_window_get_size works without a realized window, so this query never fails.
         int width = 0, height = 0;
         gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
         const int scale = gtk_widget_get_scale_factor(e.window);
         return extent(width * scale, height * scale);
       }},
      {"outer_size",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         // Without a GdkWindow there are no frame extents, so the content size is reported as the
         // outer size.
         const int scale = gtk_widget_get_scale_factor(e.window);
         GdkWindow* gdk = gtk_widget_get_window(e.window);
         if (!gdk) {
           int width = 0, height = 0;
           gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
           return extent(width * scale, height * scale);
         }
         GdkRectangle frame{};
         gdk_window_get_frame_extents(gdk, &frame);
         return extent(frame.width * scale, frame.height * scale);
       }},
      {"title",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         const char* title = gtk_window_get_title(GTK_WINDOW(e.window));
         return json(title ? title : "");
       }},
      {"is_fullscreen", state_flag(GDK_WINDOW_STATE_FULLSCREEN)},
      {"is_minimized", state_flag(GDK_WINDOW_STATE_ICONIFIED)},
      {"is_always_on_top", state_flag(GDK_WINDOW_STATE_ABOVE)},
      {"is_maximized", flag([](GtkWidget* w) { return gtk_window_is_maximized(GTK_WINDOW(w)) != FALSE; })},
      {"is_focused", flag([](GtkWidget* w) { return gtk_window_has_toplevel_focus(GTK_WINDOW(w)) != FALSE; })},
      {"is_decorated", flag([](GtkWidget* w) { return gtk_window_get_decorated(GTK_WINDOW(w)) != FALSE; })},
      {"is_resizable", flag([](GtkWidget* w) { return gtk_window_get_resizable(GTK_WINDOW(w)) != FALSE; })},
      {"is_closable", flag([](GtkWidget* w) { return gtk_window_get_deletable(GTK_WINDOW(w)) != FALSE; })},
      {"is_visible", flag([](GtkWidget* w) { return gtk_widget_get_visible(w) != FALSE; })},
      {"current_monitor",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         // A window that is not shown has no monitor and gives null rather than an error.
         GdkWindow* gdk = gtk_widget_get_window(e.window);
         if (!gdk) return json(nullptr);
         return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
       }},
      {"primary_monitor",
       [](const WindowEntry&, const Args&) -> Result<json> {
         return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default()));
       }},
      {"available_monitors",
       [](const WindowEntry&, const Args&) -> Result<json> {
         GdkDisplay* display = gdk_display_get_default();
         json all = json::array();
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
           all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return all;
       }},
      {"monitor_from_point",
       [](const WindowEntry&, const Args& args) -> Result<json> {
         // The point is in physical pixels and is tested against each monitor's scaled area,
         // half-open: with one monitor at 0, 1920 wide at scale 1, x 1920 lies outside it. No
         // match gives null.
         auto x = args.number("x");
         if (!x) return fail(x.error());
         auto y = args.number("y");
         if (!y) return fail(y.error());
         GdkDisplay* display = gdk_display_get_default();
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
           GdkMonitor* monitor = gdk_display_get_monitor(display, i);
           const int scale = gdk_monitor_get_scale_factor(monitor);
           GdkRectangle area{};
           gdk_monitor_get_geometry(monitor, &area);
           const double left = area.x * scale, top = area.y * scale;
           if (*x >= left && *x < left + area.width * scale && *y >= top && *y < top + area.height * scale)
             return monitor_json(monitor);
         }
         return json(nullptr);
       }},
      {"cursor_position",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         // The pointer position is scaled by the target window's scale factor, not by that of the
         // monitor under the pointer.
         GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         if (!pointer) return fail("no pointer device");
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         const int scale = gtk_widget_get_scale_factor(e.window);
         return point(x * scale, y * scale);
       }},
      {"toggle_maximize",
       [](const WindowEntry& e, const Args&) -> Result<json> {
         // Reads the current state and flips it: a maximized window is restored, any other is
         // maximized.
         if (gtk_window_is_maximized(GTK_WINDOW(e.window)))
           gtk_window_unmaximize(GTK_WINDOW(e.window));
         else
           gtk_window_maximize(GTK_WINDOW(e.window));
         return json(nullptr);
       }},
  };
  return table;
}

std::string not_found(const std::string& command) { return command_not_found_text(command); }

}  // namespace

// Runs after the bridge has allowed the call, with arguments already coerced to an object. A bar
// separates facility from name; only the first bar splits, so a name with a further bar keeps it
// and matches no command.
Result<json> GtkState::run_core_command(const std::string& command, const json& args,
                                                const WindowEntry& caller) {
  auto app = core();
  if (!app) return fail("no application");
  // "fw:<facility>|<name>"
  const std::string_view rest = std::string_view(command).substr(kCommandPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return fail(not_found(command));
  const std::string facility(rest.substr(0, bar));
  const std::string name(rest.substr(bar + 1));
  const Args in{command, args};

  if (facility == "window") {
    // Takes no label and lists the labels of every window the application has.
    if (name == "get_all_windows") {
      json labels_out = json::array();
      for (const auto& [label, entry] : windows) labels_out.push_back(label);
      return labels_out;
    }
    auto query = window_queries().find(name);
    if (query == window_queries().end()) return fail(not_found(command));
    // The calling window is the default; a `label` argument must name an existing window,
    // otherwise the call fails without falling back.
    const WindowEntry* target = &caller;
    if (auto label = in.optional_text("label")) {
      target = find(*label);
      if (!target) return fail("window `" + *label + "` not found");
    }
    return query->second(*target, in);
  }

  if (facility == "app") {
    if (name == "name") return json(app->context.package.name);
    if (name == "version") return json(app->context.config.version);
    if (name == "identifier") return json(app->context.config.identifier);
    if (name == "framework_version") return json(std::string(kFrameworkVersion));
    return fail(not_found(command));
  }

  // join and resolve read the `paths` array, resolve_directory reads `directory` and an optional
  // `path`, and every other path command needs a `path` text.
  if (facility == "path") {
    if (name == "join" || name == "resolve") {
      auto parts = in.texts("paths");
      if (!parts) return fail(parts.error());
      return json(name == "join" ? path_join(*parts) : path_resolve(*parts));
    }
    if (name == "resolve_directory") {
      auto directory = in.text("directory");
      if (!directory) return fail(directory.error());
      auto base = base_directory(*directory, app->context.config.identifier);
      if (!base) return fail("unknown or unavailable directory `" + *directory + "`");
      const auto tail = in.optional_text("path");
      // With a tail the folder and tail go through path_join, so an absolute tail such as "/etc"
      // still lands under the folder as its "etc"; without one the folder is only normalized.
      return json(tail && !tail->empty() ? path_join({*base, *tail}) : path_normalize(*base));
    }
    auto path = in.text("path");
    if (!path) return fail(path.error());
    if (name == "normalize") return json(path_normalize(*path));
    if (name == "dirname") return json(path_dirname(*path));
    if (name == "extname") return json(path_extname(*path));
    if (name == "basename") return json(path_basename(*path, in.optional_text("ext").value_or("")));
    // Only a leading slash counts; the empty path is not absolute.
    if (name == "is_absolute") return json(!path->empty() && path->front() == '/');
    return fail(not_found(command));
  }

  // An unknown facility gets the same not-found text as an unknown name.
  return fail(not_found(command));
}

}  // namespace fw::gtk
