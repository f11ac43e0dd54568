// UTF-8 checks and decoding shared by the store, the HTTP client and the asset server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fw {

// Length of the longest prefix of `bytes` that is well-formed UTF-8 (RFC 3629: no
// overlong forms, no encoded surrogates, nothing above U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view bytes);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the WHATWG decoder's rule).
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace fw
