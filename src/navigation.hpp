// Which addresses window "main" may show; every other web or mail address goes to the
// system's default program and the window stays where it is.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "config/constants.hpp"
#include "fw/app.hpp"
#include "fw/origin.hpp"
#include "fw/url.hpp"
#include "fw/window.hpp"

namespace qv {

namespace detail {

// The www host of SITE_URL: between "://" and the first ':' or '/'.
constexpr std::string_view site_host() {
  const std::string_view rest = SITE_URL.substr(SITE_URL.find("://") + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

constexpr bool is_plain_lower_host(std::string_view host) {
  if (host.empty() || host.find('.') == std::string_view::npos) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace detail

// The site's www host and the same name without its first label.
inline constexpr std::string_view SITE_HOST = detail::site_host();
inline constexpr std::string_view SITE_BARE_HOST = SITE_HOST.substr(SITE_HOST.find('.') + 1);
// The table compares against the parsed (lower-case) form, so the build's address must
// already be in that form.
static_assert(SITE_URL.starts_with("https://"), "SITE_URL must be an https address");
static_assert(detail::is_plain_lower_host(SITE_HOST), "the host of SITE_URL must be a lower-case name");
static_assert(detail::is_plain_lower_host(SITE_BARE_HOST), "the host of SITE_URL needs a first label");

struct InAppHost {
  std::string_view scheme;
  // The host compared whole, or for a whole-address row the whole serialised address.
  std::string_view value;
  bool whole_address = false;
};

// Tried in this order. Rows with a host accept any port, path, query, fragment and user
// information.
inline constexpr std::array<InAppHost, 9> IN_APP_HOSTS = {{
    {"http", fw::kBundleHttpHost},
    {fw::kBundleScheme, "localhost"},
    {"https", SITE_BARE_HOST},
    {"https", "nid.naver.com"},
    {"https", SITE_HOST},
    {"https", "kauth.kakao.com"},
    {"https", "accounts.kakao.com"},
    {"https", "accounts.google.com"},
    {"about", "about:blank", true},
}};

bool is_in_app_url(const fw::Url& address);

// The rows of IN_APP_HOSTS that name a host: the pages the window's top frame may load
// without asking handle_navigation.
std::vector<fw::PageHost> in_app_page_hosts();

// The navigation filter of window "main": true lets it proceed; a refused address goes
// to open_in_browser.
bool handle_navigation(const fw::AppHandle& app, const fw::Url& target);

// The new-window handler: never a window, the address goes to open_in_browser.
fw::NewWindowResponse handle_new_window(const fw::AppHandle& app, const fw::Url& target,
                                        fw::NewWindowRequest& request);

// Hands http, https and mailto addresses to the system's default program; others are
// dropped without a word. A failure is logged.
void open_in_browser(const fw::AppHandle& app, const fw::Url& address);

}  // namespace qv
