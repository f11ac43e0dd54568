// The compiled host configuration and the context the start-up hands to the framework.
#include <stdexcept>
#include <string>

#include "config/config.hpp"
#include "config/constants.hpp"
#include "config/icon.hpp"

#ifndef QUORVEL_UPDATER_PUBKEY
#error "QUORVEL_UPDATER_PUBKEY must name the updater's minisign public key (base64)"
#endif

namespace qv {

namespace {

constexpr std::string_view kAuthors = "다온비";
constexpr std::string_view kDescription = "다온비 Windows·macOS 데스크톱 앱";
constexpr std::string_view kPackageName = "quorvel-desktop";
constexpr std::string_view kFrontendDist = "../dist";

fw::SecurityConfig make_security() {
  fw::SecurityConfig security;
  security.csp = csp_policy();
  security.dev_csp = std::nullopt;
  security.freeze_prototype = false;
  // Serving adds the bundle's script hashes to script-src of HTML answers.
  security.modify_csp = true;
  security.asset_protocol = false;
  // Pages talk to the host directly, without an isolation frame.
  security.isolation = false;
  // The page permission set is compiled separately (make_page_permissions).
  security.capabilities = {};
  security.extra_headers = {};
  return security;
}

}  // namespace

fw::CspPolicy csp_policy() {
  fw::CspPolicy policy;
  policy.emplace("base-uri", "'self'");
  policy.emplace("connect-src", "'self' ipc: " + std::string(BRIDGE_ORIGIN));
  policy.emplace("default-src", "'self'");
  policy.emplace("font-src", "'self'");
  policy.emplace("form-action", "'self'");
  policy.emplace("frame-src", "'none'");
  policy.emplace("img-src", "'self' data:");
  policy.emplace("object-src", "'none'");
  policy.emplace("script-src", "'self'");
  // The markup carries event-handler attributes; there is no inline script element.
  policy.emplace("script-src-attr", "'unsafe-inline'");
  policy.emplace("style-src", "'self' 'unsafe-inline'");
  return policy;
}

nlohmann::json updater_settings() {
  nlohmann::json settings = nlohmann::json::object();
  // One endpoint only: the check never falls back to another address.
  settings["endpoints"] = nlohmann::json::array({std::string(SITE_URL) + "desktop/latest.json"});
  settings["pubkey"] = std::string(QUORVEL_UPDATER_PUBKEY);
  settings["windows"] = nlohmann::json{{"installMode", "passive"}};
  return settings;
}

fw::host_config make_host_config() {
  fw::host_config config;
  config.product_name = std::string(PRODUCT_NAME);
  config.main_binary_name = std::string(MAIN_BINARY_NAME);
  config.version = std::string(VERSION);
  config.identifier = std::string(IDENTIFIER);
  config.windows = {};  // the host creates window "main" in code
  config.security = make_security();
  config.tray = false;  // the host builds its tray in code
  // No framework API object in pages, no private or wide-gamut platform features.
  config.platform = fw::PlatformSwitches{};
  config.build.frontend_dist = std::string(kFrontendDist);
  config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
  config.plugins.emplace("updater", updater_settings());
  return config;
}

fw::package_info make_package_info() {
  auto version = fw::SemVer::parse(VERSION);
  // A fixed text: failing here is a build mistake, not a run-time condition.
  if (!version) throw std::logic_error("the compiled-in version cannot be read: " + version.error());
  fw::package_info package;
  package.name = std::string(PRODUCT_NAME);
  package.version = std::move(*version);
  package.authors = std::string(kAuthors);
  package.description = std::string(kDescription);
  package.package_name = std::string(kPackageName);
  return package;
}

fw::app_context build_app_context(const asset_bundle& bundle) {
  fw::host_config config = make_host_config();
  // Only the small descriptor is copied; the tables stay constant data.
  std::shared_ptr<const fw::Assets> assets = make_bundle_assets(bundle);
  std::optional<fw::Image> icon = load_default_window_icon(default_icon_png());
  fw::package_info package = make_package_info();
  fw::page_permissions permissions = make_page_permissions();
  return fw::app_context{
      .config = std::move(config),
      .package = std::move(package),
      .default_window_icon = std::move(icon),
      .permissions = std::move(permissions),
      .assets = std::move(assets),
  };
}

fw::app_context context_thread_body(const asset_bundle& bundle) { return build_app_context(bundle); }

}  // namespace qv
