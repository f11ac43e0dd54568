// The page permission set compiled into the application: bundle pages in window "main"
// get the framework's core default set; host commands need no rule from bundle pages;
// nothing else is granted to anyone.
#include "config/config.hpp"

namespace qv {

namespace {

constexpr const char* kGrantedWindow = "main";

fw::Rule main_window_rule() {
  fw::Rule rule;
  rule.context = fw::Rule::Context::Local;
  rule.windows.push_back(fw::LabelPattern{kGrantedWindow});
  return rule;
}

}  // namespace

fw::page_permissions make_page_permissions() {
  fw::page_permissions permissions;
  permissions.permission_manifests = fw::permission_catalogue();
  // core_default_commands gives the names in order, one rule each.
  for (std::string& command : fw::core_default_commands(permissions)) {
    permissions.resolved.allowed.emplace(std::move(command), std::vector<fw::Rule>{main_window_rule()});
  }
  permissions.resolved.host_commands_need_rules = false;
  return permissions;
}

}  // namespace qv
