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

// A perfect-hash index over one table (see config/bundle_index.hpp): bucket → seed,
// slot → position in the table.
struct KeyIndex {
  std::span<const std::uint32_t> seeds;
  std::span<const std::uint32_t> slots;
};

struct asset_bundle {
  std::span<const AssetEntry> entries;  // ascending key order
  std::span<const fw::CspHash> script_hashes;  // ascending byte order
  std::span<const PageHashes> pages;  // one per .html key, ascending key order
  // Built by the build step. A descriptor made by hand may leave an index empty; its
  // table is then searched entry by entry.
  KeyIndex entry_index;
  KeyIndex page_index;

  const AssetEntry* find(std::string_view key) const;
  const PageHashes* find_page(std::string_view key) const;
};

// The bundle compiled from dist/.
const asset_bundle& embedded_bundle();

// A copy of the bundle descriptor on the heap, behind the asset interface.
std::shared_ptr<const fw::Assets> make_bundle_assets(const asset_bundle& bundle);

}  // namespace qv
