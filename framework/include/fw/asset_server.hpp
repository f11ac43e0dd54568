// The serving routine for requests under the bundle origin: resolves the request URL to
// a key of the asset table, falls back to the desktop page, types the answer and gives
// HTML answers their content security policy. Pure: it reads only the assets and the
// policy and builds every answer in fresh buffers, so any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fw/assets.hpp"

namespace fw {

// The request path of a URL: query and fragment cut, either form of the bundle origin
// removed (any other URL gives the empty path), one trailing "/" removed,
// percent-decoded and read as UTF-8 (U+FFFD for bad sequences); an empty path becomes
// "index.html", else one leading "/" is removed.
std::string asset_request_path(std::string_view url);

// The table key of a request path: segments split at "/" and "\", empty and "."
// segments dropped, each remaining one behind a "/" (so the empty path gives "").
std::string asset_key(std::string_view path);

// The Content-Type of an answer for the request path and the body served.
std::string_view asset_content_type(std::string_view path, std::span<const std::uint8_t> body);

// The Content-Security-Policy of a page answer: `policy` with, when `modify` is on, the
// page's script and style hashes added to script-src and style-src.
std::string page_policy(const CspPolicy& policy, bool modify, std::span<const CspHash> hashes);

// The whole answer to one request. `allow_origin` goes into Access-Control-Allow-Origin.
AssetResponse serve_asset(const Assets& assets, const CspPolicy& policy, bool modify_csp, std::string_view url,
                          std::string_view allow_origin);

}  // namespace fw
