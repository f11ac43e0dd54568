// The embedded front end as constant data: the compressed asset table with its
// build-time index, the script hashes of the content security policy and the per-page
// hash lists. Generated from dist/ by the bundle build step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "fw/assets.hpp"

namespace qv {

struct AssetEntry {
  std::string_view key;  // "/" + path relative to dist/
  std::span<const std::uint8_t> compressed;  // one brotli stream
};

struct PageHashes {
  std::string_view key;
  std::span<const fw::CspHash> hashes;
};

struct asset_bundle {
  std::span<const AssetEntry> entries;
  std::span<const fw::CspHash> script_hashes;  // ascending byte order
  std::span<const PageHashes> pages;

  const AssetEntry* find(std::string_view key) const;
  const PageHashes* find_page(std::string_view key) const;
};

// The bundle compiled from dist/.
const asset_bundle& embedded_bundle();

// A copy of the bundle descriptor on the heap, behind the asset interface.
std::shared_ptr<const fw::Assets> make_bundle_assets(const asset_bundle& bundle);

}  // namespace qv
