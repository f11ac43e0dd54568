// The compiled-in configuration schema that the framework reads through the application:
// `host_config`, `package_info` and the `app_context` that the start-up hands over.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/acl.hpp"
#include "fw/assets.hpp"
#include "fw/semver.hpp"
#include "fw/types.hpp"

namespace fw {

struct SecurityConfig {
  CspPolicy csp;
  std::optional<CspPolicy> dev_csp;
  bool freeze_prototype = false;
  // Serving adds the bundle's script hashes to the policy of HTML answers.
  bool modify_csp = true;
  bool asset_protocol = false;
  bool isolation = false;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> extra_headers;
};

struct PlatformSwitches {
  bool global_api_object = false;
  bool macos_private_api = false;
  bool wide_gamut = false;
};

struct BuildConfig {
  std::string frontend_dist;
};

struct PackagingConfig {
  std::vector<std::string> icons;
};

struct host_config {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  // Windows and tray are made in code by the host, never declared here.
  std::vector<std::string> windows;
  SecurityConfig security;
  bool tray = false;
  PlatformSwitches platform;
  BuildConfig build;
  PackagingConfig packaging;
  // Plug-in name → its settings (`updater` → `updater_settings`).
  std::map<std::string, nlohmann::json> plugins;
};

struct package_info {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct app_context {
  host_config config;
  package_info package;
  std::optional<Image> default_window_icon;
  page_permissions permissions;
  std::shared_ptr<const Assets> assets;
};

}  // namespace fw
