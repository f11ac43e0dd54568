// The compiled host configuration: policy, updater settings, identity, package
// description and the context built for the start-up.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/constants.hpp"
#include "config/icon.hpp"
#include "fw/asset_server.hpp"
#include "src/log.hpp"
#include "tests/support/test_app.hpp"

namespace qv {
// Bundle of the test fixture pages. The context tests compare the context's asset keys with its
// entries, in order, and serve /index.html from it.
const asset_bundle& fixture_bundle();
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qv::test::read_bytes;

// Expected prefix of the warning for an icon that fails to load. The tests check that each record
// starts with it and carries more text after it, where the decoder's own error follows.
const std::string kIconWarning = "failed to load the default window icon from the application icon resource: ";

// Strict standard base64 (RFC 4648, padding where the length needs it).
std::optional<std::string> base64_decode(std::string_view text) {
  // A symbol's index in this string is its 6-bit value, so one find() both decodes a symbol and
  // rejects any other character, including an '=' that is not at the end.
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only whole 4-symbol groups are accepted, so unpadded input such as "QQ" is refused while
  // "QQ==" passes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Output bytes; an empty input, or one made only of padding, gives an empty string.
  std::string out;
  // Older bits shift out of the top of this 32-bit word. Only the low bits+8 are ever read, and
  // bits stays below 14.
  std::uint32_t buffer = 0;
  // Number of decoded bits not yet emitted as a byte, from 0 to 13.
  int bits = 0;
  // Only the body is decoded; the '=' symbols add no bits.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const std::size_t value = alphabet.find(text[i]);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // Once 8 bits are pending, the oldest 8 form the next byte. For "QQ" (16, 16), the buffer
    // holds 12 bits 010000010000, so the byte is (buffer >> 4) & 0xFF = 0x41, and 4 zero bits stay
    // behind.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The bits left over after the last byte must be zero. With "QR==", R adds the value 17, which
  // leaves 0001 behind, so the input is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits in the last symbol
  return out;
}

// Splits a policy header on ';' into a map from directive name to value. Leading spaces are
// dropped, the name runs up to the first space, and the rest is the value. For example,
// "default-src 'self'; img-src 'self' data:" gives default-src → 'self' and img-src → 'self'
// data:. A repeated name keeps its last value.
std::map<std::string, std::string> parse_policy(const std::string& header) {
  std::map<std::string, std::string> directives;
  std::stringstream in(header);
  std::string part;
  while (std::getline(in, part, ';')) {
    const auto first = part.find_first_not_of(' ');
    // Parts made only of spaces, such as the one after a trailing ';', add no entry.
    if (first == std::string::npos) continue;
    part = part.substr(first);
    const auto space = part.find(' ');
    // A name with no space after it maps to an empty value. Spaces inside a value are kept as they
    // are.
    directives[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
  }
  return directives;
}

TEST(CspPolicy, HoldsExactlyTheElevenDirectives) {
  // The full set of directives; map equality fails on any missing, extra or changed entry.
  const fw::CspPolicy expected = {
      {"base-uri", "'self'"},
      {"connect-src", "'self' ipc: ipc://localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'self'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"script-src-attr", "'unsafe-inline'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  EXPECT_EQ(qv::csp_policy(), expected);
  // The host configuration must carry the same policy that csp_policy() returns.
  EXPECT_EQ(qv::make_host_config().security.csp, expected);
}

TEST(UpdaterSettings, OneEndpointTheKeyAndPassiveInstall) {
  const nlohmann::json settings = qv::updater_settings();
  ASSERT_TRUE(settings.is_object());
  std::set<std::string> keys;
  // Collecting the keys into a set makes the check independent of order and catches any extra key.
  for (const auto& [key, value] : settings.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"endpoints", "pubkey", "windows"}));

  ASSERT_TRUE(settings["endpoints"].is_array());
  ASSERT_EQ(settings["endpoints"].size(), 1u);
  // The endpoint is SITE_URL with a relative path appended, so SITE_URL needs its trailing '/' for
  // this to equal the expected string.
  EXPECT_EQ(settings["endpoints"][0], std::string(qv::SITE_URL) + "desktop/latest.json");
  EXPECT_TRUE(settings["endpoints"][0].get<std::string>().starts_with("https://"));

  EXPECT_EQ(settings["windows"], (nlohmann::json{{"installMode", "passive"}}));

  const fw::host_config config = qv::make_host_config();
  // The updater must be the only plugin, and it must receive exactly the settings object checked
  // above.
  ASSERT_EQ(config.plugins.size(), 1u);
  ASSERT_TRUE(config.plugins.contains("updater"));
  EXPECT_EQ(config.plugins.at("updater"), settings);
}

// The key is base64 of the two-line public-key file the minisign program writes: a
// comment naming the key id, and base64 of "Ed", the 8-byte key id and the 32-byte key.
TEST(UpdaterSettings, PubkeyIsAMinisignPublicKeyFile) {
  const nlohmann::json pubkey = qv::updater_settings()["pubkey"];
  ASSERT_TRUE(pubkey.is_string());
  const std::string text = pubkey.get<std::string>();
  // The decoded file is 114 bytes, which is 38 whole groups of 3, so its base64 is 38 × 4 = 152
  // symbols and needs no padding.
  EXPECT_EQ(text.size(), 152u);
  EXPECT_FALSE(text.ends_with('='));

  const auto file = base64_decode(text);
  ASSERT_TRUE(file.has_value()) << "not standard base64: " << text;
  // 114 bytes is 56 + '\n' + 56 + '\n'.
  ASSERT_EQ(file->size(), 114u) << "two lines of 56 characters";
  EXPECT_EQ(file->find('\n'), 56u);
  ASSERT_TRUE(file->ends_with('\n'));
  const auto line_end = file->find('\n');
  // If the first newline were also the last byte, the file would hold only one line.
  ASSERT_NE(line_end, file->size() - 1) << "one line only";
  const std::string comment = file->substr(0, line_end);
  // The key line leaves out the final newline: 114 − 57 − 1 = 56 characters.
  const std::string key_line = file->substr(line_end + 1, file->size() - line_end - 2);
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "more than two lines";

  std::smatch id_match;
  // The comment line must end in a space followed by 16 upper-case hex digits, which are captured
  // as the key id.
  ASSERT_TRUE(std::regex_match(comment, id_match, std::regex("untrusted comment: .* ([0-9A-F]{16})")))
      << comment;
  // 16 hex digits fill the 64 bits of the id exactly.
  const std::uint64_t key_id = std::stoull(id_match[1].str(), nullptr, 16);

  const auto key = base64_decode(key_line);
  ASSERT_TRUE(key.has_value()) << key_line;
  // 56 base64 symbols give 56 / 4 × 3 = 42 bytes: a 2-byte tag, an 8-byte id and a 32-byte key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::uint64_t stored_id = 0;  // little-endian, as the signing program reads it
  // Bytes 2 to 9 hold the id, with byte 9 the most significant. Walking down from 9 shifts each
  // byte in, so the bytes 01 00 00 00 00 00 00 00 give 1.
  for (int i = 9; i >= 2; --i) stored_id = (stored_id << 8) | static_cast<unsigned char>((*key)[i]);
  EXPECT_EQ(stored_id, key_id);
}

TEST(HostConfig, IdentityAndSwitches) {
  const fw::host_config config = qv::make_host_config();
  EXPECT_EQ(config.product_name, "다온비");
  EXPECT_EQ(config.main_binary_name, "quorvel");
  EXPECT_EQ(config.version, "0.1.5");
  EXPECT_EQ(config.identifier, "com.quorvel.desktop");
  // The configuration declares no windows and no tray of its own.
  EXPECT_TRUE(config.windows.empty());
  EXPECT_FALSE(config.tray);

  const fw::SecurityConfig& security = config.security;
  EXPECT_FALSE(security.dev_csp.has_value());
  EXPECT_FALSE(security.freeze_prototype);
  // Only modify_csp is switched on here. It is what lets serve_asset extend script-src with hashes
  // in PolicyOfAServedPage.
  EXPECT_TRUE(security.modify_csp);
  EXPECT_FALSE(security.asset_protocol);
  EXPECT_FALSE(security.isolation);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_TRUE(security.extra_headers.empty());

  EXPECT_FALSE(config.platform.global_api_object);
  EXPECT_FALSE(config.platform.macos_private_api);
  EXPECT_FALSE(config.platform.wide_gamut);

  // Relative to the directory the build configuration is read from.
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_EQ(config.packaging.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
}

// QV_SOURCE_DIR is a compile-time path. Each icon in the packaging list must exist there as a
// regular file, not as a directory.
TEST(HostConfig, PackagedIconsExist) {
  // The packaging list is relative to the source tree's root.
  for (const std::string& icon : qv::make_host_config().packaging.icons)
    EXPECT_TRUE(fs::is_regular_file(fs::path(QV_SOURCE_DIR) / icon)) << icon;
}

TEST(PackageInfo, Fields) {
  const fw::package_info package = qv::make_package_info();
  EXPECT_EQ(package.name, "다온비");
  // Version 0.1.5 split into its parts, with no pre-release or build tag.
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 1u);
  EXPECT_EQ(package.version.patch, 5u);
  EXPECT_EQ(package.version.pre, "");
  EXPECT_EQ(package.version.build, "");
  EXPECT_EQ(package.authors, "다온비");
  EXPECT_EQ(package.description, "다온비 Windows·macOS 데스크톱 앱");
  EXPECT_EQ(package.package_name, "quorvel-desktop");
}

TEST(AppContext, HoldsConfigurationIconPermissionsAndAssets) {
  qv::asset_bundle bundle = qv::fixture_bundle();
  ASSERT_FALSE(bundle.entries.empty());
  // The capture starts before the context is built, so a failed icon load during the build would
  // be recorded.
  const auto seen = qv::log::capture();
  const fw::app_context context = qv::context_thread_body(bundle);
  // No icon warning means the compiled-in icon decoded during the build.
  EXPECT_FALSE(seen.contains(kIconWarning));

  EXPECT_EQ(context.config.identifier, "com.quorvel.desktop");
  EXPECT_EQ(context.config.security.csp, qv::csp_policy());
  EXPECT_EQ(context.package.version.str(), "0.1.5");
  // Only the number of allowed permissions is compared with a freshly built permission set.
  EXPECT_EQ(context.permissions.resolved.allowed.size(), qv::make_page_permissions().resolved.allowed.size());
  EXPECT_FALSE(context.permissions.resolved.host_commands_need_rules);

  ASSERT_TRUE(context.default_window_icon.has_value());
  const fw::Image& icon = *context.default_window_icon;
  // 32 × 32 here; DefaultIcon.ExtentFollowsTheSystemMetric shows that a metric of 0 also gives 32.
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 channels = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // Index 3 is the alpha of the top-left pixel.
  EXPECT_EQ(icon.rgba[3], 0) << "the rounded corner is transparent";
  // (16 × 32 + 16) × 4 + 3 = 2115 is the alpha byte of pixel (16, 16).
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255) << "the middle is opaque";

  // The context keeps a copy of the descriptor, not the caller's value.
  bundle = qv::asset_bundle{};
  // Assigning an empty bundle above must leave the context's assets intact.
  ASSERT_TRUE(context.assets);
  std::vector<std::string> keys;
  // Keys are collected in the order iterate() visits them, which must match the fixture's entry
  // order.
  context.assets->iterate([&](std::string_view key, std::span<const std::uint8_t>) { keys.emplace_back(key); });
  ASSERT_EQ(keys.size(), qv::fixture_bundle().entries.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], qv::fixture_bundle().entries[i].key);

  const auto page = context.assets->get("/index.html");
  ASSERT_TRUE(page.has_value());
  // The served bytes must equal the fixture file on disk.
  EXPECT_EQ(*page, read_bytes(fs::path(QV_SOURCE_DIR) / "tests/fixtures/dist/index.html"));
}

// What a bundle page receives: the eleven directives, script-src extended by the hashes.
TEST(AppContext, PolicyOfAServedPage) {
  const fw::app_context context = qv::build_app_context(qv::fixture_bundle());
  // Serves the index page through the same policy and modify flag that the context carries, as a
  // request from the app's own origin.
  const fw::AssetResponse answer =
      fw::serve_asset(*context.assets, context.config.security.csp, context.config.security.modify_csp,
                      "qvapp://localhost/index.html", "qvapp://localhost");
  const std::string* header = answer.header("Content-Security-Policy");
  // header() returns null when the response has no such header.
  ASSERT_NE(header, nullptr);
  const auto served = parse_policy(*header);

  std::string script_src = "'self'";
  // script-src is rebuilt as 'self' followed by each Script-kind hash, space-separated and in the
  // order policy_hashes returns them; hashes of other kinds are skipped.
  for (const fw::CspHash& hash : context.assets->policy_hashes("/index.html"))
    if (hash.kind == fw::CspHash::Kind::Script) script_src += " " + std::string(hash.text);
  // Without at least one script hash, the comparison below would not test the extension at all.
  ASSERT_NE(script_src, "'self'") << "the fixture has scripts";

  std::map<std::string, std::string> expected = qv::csp_policy();
  expected["script-src"] = script_src;
  // The other ten directives must reach the page unchanged; only script-src differs from
  // csp_policy().
  EXPECT_EQ(served, expected);
}

TEST(DefaultIcon, ExtentFollowsTheSystemMetric) {
  // Pairs of metric and expected extent: a metric of 0 or below falls back to 32, and a positive
  // metric is used as it is, e.g. 48 → 48.
  const std::array<std::pair<int, std::uint32_t>, 4> cases = {{{0, 32}, {-4, 32}, {48, 48}, {32, 32}}};
  for (const auto& [metric, extent] : cases) EXPECT_EQ(qv::icon_extent(metric), extent) << metric;
}

// 3×2 RGB without alpha and 2×1 RGBA with half and no coverage.
constexpr std::array<std::uint8_t, 80> kRgbPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xf1,
    0x4d, 0x00, 0x00, 0x00, 0x17, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xc0,
    0x00, 0xc1, 0x5c, 0x22, 0x72, 0x1a, 0x46, 0x36, 0x6e, 0x01, 0x51, 0x00, 0x33, 0x59, 0x04, 0xc0,
    0x5c, 0x9b, 0xe1, 0x8c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
constexpr std::array<std::uint8_t, 74> kRgbaPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f,
    0x8a, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x38, 0x91, 0x62, 0xd4,
    0xc0, 0xc8, 0xc4, 0xcc, 0x00, 0x00, 0x0c, 0xc1, 0x01, 0xe5, 0x77, 0xee, 0xf1, 0xc6, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(DefaultIcon, DecodesStraightRgbaRowByRow) {
  struct Case {
    const char* name;
    std::span<const std::uint8_t> png;
    std::uint32_t width, height;
    Bytes rgba;
  };
  // Expected pixels, row by row, 4 bytes per pixel: 3 × 2 × 4 = 24 and 2 × 1 × 4 = 8 bytes.
  const std::vector<Case> cases = {
      {"rgb is made opaque", kRgbPng, 3, 2,
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}},
      {"alpha is kept, colour not premultiplied", kRgbaPng, 2, 1, {200, 100, 50, 128, 1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    // decode_icon returns either an Image or an error text, which the assertion prints.
    const auto image = qv::decode_icon(c.png, c.width, c.height);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    EXPECT_EQ(image->rgba, c.rgba) << c.name;
  }
}

TEST(DefaultIcon, ScalesTheCompiledInIcon) {
  const Bytes file = read_bytes(fs::path(QV_SOURCE_DIR) / "icons/128x128.png");
  // The compiled-in icon must be byte for byte the packaged 128×128 file.
  ASSERT_TRUE(std::equal(file.begin(), file.end(), qv::default_icon_png().begin(), qv::default_icon_png().end()));
  for (const std::uint32_t extent : {16u, 32u, 128u}) {
    const auto image = qv::decode_icon(qv::default_icon_png(), extent, extent);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, extent);
    // Scaled to each extent, e.g. 16 → 16 × 16 × 4 = 1024 bytes.
    EXPECT_EQ(image->rgba.size(), std::size_t{extent} * extent * 4);
    // The top-left pixel stays transparent at every size.
    EXPECT_EQ(image->rgba[3], 0) << extent;
  }
}

TEST(DefaultIcon, UnreadableDataLogsTheWarningAndGivesNoIcon) {
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const std::span<const std::uint8_t> real = qv::default_icon_png();
  // Only the first 60 bytes of the real icon.
  const Bytes header_only(real.begin(), real.begin() + 60);
  const Bytes half(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(real.size() / 2));
  const Bytes broken_body = [&] {
    Bytes bytes(real.begin(), real.end());
    // Every byte from index 40 onward is flipped, while the first 40 bytes are kept as they are.
    for (std::size_t i = 40; i < bytes.size(); ++i) bytes[i] ^= 0x5a;
    return bytes;
  }();
  const std::vector<std::pair<const char*, std::span<const std::uint8_t>>> cases = {
      {"empty", {}}, {"not an image", garbage}, {"header only", header_only}, {"cut in half", half},
      {"corrupt body", broken_body}};
  for (const auto& [name, bytes] : cases) {
    // A fresh capture per case, so each case must produce exactly one record of its own.
    const auto seen = qv::log::capture();
    EXPECT_FALSE(qv::load_default_window_icon(bytes).has_value()) << name;
    const auto records = seen.records();
    ASSERT_EQ(records.size(), 1u) << name;
    // The warning goes to the library's logger at warn level.
    EXPECT_EQ(records[0].logger, "quorvel_desktop_lib") << name;
    EXPECT_EQ(records[0].level, spdlog::level::warn) << name;
    ASSERT_TRUE(records[0].text.starts_with(kIconWarning)) << name << ": " << records[0].text;
    // The prefix alone is not enough: the decoder's error must follow it.
    EXPECT_GT(records[0].text.size(), kIconWarning.size()) << name << ": the decoder's error is missing";
  }
}

TEST(DefaultIcon, RejectsImpossibleSizes) {
  // A zero width, a zero height, and a width of 1 << 20 = 1048576 (which at height 32 would need
  // 1048576 × 32 × 4 = 134217728 bytes) must all be refused.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{0, 32}, {32, 0}, {1u << 20, 32}};
  for (const auto& [width, height] : sizes)
    EXPECT_FALSE(qv::decode_icon(qv::default_icon_png(), width, height).has_value()) << width << "x" << height;
}

}  // namespace
