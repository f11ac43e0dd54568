// The asset interface through which the framework reaches an embedded front end, and
// the serving routine that answers the web view's requests under the bundle origin.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw {

// A content-security-policy source for a script or a style ("'sha256-…'").
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;
};

class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup() = 0;
  // The decompressed bytes of the entry, or nothing (missing key, broken stream).
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Every (key, compressed bytes) pair of the table.
  virtual void iterate(const std::function<void(std::string_view key, std::span<const std::uint8_t> compressed)>& visit) const = 0;
  // The script hashes in list order, then the page's own entries.
  virtual std::vector<CspHash> policy_hashes(std::string_view page_key) const = 0;
};

// Directive name → space-separated sources.
using CspPolicy = std::map<std::string, std::string>;

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return &value;
    return nullptr;
  }
};

}  // namespace fw
