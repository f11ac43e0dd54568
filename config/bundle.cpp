// Lookup in the generated bundle tables and the asset interface over them.
#include "config/bundle.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <brotli/decode.h>

#include "config/bundle_index.hpp"

namespace qv {
namespace {

// Without seeds this falls back to a linear scan; otherwise bundle_index::find returns a position,
// where any value at or past rows.size() means the key is absent. The lambda gives find each
// candidate row's key by index.
template <class Row>
const Row* find_in(std::span<const Row> rows, const KeyIndex& index, std::string_view key) {
  if (index.seeds.empty()) {
    for (const Row& row : rows)
      if (row.key == key) return &row;
    return nullptr;
  }
  const std::size_t position = bundle_index::find(index.seeds, index.slots, rows.size(), key,
                                                  [&](std::size_t i) { return rows[i].key; });
  return position < rows.size() ? &rows[position] : nullptr;
}

// Lets unique_ptr free the decoder on every return path of decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// One whole stream, or nothing when it is broken, truncated or followed by stray bytes.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  // Starts at the compressed size (at least 1, so the first call has room) and doubles on demand;
  // for example, 10 KB that expands to 45 KB grows 10, 20, 40, 80 KB and is then trimmed to 45 KB.
  std::vector<std::uint8_t> out(std::max<std::size_t>(compressed.size(), 1));
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t written = 0;
  for (;;) {
    // Recomputed on every pass because the resize may have moved the buffer.
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means bytes follow the stream, and the result is rejected.
        if (available_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // After growing, the loop calls the decoder again with the same input position, and it
        // continues where it stopped.
        out.resize(out.size() * 2);
        break;
      default:  // an error, or input that ends inside the stream
        return std::nullopt;
    }
  }
}

class BundleAssets final : public fw::Assets {
 public:
  explicit BundleAssets(const asset_bundle& bundle) : bundle_(bundle) {}

  void setup() override {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    const AssetEntry* entry = bundle_.find(key);
    if (!entry) return std::nullopt;
    // Decompresses on every call without caching, so each get returns a new vector.
    return decompress(entry->compressed);
  }

  // Passes the compressed bytes as stored, with no decoding.
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const override {
    for (const AssetEntry& entry : bundle_.entries) visit(entry.key, entry.compressed);
  }

  std::vector<fw::CspHash> policy_hashes(std::string_view page_key) const override {
    // The bundle-wide script hashes come first, followed by the page's own hashes when the page is
    // in the pages table.
    std::vector<fw::CspHash> hashes(bundle_.script_hashes.begin(), bundle_.script_hashes.end());
    if (const PageHashes* page = bundle_.find_page(page_key))
      hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    return hashes;
  }

 private:
  asset_bundle bundle_;  // the descriptor only; the tables stay constant data
};

}  // namespace

const AssetEntry* asset_bundle::find(std::string_view key) const { return find_in(entries, entry_index, key); }

const PageHashes* asset_bundle::find_page(std::string_view key) const { return find_in(pages, page_index, key); }

// The returned object holds a copy of the descriptor, so the caller's asset_bundle need not
// outlive it.
std::shared_ptr<const fw::Assets> make_bundle_assets(const asset_bundle& bundle) {
  return std::make_shared<const BundleAssets>(bundle);
}

}  // namespace qv
