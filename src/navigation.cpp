/*
 * Decides for each address whether window "main" may show it, by matching scheme and host against
 * IN_APP_HOSTS row by row. The window's navigation and new-window handlers both send any address
 * they refuse to open_in_browser, which passes only web and mail addresses to the system and logs
 * a failed hand-off.
 */
#include "src/navigation.hpp"

#include <string>

#include "src/log.hpp"

namespace qv {

// The scheme must match first. A host row compares the parsed host exactly, so a subdomain that is
// not listed never matches, and an address without a host can only match a whole-address row.
bool is_in_app_url(const fw::Url& address) {
  const std::string& scheme = address.scheme();
  const auto& host = address.host();
  for (const InAppHost& row : IN_APP_HOSTS) {
    if (row.scheme != scheme) continue;
    if (row.whole_address) {
      if (address.str() == row.value) return true;
    } else if (host && *host == row.value) {
      return true;
    }
  }
  return false;
}

// Whole-address rows such as about:blank are skipped, since a PageHost holds only a scheme and a
// host.
std::vector<fw::PageHost> in_app_page_hosts() {
  std::vector<fw::PageHost> hosts;
  for (const InAppHost& row : IN_APP_HOSTS)
    if (!row.whole_address) hosts.push_back({std::string(row.scheme), std::string(row.value)});
  return hosts;
}

bool handle_navigation(const fw::AppHandle& app, const fw::Url& target) {
  if (is_in_app_url(target)) return true;
  open_in_browser(app, target);
  return false;
}

fw::NewWindowResponse handle_new_window(const fw::AppHandle& app, const fw::Url& target,
                                        fw::NewWindowRequest& /*request*/) {
  // Not even the app's own pages get a second window: one window "main" is all there is.
  open_in_browser(app, target);
  return fw::NewWindowResponse::Deny;
}

void open_in_browser(const fw::AppHandle& app, const fw::Url& address) {
  const std::string& scheme = address.scheme();
  // For example, a file: or javascript: address returns here, and nothing is logged.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  if (auto opened = app.open_url(address.str()); !opened)
    log::desktop().warn("브라우저로 열지 못함 {}: {}", address.str(), opened.error());
}

}  // namespace qv
