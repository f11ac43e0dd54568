// Serving time under the bundle origin: the largest script, a synthetic 140 KB script
// (the size of the front end's largest one) and a whole page load, i.e. the desktop page
// with every style sheet, script and font it pulls. Measured on the embedded bundle when
// it has files, else on the test fixture.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include "config/bundle.hpp"
#include "config/config.hpp"
#include "fw/asset_server.hpp"
#include "fw/origin.hpp"

#ifdef QV_BENCH_FIXTURE
namespace qv {
// Declared only when QV_BENCH_FIXTURE is defined, so that measured_bundle can fall back to it.
const asset_bundle& fixture_bundle();
}
#endif

namespace {

// Sent as the request origin on every serve_asset call.
constexpr std::string_view kAllowOrigin = fw::kBundleHttpOrigin;

// Uses the embedded bundle unless it has no entries and the fixture is compiled in.
const qv::asset_bundle& measured_bundle() {
#ifdef QV_BENCH_FIXTURE
  if (qv::embedded_bundle().entries.empty()) return qv::fixture_bundle();
#endif
  return qv::embedded_bundle();
}

// Built once and then reused, so the timed loop in serve_keys does not pay for qv::csp_policy.
const fw::CspPolicy& policy() {
  static const fw::CspPolicy value = qv::csp_policy();
  return value;
}

// Keys already begin with '/', so plain concatenation onto the origin gives a full URL.
std::string url_of(std::string_view key) { return std::string(fw::kBundleOrigin) + std::string(key); }

// Attribute values and url(...) targets that name a file of the origin.
std::vector<std::string> local_references(std::string_view text, bool css) {
  // References stay in the order they appear in the text, and duplicates are kept; page_load_keys
  // removes the duplicates.
  std::vector<std::string> out;
  const auto take = [&](std::string_view value) {
    if (value.empty() || value.starts_with("data:") || value.starts_with("#") || value.find("://") != value.npos ||
        value.starts_with("//"))
      return;
    out.emplace_back(value);
  };
  if (css) {
    // Each "url(" value runs to the next ')'; if no ')' follows, the scan stops.
    for (std::size_t at = 0; (at = text.find("url(", at)) != text.npos;) {
      at += 4;
      const std::size_t end = text.find(')', at);
      if (end == text.npos) break;
      std::string_view value = text.substr(at, end - at);
      // A quoted value loses its first and last character, so url("a.woff2") yields a.woff2.
      if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
      take(value);
      at = end;
    }
    return out;
  }
  // Only double-quoted src and href attributes are found, because the search strings end in a
  // quote mark.
  for (const std::string_view attribute : {"src=\"", "href=\""}) {
    for (std::size_t at = 0; (at = text.find(attribute, at)) != text.npos;) {
      at += attribute.size();
      // An attribute with no closing quote ends the scan for that attribute name.
      const std::size_t end = text.find('"', at);
      if (end == text.npos) break;
      take(text.substr(at, end - at));
      at = end;
    }
  }
  return out;
}

// "/a/b/c.css" + "../d.woff2" → "/a/d.woff2".
std::string resolve(std::string_view base_key, std::string_view reference) {
  // An absolute reference is returned with its query or fragment cut off, and its "." and ".."
  // segments are left as they are.
  if (reference.starts_with('/')) return std::string(reference.substr(0, reference.find_first_of("?#")));
  std::vector<std::string> segments;
  // Keeps the base key's directory without the leading slash but with the trailing one:
  // "/a/b/c.css" gives "a/b/", and "/index.html" gives an empty string, which means no segments.
  std::string_view base = base_key.substr(1, base_key.rfind('/'));
  // The trailing slash kept above ensures that every find in this loop hits a slash.
  for (std::size_t at = 0; at < base.size();) {
    const std::size_t slash = base.find('/', at);
    segments.emplace_back(base.substr(at, slash - at));
    at = slash + 1;
  }
  reference = reference.substr(0, reference.find_first_of("?#"));
  // Uses <= so the last segment, which has no slash after it, is still handled, with the slash
  // position taken as the end of the text.
  for (std::size_t at = 0; at <= reference.size();) {
    std::size_t slash = reference.find('/', at);
    if (slash == reference.npos) slash = reference.size();
    const std::string_view segment = reference.substr(at, slash - at);
    // A ".." at the root stays at the root instead of failing; in the header example, the segments
    // a, b lose b and then gain d.woff2.
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
    at = slash + 1;
  }
  std::string key;
  for (const auto& segment : segments) key += "/" + segment;
  return key;
}

// The desktop page and everything it pulls, in first-use order.
std::vector<std::string> page_load_keys(const fw::Assets& assets) {
  // A breadth-first walk from the page: keys grows while it is being walked, so the loop uses an
  // index, because push_back would invalidate a range-for.
  std::vector<std::string> keys = {"/index.html"};
  std::set<std::string> seen(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool css = keys[i].ends_with(".css");
    // Only style sheets and pages are scanned for references; scripts, fonts and other files are
    // leaves.
    if (!css && !keys[i].ends_with(".html")) continue;
    const auto body = assets.get(keys[i]);
    if (!body) continue;
    const std::string text(body->begin(), body->end());
    for (const auto& reference : local_references(text, css)) {
      std::string key = resolve(keys[i], reference);
      // A reference is kept only if the bundle can serve it and it has not been seen, so every key
      // later requested should answer 200.
      if (assets.get(key) && seen.insert(key).second) keys.push_back(std::move(key));
    }
  }
  return keys;
}

// Compares decompressed sizes; on a tie, the script met first in iteration order wins.
std::string largest_script(const fw::Assets& assets) {
  std::string best;
  std::size_t best_size = 0;
  // The compressed span that iterate supplies is ignored, and get is called to measure the
  // decompressed size.
  assets.iterate([&](std::string_view key, std::span<const std::uint8_t>) {
    if (!key.ends_with(".js")) return;
    const auto body = assets.get(key);
    if (body && body->size() > best_size) best = key, best_size = body->size();
  });
  return best;
}

// Quality 11 with a 2^22-byte window, in one FINISH call into a buffer of
// BrotliEncoderMaxCompressedSize bytes.
std::vector<std::uint8_t> brotli(std::string_view text) {
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 22);
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t available_in = text.size(), available_out = out.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t* next_out = out.data();
  BrotliEncoderCompressStream(encoder, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out,
                              nullptr);
  BrotliEncoderDestroyInstance(encoder);
  // Trims the buffer to the bytes actually written: capacity minus what is still available.
  out.resize(out.size() - available_out);
  return out;
}

// A script-like text of `size` bytes from a small vocabulary, so that it compresses about
// as well as the front end's own scripts.
std::string synthetic_script(std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "function", "var", "return", "RATES", "calc", "if", "else", "for", "const", "let", "=>", "{", "}",
      "(", ")", ";", "value", "Math.round", "0.033", "field", "label", "\"연봉\"", "\"세금\"", "push",
      "map", "filter", "amount", "rate", "registerCalcs", "fields", "run", "v.gross", "12", "1000000"};
  // A fixed seed gives the same script on every run.
  std::mt19937 random(20260101);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  while (text.size() < size) {
    text += kWords[pick(random)];
    // On average one separator in six is a newline.
    text += (random() % 6 == 0) ? '\n' : ' ';
  }
  // Cuts the last word short, so the text is exactly `size` bytes long.
  text.resize(size);
  return text;
}

// Members are initialised in declaration order, so script exists before entries is built from it,
// and entries exists before assets.
struct SyntheticBundle {
  std::vector<std::uint8_t> script = brotli(synthetic_script(140 * 1024));
  std::vector<qv::AssetEntry> entries = {{"/big.js", script}};
  std::shared_ptr<const fw::Assets> assets = qv::make_bundle_assets(qv::asset_bundle{entries, {}, {}, {}, {}});
};

// URLs are built before timing starts.
void serve_keys(benchmark::State& state, const fw::Assets& assets, const std::vector<std::string>& keys) {
  std::vector<std::string> urls;
  for (const auto& key : keys) urls.push_back(url_of(key));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& url : urls) {
      const auto response = fw::serve_asset(assets, policy(), true, url, kAllowOrigin);
      // The first failure records which URL failed and returns, which skips the byte counters.
      if (response.status != 200) {
        state.SkipWithError(("not served: " + url).c_str());
        return;
      }
      // Accumulates across all iterations, so SetBytesProcessed receives the total, and body_bytes
      // divides it back to one pass (at least 1 to avoid dividing by zero).
      bytes += static_cast<std::int64_t>(response.body.size());
      benchmark::DoNotOptimize(response.body.data());
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["files"] = static_cast<double>(urls.size());
  state.counters["body_bytes"] = static_cast<double>(bytes / std::max<std::int64_t>(1, state.iterations()));
}

void BM_ServeLargestScript(benchmark::State& state) {
  const auto assets = qv::make_bundle_assets(measured_bundle());
  const std::string key = largest_script(*assets);
  if (key.empty()) {
    state.SkipWithError("the bundle has no script");
    return;
  }
  state.SetLabel(key);
  serve_keys(state, *assets, {key});
}

void BM_ServeSynthetic140KScript(benchmark::State& state) {
  // Static, so the 140 KB script is compressed once for all ten repetitions.
  static const SyntheticBundle bundle;
  serve_keys(state, *bundle.assets, {"/big.js"});
}

void BM_ServePageLoad(benchmark::State& state) {
  const auto assets = qv::make_bundle_assets(measured_bundle());
  if (!assets->get("/index.html")) {
    state.SkipWithError("the bundle has no /index.html");
    return;
  }
  serve_keys(state, *assets, page_load_keys(*assets));
}

}  // namespace

// Each benchmark runs ten times and reports only the aggregates (mean, median, standard
// deviation).
BENCHMARK(BM_ServeLargestScript)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServeSynthetic140KScript)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServePageLoad)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
