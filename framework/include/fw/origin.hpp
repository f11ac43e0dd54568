// The fixed local origins of the framework: where the bundle is served and where the
// page script sends bridge calls.
#pragma once

#include <string_view>

namespace fw {

inline constexpr std::string_view kBundleScheme = "qvapp";
// The form the Linux backend serves and opens.
inline constexpr std::string_view kBundleOrigin = "qvapp://localhost";
// The http form of the same origin (what a Windows backend serves).
inline constexpr std::string_view kBundleHttpOrigin = "http://qvapp.localhost";
inline constexpr std::string_view kBundleHttpHost = "qvapp.localhost";
inline constexpr std::string_view kBridgeOrigin = "ipc://localhost";

}  // namespace fw
