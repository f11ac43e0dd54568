// Who may call what: the compiled page permission set and the framework's decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fw/acl.hpp"

namespace {

// Builds the page permission set once, in a function-local static, so every test here reads the
// same compiled set; C++ makes the first call's initialisation thread-safe.
const fw::page_permissions& compiled() {
  static const fw::page_permissions permissions = qv::make_page_permissions();
  return permissions;
}

// Wraps fw::decide_access with window and web view both defaulting to "main", so a call with only
// a command and a page asks as that page in the main window's main web view.
fw::AccessDecision decide(std::string_view command, std::string_view page, std::string_view window = "main",
                          std::string_view webview = "main") {
  return fw::decide_access(compiled(), fw::CallSite{command, page, window, webview});
}

// Host commands, which the outcome table expects for any bundle page whatever its window label,
// including "other" and the empty label, and for no remote page.
const std::vector<std::string> kHostCommands = {"get_snapshot", "load_local", "save_local", "site_online"};

// A sample of what the core default set must give a bundle page in window "main".
const std::vector<std::string> kGrantedSample = {
    "fw:window|title",         "fw:window|inner_size",      "fw:window|outer_position",
    "fw:window|scale_factor",  "fw:window|is_maximized",    "fw:window|available_monitors",
    "fw:window|cursor_position", "fw:window|toggle_maximize", "fw:app|version",
    "fw:app|framework_version", "fw:path|resolve_directory", "fw:path|join",
};

// Every command of the facilities that no page may use, plus state-changing window
// commands and a name the catalogue does not know.
std::vector<std::string> never_granted() {
  // Starts with window commands that change state, a web-view navigation and a name no catalogue
  // holds; the loop below adds the closed facilities' commands.
  std::vector<std::string> names = {"fw:window|set_title", "fw:window|close", "fw:window|hide",
                                    "fw:window|show", "fw:window|set_size", "fw:webview|navigate",
                                    "fw:window|no_such_command"};
  // For each facility in the closed set, every command its permissions allow is added under its
  // framework name; CatalogueIsConsistent requires an allow- permission for every command, so this
  // reaches each command of those facilities.
  for (const auto& [facility, manifest] : fw::permission_catalogue()) {
    static const std::set<std::string> closed = {"dialog", "global-shortcut", "log", "notification", "opener", "updater"};
    if (!closed.contains(facility)) continue;
    for (const auto& [id, permission] : manifest.permissions) {
      for (const std::string& command : permission.allow) names.push_back(fw::framework_command(facility, command));
    }
  }
  return names;
}

// The three outcomes a caller can have: BundleMain gets host commands and the core defaults,
// BundleOtherWindow only host commands, Remote neither.
enum class Page { BundleMain, BundleOtherWindow, Remote };

struct Caller {
  std::string url;
  std::string window;
  Page kind;
};

// Each caller row is checked against four groups of commands, so one wrong classification of a URL
// or window label shows up as a run of failures under one trace.
TEST(PageAccess, OutcomeTable) {
  const std::vector<Caller> callers = {
      {"qvapp://localhost/index.html", "main", Page::BundleMain},
      {"qvapp://localhost", "main", Page::BundleMain},
      // The http form of the bundle origin is not served on Linux: whoever answers it is remote.
      {"http://qvapp.localhost/x", "main", Page::Remote},
      {"http://qvapp.localhost:8080/c/salary?a=1#top", "main", Page::Remote},
      {"qvapp://localhost/index.html", "other", Page::BundleOtherWindow},
      {"http://qvapp.localhost/x", "Main", Page::Remote},
      {"qvapp://localhost/index.html", "", Page::BundleOtherWindow},
      {"https://www.quorvel.com/", "main", Page::Remote},
      {"http://www.quorvel.com/", "main", Page::Remote},
      {"https://quorvel.com/", "main", Page::Remote},
      {"about:blank", "main", Page::Remote},
      {"https://nid.naver.com/oauth2.0/authorize?state=x", "main", Page::Remote},
      {"https://accounts.google.com/signin", "other", Page::Remote},
      {"qvapp://other/", "main", Page::Remote},
      {"https://qvapp.localhost/", "main", Page::Remote},
      {"http://qvapp.localhost.quorvel.com/", "main", Page::Remote},
      {"null", "main", Page::Remote},
      {"", "main", Page::Remote},
  };
  // Computed once outside the loop, since it walks the whole catalogue.
  const std::vector<std::string> refused_everywhere = never_granted();

  for (const Caller& caller : callers) {
    SCOPED_TRACE(caller.url + " in window '" + caller.window + "'");
    for (const std::string& command : kHostCommands) {
      EXPECT_EQ(decide(command, caller.url, caller.window).allowed, caller.kind != Page::Remote) << command;
    }
    for (const std::string& command : kGrantedSample) {
      // The core defaults need both a bundle page and the exact label "main": the row with window
      // "Main" is remote by its URL, and "other" or "" refuse even the bundle page.
      EXPECT_EQ(decide(command, caller.url, caller.window).allowed, caller.kind == Page::BundleMain) << command;
    }
    for (const std::string& command : refused_everywhere) {
      EXPECT_FALSE(decide(command, caller.url, caller.window).allowed) << command;
    }
    // The bridge's own data fetch is never refused.
    EXPECT_TRUE(decide(fw::kChannelFetchCommand, caller.url, caller.window).allowed);
  }
}

// Checks each command of the core default set from three callers: the bundle page in the default
// window "main" passes, the same page in "popup" fails, and the website fails.
TEST(PageAccess, EveryGrantedCommandPassesOnlyForBundlePagesInMain) {
  for (const std::string& command : fw::core_default_commands(compiled())) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(decide(command, "qvapp://localhost/index.html").allowed);
    EXPECT_FALSE(decide(command, "qvapp://localhost/index.html", "popup").allowed);
    EXPECT_FALSE(decide(command, "https://www.quorvel.com/").allowed);
  }
}

TEST(PageAccess, RefusalNamesCommandAndOriginButNoAddressDetails) {
  struct Case {
    std::string command, page, window, names_page;
  };
  const std::vector<Case> cases = {
      {"save_local", "https://www.quorvel.com/", "main", "https://www.quorvel.com/"},
      {"site_online", "https://nid.naver.com/login?code=SECRET#token=SECRET", "main", "https://nid.naver.com/"},
      {"fw:window|set_title", "qvapp://localhost/c/salary?q=SECRET", "main", "qvapp://localhost/"},
      {"fw:window|title", "qvapp://localhost/SECRET", "other", "qvapp://localhost/"},
      {"load_local", "about:blank", "main", "about:blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.page);
    const fw::AccessDecision decision = decide(c.command, c.page, c.window);
    ASSERT_FALSE(decision.allowed);
    EXPECT_NE(decision.refusal.find("`" + c.command + "`"), std::string::npos) << decision.refusal;
    EXPECT_NE(decision.refusal.find(c.names_page), std::string::npos) << decision.refusal;
    EXPECT_EQ(decision.refusal.find("SECRET"), std::string::npos) << decision.refusal;
  }
  // An allowed call carries an empty refusal text.
  EXPECT_TRUE(decide("save_local", "qvapp://localhost/").refusal.empty());
}

// The compiled set must hold exactly the core default commands, each with one local rule for
// window glob "main", no web-view patterns and no scope, and nothing else of any kind.
TEST(PagePermissions, ResolvedRulesGrantCoreDefaultsToWindowMainOnly) {
  const fw::ResolvedPermissions& resolved = compiled().resolved;
  const std::vector<std::string> granted = fw::core_default_commands(compiled());

  std::vector<std::string> keys;
  for (const auto& [name, rules] : resolved.allowed) keys.push_back(name);
  // Vector equality, so the container's iteration order must match core_default_commands' order
  // too.
  EXPECT_EQ(keys, granted);
  ASSERT_FALSE(granted.empty());

  static const std::set<std::string> core = {"app", "event", "image", "menu", "path",
                                             "resources", "tray", "webview", "window"};
  for (const auto& [name, rules] : resolved.allowed) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with(fw::kCommandPrefix));
    // Takes the text between the prefix and the first '|', e.g. "window" from "fw:window|title",
    // which must be one of the core facilities.
    const std::string facility = name.substr(fw::kCommandPrefix.size(), name.find('|') - fw::kCommandPrefix.size());
    EXPECT_TRUE(core.contains(facility));
    ASSERT_EQ(rules.size(), 1u);
    const fw::Rule& rule = rules.front();
    EXPECT_EQ(rule.context, fw::Rule::Context::Local);
    ASSERT_EQ(rule.windows.size(), 1u);
    EXPECT_EQ(rule.windows.front().glob, "main");
    EXPECT_TRUE(rule.webviews.empty());
    EXPECT_FALSE(rule.scope.has_value());
  }
  EXPECT_TRUE(resolved.denied.empty());
  EXPECT_TRUE(resolved.command_scopes.empty());
  EXPECT_TRUE(resolved.global_scopes.empty());
  // With this flag off, host commands need no entry in allowed, which is why the keys above hold
  // only framework commands.
  EXPECT_FALSE(resolved.host_commands_need_rules);

  const std::set<std::string> granted_set(granted.begin(), granted.end());
  const std::vector<std::string> required = {
      "fw:window|title", "fw:window|inner_size", "fw:window|outer_size", "fw:window|inner_position",
      "fw:window|outer_position", "fw:window|scale_factor", "fw:window|is_minimized", "fw:window|is_maximized",
      "fw:window|is_focused", "fw:window|is_visible", "fw:window|current_monitor", "fw:window|primary_monitor",
      "fw:window|available_monitors", "fw:window|cursor_position", "fw:window|toggle_maximize", "fw:app|name",
      "fw:app|version", "fw:app|identifier", "fw:app|framework_version", "fw:path|resolve_directory",
      "fw:path|join", "fw:path|dirname", "fw:path|extname", "fw:path|basename", "fw:path|is_absolute",
      "fw:path|normalize"};
  // Every listed read-only query must be granted, and none of never_granted may be.
  for (const std::string& name : required) EXPECT_TRUE(granted_set.contains(name)) << name;
  for (const std::string& name : never_granted()) EXPECT_FALSE(granted_set.contains(name)) << name;
}

// Checks the catalogue's shape: facility keys in sorted order, each matching its manifest, and the
// core manifest's default set equal to the union of the others.
TEST(PagePermissions, CatalogueIsConsistent) {
  const auto& manifests = compiled().permission_manifests;
  std::vector<std::string> names;
  for (const auto& [name, manifest] : manifests) {
    names.push_back(name);
    EXPECT_EQ(manifest.facility, name);
  }
  const std::vector<std::string> expected = {"app",   "core",         "dialog", "event",     "global-shortcut", "image",
                                             "log",   "menu",         "notification", "opener", "path",   "resources",
                                             "tray",  "updater",      "webview", "window"};
  EXPECT_EQ(names, expected);

  std::set<std::string> union_of_core_defaults;
  for (const auto& [name, manifest] : manifests) {
    SCOPED_TRACE(name);
    // The core manifest has no permissions of its own; its default set is checked against the
    // union after the loop.
    if (name == fw::kCoreFacility) continue;
    EXPECT_FALSE(manifest.permissions.empty());
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, id);
      // Each permission names exactly one command, in allow or in deny.
      EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << id;
      const std::string& command = permission.allow.empty() ? permission.deny.front() : permission.allow.front();
      std::string spelled = command;
      std::replace(spelled.begin(), spelled.end(), '_', '-');
      // The identifier is derived from the command with underscores turned into hyphens: allowing
      // "inner_size" gives "allow-inner-size", denying it "deny-inner-size".
      EXPECT_EQ(id, (permission.allow.empty() ? "deny-" : "allow-") + spelled);
      // Every command can be allowed and denied.
      EXPECT_TRUE(manifest.permissions.contains("allow-" + spelled));
      EXPECT_TRUE(manifest.permissions.contains("deny-" + spelled));
    }
    for (const std::string& id : manifest.default_set) {
      EXPECT_TRUE(manifest.permissions.contains(id)) << id;
      EXPECT_TRUE(id.starts_with("allow-")) << id;
      // Stored as "facility:id" so equal ids from different facilities stay apart in the union.
      union_of_core_defaults.insert(name + ":" + id);
    }
  }
  const auto& core = manifests.at(std::string(fw::kCoreFacility));
  EXPECT_EQ(std::set<std::string>(core.default_set.begin(), core.default_set.end()), union_of_core_defaults);
  // The core set must also be kept in sorted order.
  EXPECT_TRUE(std::is_sorted(core.default_set.begin(), core.default_set.end()));
}

TEST(LabelPattern, Globs) {
  struct Case {
    std::string glob, label;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"main", "main", true},        {"main", "Main", false},     {"main", "main2", false},
      {"main", "mai", false},        {"main", "", false},         {"main", " main", false},
      {"main", "main ", false},      {"*", "", true},             {"*", "any label", true},
      {"m?in", "main", true},        {"m?in", "min", false},      {"?", "한", true},
      {"??", "한", false},           {"창-?", "창-1", true},      {"*-win", "settings-win", true},
      {"*-win", "settings-window", false}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"*a*a*a*b", std::string(64, 'a'), false}, {"**", "x", true}, {"", "", true}, {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fw::LabelPattern{c.glob}.matches(c.label), c.matches) << "'" << c.glob << "' vs '" << c.label << "'";
  }
}

// Only the qvapp scheme with host "localhost" is local, with any port or path; the http form, case
// changes, other hosts, a missing "//", a look-alike suffix and a user-info form are not.
TEST(LocalPage, OnlyTheServedBundleFormAnyPort) {
  struct Case {
    std::string url;
    bool local;
  };
  const std::vector<Case> cases = {
      {"qvapp://localhost/index.html", true},
      {"qvapp://localhost", true},
      {"qvapp://localhost:1234/a", true},
      {"http://qvapp.localhost/x", false},
      {"http://qvapp.localhost:8080/", false},
      {"HTTP://QVAPP.LOCALHOST/", false},
      {"qvapp://other/", false},
      {"qvapp:localhost", false},
      {"https://qvapp.localhost/", false},
      {"http://localhost/", false},
      {"http://app.qvapp.localhost/", false},
      {"http://qvapp.localhost.evil.example/", false},
      {"http://qvapp.localhost@evil.example/", false},
      {"https://www.quorvel.com/", false},
      {"about:blank", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::is_local_page(c.url), c.local) << c.url;
}

// The decision machinery beyond the compiled set: denials, remote rules, web-view
// patterns and the host-command switch.
TEST(DecideAccess, RulesOfEveryKind) {
  // A hand-built set, not the compiled one, so the deciding rules can be exercised one kind at a
  // time.
  fw::page_permissions permissions;
  fw::Rule local_main;
  local_main.windows.push_back({"main"});
  fw::Rule remote_site;
  remote_site.context = fw::Rule::Context::Remote;
  remote_site.remote_url_pattern = {"https://www.quorvel.com/*"};
  remote_site.windows.push_back({"*"});
  fw::Rule webview_only;
  // Matches on the web-view label alone: close passes for web view "inspector" in window "other",
  // but not for a window labelled "inspector" whose web view is "main".
  webview_only.webviews.push_back({"inspector"});
  fw::Rule any_local;
  any_local.windows.push_back({"*"});

  auto& resolved = permissions.resolved;
  resolved.allowed["fw:window|title"] = {local_main, remote_site};
  resolved.allowed["fw:window|close"] = {webview_only};
  resolved.allowed["fw:window|hide"] = {any_local};
  // The same rule both allows and denies hide; the denial wins, and its refusal says "denied".
  resolved.denied["fw:window|hide"] = {any_local};
  resolved.allowed["save_local"] = {local_main};
  // With this on, host commands need a rule too: save_local passes only in "main", and load_local,
  // with no rule at all, is refused.
  resolved.host_commands_need_rules = true;

  struct Case {
    std::string command, page, window, webview;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"fw:window|title", "qvapp://localhost/", "main", "main", true},
      {"fw:window|title", "qvapp://localhost/", "other", "other", false},
      {"fw:window|title", "https://www.quorvel.com/c/bmi", "other", "other", true},
      {"fw:window|title", "https://quorvel.com/", "main", "main", false},
      {"fw:window|close", "qvapp://localhost/", "other", "inspector", true},
      {"fw:window|close", "qvapp://localhost/", "inspector", "main", false},
      {"fw:window|hide", "qvapp://localhost/", "main", "main", false},
      {"save_local", "qvapp://localhost/", "main", "main", true},
      {"save_local", "qvapp://localhost/", "other", "other", false},
      {"load_local", "qvapp://localhost/", "main", "main", false},
      {std::string(fw::kChannelFetchCommand), "https://example.org/", "x", "x", true},
  };
  for (const Case& c : cases) {
    const auto decision = fw::decide_access(permissions, fw::CallSite{c.command, c.page, c.window, c.webview});
    EXPECT_EQ(decision.allowed, c.allowed) << c.command << " from " << c.page << " in " << c.window << "/" << c.webview;
    // A refusal text is present exactly when the call is refused.
    EXPECT_EQ(decision.refusal.empty(), c.allowed) << c.command;
  }
  const auto denied = fw::decide_access(permissions, fw::CallSite{"fw:window|hide", "qvapp://localhost/", "main", "main"});
  EXPECT_NE(denied.refusal.find("denied"), std::string::npos) << denied.refusal;
}

}  // namespace
