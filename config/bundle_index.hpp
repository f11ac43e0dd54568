// The exact-match index of the bundle tables: a minimal perfect hash (hash and
// displace). The build step builds and checks it; the lookup only hashes and compares,
// so nothing is prepared at start-up. Standard library only: the build step includes
// this header without the framework.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bundle_index {

// Seeded FNV-1a with a 64-bit finaliser; FNV's low bits alone spread poorly under modulo.
constexpr std::uint64_t key_hash(std::string_view key, std::uint32_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (std::uint64_t{seed} * 0x9e3779b97f4a7c15ull);
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

// The slot a key hashes to in a table of `count` keys; the caller compares the key it
// finds there. Requires a non-empty seed table and count > 0.
constexpr std::size_t slot_of(std::span<const std::uint32_t> seeds, std::size_t count, std::string_view key) {
  const std::uint32_t seed = seeds[key_hash(key, 0) % seeds.size()];
  return static_cast<std::size_t>(key_hash(key, seed) % count);
}

// Bucket → displacement seed, and slot → position of the key in the (sorted) table.
struct Tables {
  std::vector<std::uint32_t> seeds;
  std::vector<std::uint32_t> slots;
};

inline constexpr std::uint32_t kFreeSlot = std::numeric_limits<std::uint32_t>::max();

// Builds the index of `keys` (positions are the keys' indexes). Fails on a duplicate key
// or when some bucket finds no seed below `max_seed`.
inline std::expected<Tables, std::string> build(std::span<const std::string_view> keys,
                                                std::uint32_t max_seed = 1u << 22) {
  const std::size_t count = keys.size();
  Tables tables;
  if (count == 0) return tables;
  if (count >= kFreeSlot) return std::unexpected(std::string("too many keys"));

  const std::size_t bucket_count = std::max<std::size_t>(1, count / 2);
  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < count; ++i)
    buckets[key_hash(keys[i], 0) % bucket_count].push_back(static_cast<std::uint32_t>(i));

  // Crowded buckets first, while most slots are still free.
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  tables.seeds.assign(bucket_count, 0);
  tables.slots.assign(count, kFreeSlot);
  std::vector<std::size_t> taken;
  for (const std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;
    for (std::size_t m = 1; m < members.size(); ++m)
      for (std::size_t n = 0; n < m; ++n)
        if (keys[members[m]] == keys[members[n]])
          return std::unexpected("duplicate key " + std::string(keys[members[m]]));
    bool placed = false;
    for (std::uint32_t seed = 1; seed < max_seed && !placed; ++seed) {
      taken.clear();
      bool fits = true;
      for (const std::uint32_t member : members) {
        const std::size_t slot = static_cast<std::size_t>(key_hash(keys[member], seed) % count);
        if (tables.slots[slot] != kFreeSlot || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
          fits = false;
          break;
        }
        taken.push_back(slot);
      }
      if (!fits) continue;
      for (std::size_t m = 0; m < members.size(); ++m) tables.slots[taken[m]] = members[m];
      tables.seeds[b] = seed;
      placed = true;
    }
    if (!placed) return std::unexpected("no seed places the bucket of " + std::string(keys[members.front()]));
  }
  return tables;
}

// Position of `key` in a table of `count` keys reached through `key_at(position)`, or
// `count` when absent.
template <class KeyAt>
constexpr std::size_t find(std::span<const std::uint32_t> seeds, std::span<const std::uint32_t> slots,
                           std::size_t count, std::string_view key, KeyAt key_at) {
  if (count == 0 || seeds.empty() || slots.size() != count) return count;
  const std::uint32_t position = slots[slot_of(seeds, count, key)];
  if (position >= count || key_at(position) != key) return count;
  return position;
}

}  // namespace qv::bundle_index
