// The compiled host configuration: built once on the configuration thread.
#pragma once

#include <nlohmann/json.hpp>

#include "config/bundle.hpp"
#include "fw/config.hpp"

namespace qv {

fw::CspPolicy csp_policy();
nlohmann::json updater_settings();
fw::host_config make_host_config();
fw::package_info make_package_info();
fw::page_permissions make_page_permissions();

// Copies the bundle descriptor behind the asset interface, loads the default window
// icon and adds the page permission set.
fw::app_context build_app_context(const asset_bundle& bundle);
fw::app_context context_thread_body(const asset_bundle& bundle);

}  // namespace qv
