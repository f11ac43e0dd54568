// The permission catalogue and the access decision for bridge calls.
#include "fw/acl.hpp"

#include <algorithm>
#include <set>

#include "fw/origin.hpp"
#include "fw/url.hpp"

namespace fw {

namespace {

// One catalogue command: its snake_case name, the phrase used in its allow permission's
// description, and whether that allow permission joins the facility's default set.
struct CommandEntry {
  std::string_view name;
  std::string_view description;
  bool in_default = false;  // part of the facility's default set
};

// A facility's name and its commands in table order; build_manifest turns each one into a
// manifest.
struct FacilityEntry {
  std::string_view name;
  std::vector<CommandEntry> commands;
};

// Names the third field in the table entries; entries that omit it take the member default, false.
constexpr bool kDefault = true;

// The catalogue. Only commands a backend offers are listed; the default sets hold
// queries that change nothing, plus the maximise toggle. Pages never get dialogs,
// notifications, the opener, the updater, shortcuts or logging: the host drives those
// from native code.
const std::vector<FacilityEntry>& facility_table() {
  // Built once on the first call and shared by every later call.
  static const std::vector<FacilityEntry> table = {
      {"app",
       {
           {"name", "read the application's name", kDefault},
           {"version", "read the application's version", kDefault},
           {"identifier", "read the application's identifier", kDefault},
           {"framework_version", "read the framework's version", kDefault},
           {"exit", "end the application"},
           {"restart", "restart the application"},
       }},
      {"dialog",
       {
           {"message", "show a message dialog"},
           {"confirm", "ask for a confirmation in a dialog"},
       }},
      {"event",
       {
           {"emit", "send an event to all listeners"},
           {"emit_to", "send an event to one target"},
           {"listen", "start listening for an event"},
           {"unlisten", "stop listening for an event"},
       }},
      {"global-shortcut",
       {
           {"register", "register a system-wide shortcut"},
           {"unregister", "remove a system-wide shortcut"},
           {"is_registered", "tell whether a shortcut is registered"},
       }},
      {"image",
       {
           {"new", "create an image from pixels"},
           {"from_bytes", "create an image from encoded bytes"},
           {"from_path", "create an image from a file"},
           {"rgba", "read an image's pixels"},
           {"size", "read an image's size"},
       }},
      {"log",
       {
           {"log", "write a record to the host's log"},
       }},
      {"menu",
       {
           {"new", "create a menu"},
           {"append", "append items to a menu"},
           {"items", "list a menu's items"},
           {"popup", "pop a menu up"},
       }},
      {"notification",
       {
           {"notify", "show a system notification"},
           {"is_permission_granted", "tell whether notifications may be shown"},
       }},
      {"opener",
       {
           {"open_url", "open an address with the system's default program"},
       }},
      {"path",
       {
           {"resolve_directory", "resolve a well-known directory", kDefault},
           {"resolve", "resolve a sequence of paths to an absolute path", kDefault},
           {"normalize", "normalise a path", kDefault},
           {"join", "join paths", kDefault},
           {"dirname", "take a path's directory", kDefault},
           {"extname", "take a path's extension", kDefault},
           {"basename", "take a path's base name", kDefault},
           {"is_absolute", "tell whether a path is absolute", kDefault},
       }},
      {"resources",
       {
           {"close", "release a resource held for the page"},
       }},
      {"tray",
       {
           {"new", "create a tray icon"},
           {"set_icon", "set a tray icon's image"},
           {"set_menu", "set a tray icon's menu"},
           {"set_tooltip", "set a tray icon's tooltip"},
           {"set_visible", "show or hide a tray icon"},
       }},
      {"updater",
       {
           {"check", "look for an update"},
           {"download_and_install", "download, verify and install an update"},
       }},
      {"webview",
       {
           {"get_all_webviews", "list the web views"},
           {"webview_position", "read a web view's position"},
           {"webview_size", "read a web view's size"},
           {"navigate", "load an address in a web view"},
           {"toggle_devtools", "open or close the developer tools"},
       }},
      {"window",
       {
           {"get_all_windows", "list the windows", kDefault},
           {"scale_factor", "read a window's scale factor", kDefault},
           {"inner_position", "read a window's inner position", kDefault},
           {"outer_position", "read a window's outer position", kDefault},
           {"inner_size", "read a window's inner size", kDefault},
           {"outer_size", "read a window's outer size", kDefault},
           {"title", "read a window's title", kDefault},
           {"is_fullscreen", "tell whether a window is full-screen", kDefault},
           {"is_minimized", "tell whether a window is minimised", kDefault},
           {"is_maximized", "tell whether a window is maximised", kDefault},
           {"is_focused", "tell whether a window has the focus", kDefault},
           {"is_decorated", "tell whether a window is decorated", kDefault},
           {"is_resizable", "tell whether a window is resizable", kDefault},
           {"is_closable", "tell whether a window is closable", kDefault},
           {"is_visible", "tell whether a window is visible", kDefault},
           {"is_always_on_top", "tell whether a window stays on top", kDefault},
           {"current_monitor", "read the monitor a window is on", kDefault},
           {"primary_monitor", "read the primary monitor", kDefault},
           {"available_monitors", "list the monitors", kDefault},
           {"monitor_from_point", "read the monitor at a point", kDefault},
           {"cursor_position", "read the cursor position", kDefault},
           {"toggle_maximize", "switch a window between maximised and normal", kDefault},
           {"create", "create a window"},
           {"close", "close a window"},
           {"show", "show a window"},
           {"hide", "hide a window"},
           {"set_focus", "give a window the focus"},
           {"set_title", "set a window's title"},
           {"set_size", "resize a window"},
           {"set_position", "move a window"},
           {"minimize", "minimise a window"},
           {"unminimize", "restore a minimised window"},
           {"maximize", "maximise a window"},
           {"unmaximize", "restore a maximised window"},
           {"set_fullscreen", "enter or leave full-screen"},
       }},
  };
  return table;
}

// The facilities the umbrella gathers.
const std::set<std::string_view>& core_facilities() {
  // Only these facilities feed the core default set in permission_catalogue. Of them only app,
  // path and window have default entries, so the rest add nothing, and dialog, global-shortcut,
  // log, notification, opener and updater are left out.
  static const std::set<std::string_view> names = {
      "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
  return names;
}

// "inner_size" → "inner-size", as permission identifiers spell commands.
std::string kebab(std::string_view command) {
  // Copies the name and turns every underscore into a hyphen, keeping all other characters.
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// For each command it makes two permissions: allow-<kebab>, listing the command in allow, and
// deny-<kebab>, listing it in deny. For inner_size these are allow-inner-size and deny-inner-size,
// both naming inner_size. The lists keep the snake_case name while the identifiers use hyphens,
// and default_set takes only the allow identifiers of default commands, sorted at the end.
PermissionManifest build_manifest(const FacilityEntry& facility) {
  PermissionManifest manifest;
  manifest.facility = std::string(facility.name);
  for (const CommandEntry& command : facility.commands) {
    Permission allow;
    allow.identifier = "allow-" + kebab(command.name);
    allow.description = "Allows the " + std::string(command.name) + " command: " + std::string(command.description) + ".";
    allow.allow.emplace_back(command.name);
    Permission deny;
    deny.identifier = "deny-" + kebab(command.name);
    deny.description = "Denies the " + std::string(command.name) + " command.";
    deny.deny.emplace_back(command.name);
    if (command.in_default) manifest.default_set.push_back(allow.identifier);
    // emplace keeps the first entry when an identifier repeats.
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  std::sort(manifest.default_set.begin(), manifest.default_set.end());
  return manifest;
}

// Glob match where "*" spans any run of characters and "?" one UTF-8 character.
// Iterative with one back-track point, so no input can make it blow up.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Bytes in the UTF-8 character starting at at. The lead byte gives the expected length (0xC3
  // gives 2), and a stray continuation byte counts as a one-byte character.
  auto char_len = [](std::string_view s, std::size_t at) -> std::size_t {
    const auto lead = static_cast<unsigned char>(s[at]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t end = at + 1;
    // Stop early at the next lead byte so a broken sequence counts as one character.
    while (end < s.size() && end < at + len && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    return end - at;
  };
  // p and t index pattern and text. star is the position of the last '*' seen, and resume is the
  // text position where the pattern after that star is next tried.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // A star first matches nothing; later mismatches widen it one character at a time.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += char_len(text, t);
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the rest of the pattern is retried one character further on.
      // For "a*c" against "abbc", the star absorbs "b" and then "bb" before c matches and both
      // ends are reached.
      p = star + 1;
      resume += char_len(text, resume);
      t = resume;
    } else {
      // There is no star to fall back on, so the mismatch is final.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up and only trailing stars may remain, so "ab*" matches "ab" but "ab?" does
  // not.
  return p == pattern.size();
}

// How a refusal names the calling page: its origin only, so that no query, fragment or
// path (which may carry sign-in codes or tokens) ends up in the page's error text.
std::string describe_page(std::string_view page_url) {
  // Keeps scheme, host and port only, ending in a slash. A URL without a host gives just its
  // scheme, except about: URLs, which keep their path.
  auto url = Url::parse(page_url);
  if (!url) return "an unreadable page address";
  if (url->host()) {
    std::string out = url->scheme() + "://" + *url->host();
    if (url->port()) out += ":" + std::to_string(*url->port());
    return out + "/";
  }
  if (url->scheme() == "about") return url->scheme() + ":" + url->path();
  return url->scheme() + ":";
}

// Local rules fit only bundle pages, while any other rule fits only a non-bundle page whose URL
// matches the rule's remote pattern.
bool context_fits(const Rule& rule, bool local, std::string_view page_url) {
  if (rule.context == Rule::Context::Local) return local;
  return !local && rule.remote_url_pattern.matches(page_url);
}

// An empty pattern list never matches.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const LabelPattern& p) { return p.matches(label); });
}

}  // namespace

// Joins prefix, facility and command with a bar. This is the form core_default_commands returns
// and the form decide_access recognises by its prefix.
std::string framework_command(std::string_view facility, std::string_view command) {
  std::string out(kCommandPrefix);
  out.append(facility).append("|").append(command);
  return out;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(glob, label); }

// Holds one manifest per table facility, keyed by name, plus one under kCoreFacility. The core
// manifest's default set gathers the defaults of the core facilities, qualified as
// facility:identifier (for example window:allow-inner-size) and sorted.
std::map<std::string, PermissionManifest> permission_catalogue() {
  std::map<std::string, PermissionManifest> catalogue;
  PermissionManifest core;
  core.facility = std::string(kCoreFacility);
  for (const FacilityEntry& facility : facility_table()) {
    PermissionManifest manifest = build_manifest(facility);
    if (core_facilities().contains(facility.name)) {
      for (const std::string& id : manifest.default_set) core.default_set.push_back(manifest.facility + ":" + id);
    }
    catalogue.emplace(manifest.facility, std::move(manifest));
  }
  std::sort(core.default_set.begin(), core.default_set.end());
  catalogue.emplace(core.facility, std::move(core));
  return catalogue;
}

// Reverses the core default set. Each facility:identifier is split at the first colon and looked
// up in that facility's manifest, and each command in its allow list becomes a framework command.
// Entries without a colon, facility or permission are skipped, the set drops duplicates and yields
// the names sorted, and a missing core manifest gives an empty list.
std::vector<std::string> core_default_commands(const page_permissions& permissions) {
  const auto& manifests = permissions.permission_manifests;
  std::set<std::string> names;
  auto core = manifests.find(std::string(kCoreFacility));
  if (core == manifests.end()) return {};
  for (const std::string& qualified : core->second.default_set) {
    const auto colon = qualified.find(':');
    if (colon == std::string::npos) continue;
    const std::string facility = qualified.substr(0, colon);
    auto manifest = manifests.find(facility);
    if (manifest == manifests.end()) continue;
    auto permission = manifest->second.permissions.find(qualified.substr(colon + 1));
    if (permission == manifest->second.permissions.end()) continue;
    for (const std::string& command : permission->second.allow) names.insert(framework_command(facility, command));
  }
  return {names.begin(), names.end()};
}

bool is_local_page(std::string_view page_url) {
  auto url = Url::parse(page_url);
  // A URL that does not parse or has no host is never local.
  if (!url || !url->host()) return false;
  const std::string& scheme = url->scheme();
  const std::string& host = *url->host();
#ifdef _WIN32
  // On Windows, the http form on the bundle host also counts as a bundle page.
  if (scheme == "http" && host == kBundleHttpHost) return true;
#endif
  // Only the form this backend serves is ours: on Linux any local program could answer
  // http://qvapp.localhost, so pages there get no host command.
  return scheme == kBundleScheme && host == "localhost";
}

AccessDecision decide_access(const page_permissions& permissions, const CallSite& call) {
  // The channel fetch command is allowed for every page before any rule is looked at.
  if (call.command == kChannelFetchCommand) return {true, {}};

  const bool local = is_local_page(call.page_url);
  const bool framework = call.command.starts_with(kCommandPrefix);
  const ResolvedPermissions& resolved = permissions.resolved;
  // Host commands from bundle pages skip the rules unless host_commands_need_rules is set. From
  // any other page they go through the same rule lookup as framework commands.
  if (!framework && local && !resolved.host_commands_need_rules) return {true, {}};

  const std::string command(call.command);
  // Denials are checked first and win, so one fitting deny rule refuses the call whatever the
  // allowed rules say. A deny rule is matched on context alone, not on window or webview labels.
  if (auto denied = resolved.denied.find(command); denied != resolved.denied.end()) {
    for (const Rule& rule : denied->second) {
      if (context_fits(rule, local, call.page_url)) {
        return {false, "command `" + command + "` is denied for " + describe_page(call.page_url)};
      }
    }
  }
  // An allow rule needs a fitting context and a match on the webview label or the window label.
  // With make_page_permissions, a core default command from a bundle page in window main passes,
  // while the same call from another window or from a remote page falls through to the refusal.
  if (auto allowed = resolved.allowed.find(command); allowed != resolved.allowed.end()) {
    for (const Rule& rule : allowed->second) {
      if (!context_fits(rule, local, call.page_url)) continue;
      if (any_matches(rule.webviews, call.webview_label) || any_matches(rule.windows, call.window_label)) {
        return {true, {}};
      }
    }
  }
  // Reached when no rule grants the call, which includes commands missing from both maps.
  std::string text = "command `" + command + "` is not allowed from " + describe_page(call.page_url);
  // For a bundle page only the window can be what is missing; say which one it was.
  if (local) text += " in window `" + std::string(call.window_label) + "`";
  return {false, std::move(text)};
}

}  // namespace fw
