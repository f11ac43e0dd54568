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

struct Permission {
  std::string identifier;
  std::string description;
  std::vector<std::string> allow;  // command names of its facility
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string facility;
  std::map<std::string, Permission> permissions;
  std::vector<std::string> default_set;  // permission identifiers
};

// A glob over labels: "*" matches any run of characters, "?" one character.
struct LabelPattern {
  std::string glob;
  bool matches(std::string_view label) const;
};

struct Rule {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::string remote_url_pattern;  // remote rules only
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

// A page is local when its address lies under the bundle origin (either form).
bool is_local_page(std::string_view page_url);

// The decision for one call (the per-process key has been checked before).
AccessDecision decide_access(const page_permissions& permissions, const CallSite& call);

}  // namespace fw
