// Fixed identity and addresses of the host, compiled in.
#pragma once

#include <string_view>

#include "fw/origin.hpp"

#ifndef QUORVEL_SITE_URL
#define QUORVEL_SITE_URL "https://www.quorvel.com/"
#endif

namespace qv {

inline constexpr std::string_view PRODUCT_NAME = "다온비";
inline constexpr std::string_view MAIN_BINARY_NAME = "quorvel";
inline constexpr std::string_view VERSION = "0.1.5";
inline constexpr std::string_view IDENTIFIER = "com.quorvel.desktop";

// The site's root, an absolute https address with a trailing slash.
inline constexpr std::string_view SITE_URL = QUORVEL_SITE_URL;
// SITE_URL without its trailing slash: requests append their path to it.
inline constexpr std::string_view SITE_ORIGIN = SITE_URL.substr(0, SITE_URL.size() - 1);

inline constexpr std::string_view BUNDLE_ORIGIN = fw::kBundleOrigin;
inline constexpr std::string_view BRIDGE_ORIGIN = fw::kBridgeOrigin;

// Shared by the tray menu, the tray hint and the shortcut's warning line.
inline constexpr std::string_view SHORTCUT_TEXT = "Ctrl+Shift+Space";

}  // namespace qv
