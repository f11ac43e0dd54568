// Page permissions: the catalogue of what each facility offers pages, the resolved
// rules compiled into the application, and the decision for one bridge call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/types.hpp"

namespace fw {

// Framework commands are named "fw:<facility>|<command>"; every other name is a host command.
inline constexpr std::string_view kCommandPrefix = "fw:";
// The bridge's own fetch of channel data: passes from every page without a rule.
inline constexpr std::string_view kChannelFetchCommand = "fw:__channel|fetch";
// The umbrella facility whose default set is the union of the core facilities' defaults.
inline constexpr std::string_view kCoreFacility = "core";

// "fw:<facility>|<command>".
std::string framework_command(std::string_view facility, std::string_view command);

// One permission of a facility: "allow-<command>" allows one command, "deny-<command>"
// denies it. Commands are the facility's own names ("inner_size"), without the prefix.
struct Permission {
  std::string identifier;
  std::string description;
  std::vector<std::string> allow;  // command names of its facility
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string facility;
  std::map<std::string, Permission> permissions;
  // Permission identifiers of this facility; for the umbrella "core", qualified
  // identifiers "<facility>:<permission>" of the core facilities' defaults.
  std::vector<std::string> default_set;
};

// A glob over labels: "*" matches any run of characters, "?" one (UTF-8) character;
// every other character stands for itself, so "main" matches "main" only.
struct LabelPattern {
  std::string glob;
  bool matches(std::string_view label) const;
};

struct Rule {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  // Remote rules only: a glob over the page's whole address.
  LabelPattern remote_url_pattern;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::size_t> scope;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<Rule>> allowed;  // full command name → rules
  std::map<std::string, std::vector<Rule>> denied;
  std::map<std::string, std::vector<std::string>> command_scopes;
  std::vector<std::string> global_scopes;
  // On: host commands need a rule too. Off: local pages call them freely.
  bool host_commands_need_rules = false;
};

struct page_permissions {
  std::map<std::string, PermissionManifest> permission_manifests;
  ResolvedPermissions resolved;
};

// What the bridge knows of one call when it asks for a decision.
struct CallSite {
  std::string_view command;
  std::string_view page_url;  // address of the calling page
  std::string_view window_label;
  std::string_view webview_label;
};

struct AccessDecision {
  bool allowed = false;
  std::string refusal;  // the text the page's promise rejects with; names the command
};

}  // namespace fw

namespace fw {

// The framework's catalogue for this build: one manifest per facility, keyed by facility
// name. It names only commands a backend can serve with what it already drives; only the
// granted ones (see core_default_commands) have to be answered to pages.
std::map<std::string, PermissionManifest> permission_catalogue();

// Full names of the commands that the umbrella's default set allows, in name order:
// what the backend has to answer for a page in a granted window.
std::vector<std::string> core_default_commands(const page_permissions& permissions);

// A page is local when its address has the scheme and host of the bundle origin, in
// either form ("qvapp://localhost", "http://qvapp.localhost"), any port.
bool is_local_page(std::string_view page_url);

// The decision for one call (the per-process key has been checked before).
AccessDecision decide_access(const page_permissions& permissions, const CallSite& call);

}  // namespace fw
