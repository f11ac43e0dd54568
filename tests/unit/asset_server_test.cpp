// Serving requests under the bundle origin: resolution and fallbacks, content types and
// the policy of page answers, on the fixture front end and on hand-made asset sets.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/bundle.hpp"
#include "fw/asset_server.hpp"

namespace qv {
// Gives the tests the fixture bundle's own tables (entries, script hashes, pages and indexes), so
// expected bodies and hashes can be read straight from it.
const asset_bundle& fixture_bundle();
}

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kAllowOrigin = "http://qvapp.localhost";

// The page policy the host configures.
const fw::CspPolicy kPolicy = {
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

// Copies byte for byte with no encoding step, so "\xff" stays one byte; text_of is the inverse and
// is used to compare bodies as strings.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Directive name → sources, read back from a header.
std::map<std::string, std::vector<std::string>> parse_policy(std::string_view header) {
  // Directives are taken to be split by "; " and sources by single spaces. For example,
  // "default-src 'self'; script-src 'none'" gives {"default-src": ["'self'"], "script-src":
  // ["'none'"]}.
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  // The "<=" means an empty header still yields one directive, with an empty name and no sources.
  while (start <= header.size()) {
    std::size_t end = header.find("; ", start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view directive = header.substr(start, end - start);
    std::vector<std::string> words;
    // The "<=" keeps the word after the last space, and doubled spaces give empty words, so
    // "'self'  data:" reads back as "'self'", "", "data:".
    for (std::size_t at = 0; at <= directive.size();) {
      std::size_t space = directive.find(' ', at);
      if (space == std::string_view::npos) space = directive.size();
      words.emplace_back(directive.substr(at, space - at));
      at = space + 1;
    }
    // words is never empty because the inner loop runs at least once, so front() is always valid.
    const std::string name = words.front();
    // A repeated directive is reported but does not stop the parse; the later copy overwrites the
    // earlier one.
    EXPECT_FALSE(out.contains(name)) << "directive twice: " << name;
    out[name] = std::vector<std::string>(words.begin() + 1, words.end());
    // Skips the two-character separator. After the last directive, end equals size, so start
    // becomes size + 2 and the loop ends.
    start = end + 2;
  }
  return out;
}

// Splits words the same way as parse_policy's inner loop, so a configured value compares equal to
// the parsed sources, empty words from doubled spaces included.
std::vector<std::string> split(std::string_view value) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t space = value.find(' ', at);
    if (space == std::string_view::npos) space = value.size();
    words.emplace_back(value.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// A map-backed asset set: the serving routine depends only on the interface.
class MapAssets final : public fw::Assets {
 public:
  // Keyed by asset key in the "/dir/file" form that asset_key produces, such as "/index.html".
  std::map<std::string, Bytes> files;
  std::vector<std::string> hash_texts;  // kept alive for the views below
  // Returned for every page, whatever key is asked for.
  std::vector<fw::CspHash> hashes;

  void setup() override {}
  // Returns a copy of the stored bytes. A missing key gives nullopt, which serve_asset treats as a
  // missing file; an empty MapAssets therefore makes even the desktop page missing.
  std::optional<Bytes> get(std::string_view key) const override {
    const auto it = files.find(std::string(key));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // Visits nothing; the tests here only resolve single requests.
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<fw::CspHash> policy_hashes(std::string_view) const override { return hashes; }
};

class FixtureServing : public ::testing::Test {
 protected:
  // Each test gets its own assets, built from the shared fixture bundle.
  std::shared_ptr<const fw::Assets> assets = qv::make_bundle_assets(qv::fixture_bundle());

  // Always asks for the page policy to be extended with hashes (the true argument);
  // SwitchOffSendsTheConfiguredPolicyUnchanged passes false instead.
  fw::AssetResponse serve(std::string_view url) const {
    return fw::serve_asset(*assets, kPolicy, true, url, kAllowOrigin);
  }
  // value() throws if the key is absent, and gtest reports that as a test failure, so every
  // expected key must exist in the fixture.
  Bytes file(std::string_view key) const { return assets->get(key).value(); }
};

TEST_F(FixtureServing, ResolvesRequestsToTheirFileOrTheDesktopPage) {
  struct Case {
    std::string_view url;
    std::string_view key;  // the file answered
    std::string_view type;
  };
  // Across the cases, "/" and an empty path give the desktop page. "/assets/" finds that
  // directory's index.html and "/docs/inline" gets ".html" appended. Escaped and backslash
  // separators, doubled slashes and "." segments all reach the same file. Anything that still
  // matches no file falls back to "/index.html" with status 200.
  const std::vector<Case> cases = {
      {"qvapp://localhost/", "/index.html", "text/html"},
      {"qvapp://localhost", "/index.html", "text/html"},
      {"qvapp://localhost//", "/index.html", "text/html"},
      {"http://qvapp.localhost/", "/index.html", "text/html"},
      {"qvapp://localhost/index.html", "/index.html", "text/html"},
      {"qvapp://localhost/shared/", "/index.html", "text/html"},
      {"qvapp://localhost/c/salary?tab=1", "/index.html", "text/html"},  // a route of the page
      {"qvapp://localhost/assets/", "/assets/index.html", "text/html"},
      {"qvapp://localhost/assets/index.html", "/assets/index.html", "text/html"},
      {"qvapp://localhost/docs/inline", "/docs/inline.html", "text/html"},
      {"qvapp://localhost/assets/js/boot.js?v=3#top", "/assets/js/boot.js", "text/javascript"},
      {"http://qvapp.localhost/assets/js/boot.js#x?y", "/assets/js/boot.js", "text/javascript"},
      {"qvapp://localhost/assets%2Fjs%2Fboot.js", "/assets/js/boot.js", "text/javascript"},
      {"qvapp://localhost/assets%2fjs%2fboot.js", "/assets/js/boot.js", "text/javascript"},
      {"qvapp://localhost/assets\\js%5Cboot.js", "/assets/js/boot.js", "text/javascript"},
      {"qvapp://localhost//assets/./js//boot.js", "/assets/js/boot.js", "text/javascript"},
      {"qvapp://localhost/assets/js/empty.js", "/assets/js/empty.js", "text/javascript"},
      {"qvapp://localhost/assets/css/user.css", "/assets/css/user.css", "text/css"},
      {"qvapp://localhost/shared/favicon.svg", "/shared/favicon.svg", "image/svg+xml"},
      {"qvapp://localhost/shared/fonts/pretendard/PretendardVariable.subset.0.woff2",
       "/shared/fonts/pretendard/PretendardVariable.subset.0.woff2", "application/font-woff"},
      {"qvapp://localhost/shared/%EC%95%88%EB%82%B4.txt", "/shared/안내.txt", "text/plain"},
      // ".." is kept in the key, so it names no file of the table and nothing outside it.
      {"qvapp://localhost/../../etc/passwd", "/index.html", "text/html"},
      {"qvapp://localhost/%2E%2E/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"qvapp://localhost/assets/js/../js/boot.js", "/index.html", "text/html"},
      // Not under the bundle origin: the empty path, so the desktop page.
      {"https://www.example.com/assets/js/boot.js", "/index.html", "text/html"},
      {"qvapp://localhost.example/assets/js/boot.js", "/index.html", "text/html"},
      {"ipc://localhost/assets/js/boot.js", "/index.html", "text/html"},
      {"qvapp://localhost/%ZZ%", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto response = serve(c.url);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(response.body, file(c.key)) << c.url;
    // ASSERT stops the test before a null header would be dereferenced on the next line.
    ASSERT_NE(response.header("Content-Type"), nullptr) << c.url;
    EXPECT_EQ(*response.header("Content-Type"), c.type) << c.url;
    ASSERT_NE(response.header("Access-Control-Allow-Origin"), nullptr) << c.url;
    EXPECT_EQ(*response.header("Access-Control-Allow-Origin"), kAllowOrigin) << c.url;
    // A case counts as a page by the key of the file answered, not by the URL asked for, so a
    // fallback to "/index.html" is a page too.
    const bool page = c.key.ends_with(".html");
    EXPECT_EQ(response.header("Content-Security-Policy") != nullptr, page) << c.url;
    // Pages carry exactly Content-Type, Access-Control-Allow-Origin and Content-Security-Policy;
    // other files carry only the first two, so no extra header may be added.
    EXPECT_EQ(response.headers.size(), page ? 3u : 2u) << c.url;
  }
}

TEST_F(FixtureServing, PagePolicyAddsEveryScriptHashAfterSelfAndKeepsTheRest) {
  std::vector<std::string> scripts;
  // Global script hashes from the bundle; every page's script-src should gain them.
  for (const auto& h : qv::fixture_bundle().script_hashes) scripts.emplace_back(h.text);
  ASSERT_FALSE(scripts.empty());
  // The expected list below keeps the bundle's order, and this asserts that order is sorted.
  ASSERT_TRUE(std::is_sorted(scripts.begin(), scripts.end()));

  const auto desktop = serve("qvapp://localhost/");
  const auto online = serve("qvapp://localhost/assets/index.html");
  ASSERT_NE(desktop.header("Content-Security-Policy"), nullptr);
  ASSERT_NE(online.header("Content-Security-Policy"), nullptr);
  // The desktop page and the "/assets/" page get the same policy text.
  EXPECT_EQ(*online.header("Content-Security-Policy"), *desktop.header("Content-Security-Policy"));

  const auto directives = parse_policy(*desktop.header("Content-Security-Policy"));
  // An equal count means no directive was added or dropped.
  ASSERT_EQ(directives.size(), kPolicy.size());
  for (const auto& [name, value] : kPolicy) {
    ASSERT_TRUE(directives.contains(name)) << name;
    if (name == "script-src") continue;
    EXPECT_EQ(directives.at(name), split(value)) << name;
  }
  // kPolicy's script-src is just "'self'", so 'self' appears once, followed by every script hash
  // in bundle order.
  std::vector<std::string> expected = {"'self'"};
  expected.insert(expected.end(), scripts.begin(), scripts.end());
  EXPECT_EQ(directives.at("script-src"), expected);
}

TEST_F(FixtureServing, InlineHashesOfAPageJoinItsPolicy) {
  const auto response = serve("qvapp://localhost/docs/inline.html");
  ASSERT_NE(response.header("Content-Security-Policy"), nullptr);
  const auto directives = parse_policy(*response.header("Content-Security-Policy"));
  // find_page returns null for a key with no page entry, which the next line asserts against.
  const auto* page = qv::fixture_bundle().find_page("/docs/inline.html");
  ASSERT_NE(page, nullptr);

  std::vector<std::string> script_src = {"'self'"};
  for (const auto& h : qv::fixture_bundle().script_hashes) script_src.emplace_back(h.text);
  std::vector<std::string> style_src = {"'self'", "'unsafe-inline'"};
  // Page hashes keep their order and are routed by kind: script hashes go after the global ones,
  // and style hashes go after the configured "'self' 'unsafe-inline'".
  for (const auto& h : page->hashes)
    (h.kind == fw::CspHash::Kind::Script ? script_src : style_src).emplace_back(h.text);
  EXPECT_EQ(directives.at("script-src"), script_src);
  EXPECT_EQ(directives.at("style-src"), style_src);
}

TEST_F(FixtureServing, SwitchOffSendsTheConfiguredPolicyUnchanged) {
  // With false, nothing is added to the policy, not even the bundle's global script hashes.
  const auto response = fw::serve_asset(*assets, kPolicy, false, "qvapp://localhost/", kAllowOrigin);
  ASSERT_NE(response.header("Content-Security-Policy"), nullptr);
  const auto directives = parse_policy(*response.header("Content-Security-Policy"));
  ASSERT_EQ(directives.size(), kPolicy.size());
  for (const auto& [name, value] : kPolicy) EXPECT_EQ(directives.at(name), split(value)) << name;
}

TEST(AssetRequestPath, FollowsTheResolutionSteps) {
  // Root, query and fragment give "index.html". Only one leading "/" and one trailing "/" are
  // removed, so "//" gives "" and "a/b//" gives "a/b/". Escapes are decoded, invalid UTF-8 becomes
  // U+FFFD, and incomplete escapes stay literal. A different scheme, host or port, an upper-case
  // scheme, or an empty URL all give "index.html".
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"qvapp://localhost", "index.html"},
      {"qvapp://localhost/", "index.html"},
      {"qvapp://localhost?x=1", "index.html"},
      {"qvapp://localhost#/c/salary", "index.html"},
      {"qvapp://localhost//", ""},
      {"qvapp://localhost/a/b/", "a/b"},
      {"qvapp://localhost/a/b//", "a/b/"},
      {"http://qvapp.localhost/a?b#c", "a"},
      {"qvapp://localhost/a%20b", "a b"},
      {"qvapp://localhost/%41%4a%4A", "AJJ"},
      {"qvapp://localhost/%ff", "\xEF\xBF\xBD"},          // not UTF-8: U+FFFD
      {"qvapp://localhost/%EC%95%88", "안"},
      {"qvapp://localhost/%EC%95", "\xEF\xBF\xBD"},       // cut short: one U+FFFD
      {"qvapp://localhost/%2", "%2"},
      {"qvapp://localhost/%", "%"},
      {"qvapp://localhost/%2Fa", "/a"},                   // decoding comes before the "/" is removed
      {"https://www.example.com/a", "index.html"},
      {"qvapp://localhost:8080/a", "index.html"},
      {"QVAPP://localhost/a", "index.html"},
      {"", "index.html"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(fw::asset_request_path(url), path) << url;
}

TEST(AssetKey, DropsEmptyAndDotSegmentsAndKeepsDotDot) {
  // Splits on both "/" and "\", drops empty and "." segments, keeps ".." and "..." as names, and
  // prefixes each kept segment with "/". With no segments left, the key is "".
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"", ""},
      {"index.html", "/index.html"},
      {"a/b/c.js", "/a/b/c.js"},
      {"a//b///c", "/a/b/c"},
      {"./a/./b/.", "/a/b"},
      {"a\\b\\c", "/a/b/c"},
      {"a/\\/b", "/a/b"},
      {"../a/..", "/../a/.."},
      {"...", "/..."},
      {"/", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(fw::asset_key(path), key) << path;
}

TEST(AssetContentType, SvgByNameElseSignatureElseExtension) {
  using namespace std::string_view_literals;
  // An ".svg" name wins over any body. Otherwise a known signature wins over the extension, so an
  // HTML doctype, html, head or body tag in a ".js" file, or a PNG header, decides the type. Only
  // after that does the extension count, matched case-sensitively. An unknown extension or an
  // empty body gives text/html, and the .woff2 extension alone is not enough for a font type.
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> cases = {
      // path, body, type
      {"shared/favicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"shared/favicon.svg", "<!DOCTYPE html>", "image/svg+xml"},
      {"f.woff2", "wOF2\x00\x01\x00\x00rest"sv, "application/font-woff"},
      {"f.woff2", "wOF2OTTO"sv, "text/html"},
      {"f.woff", "wOFF\x00\x01\x00\x00rest"sv, "application/font-woff"},
      {"a.js", "<!DOCTYPE html>", "text/html"},
      {"a.js", " \t\r\n<!doctype HTML >", "text/html"},
      {"a.js", "<!DOCTYPE htmlx>", "text/javascript"},
      {"a.js", "<!DOCTYPE html", "text/javascript"},
      {"a.js", "<HTML lang=ko>", "text/html"},
      {"a.js", "<head>", "text/html"},
      {"a.js", "<BODY>", "text/html"},
      {"a.js", "<bodyx>", "text/javascript"},
      {"a.js", "var html = '<html>';", "text/javascript"},
      {"a.css", "body{}", "text/css"},
      {"a.json", "{\"a\":1}", "application/json"},
      {"a.txt", "plain words", "text/plain"},
      {"a.ico", "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
      {"a.html", "no doctype here", "text/html"},
      {"a.js", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"a.bin", "\xff\xd8\xff\xe0"sv, "image/jpeg"},
      {"a.bin", "GIF89a", "image/gif"},
      {"a.bin", "%PDF-1.7", "application/pdf"},
      {"a.bin", "PK\x03\x04"sv, "application/zip"},
      {"a.bin", "\x1f\x8b\x08\x00"sv, "application/gzip"},
      {"a.bin", "", "text/html"},
      {"index.html", "", "text/html"},
      {"js", "x", "text/javascript"},  // no ".": the whole path is the extension
      {"shared", "x", "text/html"},
      {"a.js/b", "x", "text/html"},
      {"a.JS", "x", "text/html"},
  };
  for (const auto& [path, body, type] : cases) {
    const Bytes bytes = bytes_of(body);
    EXPECT_EQ(fw::asset_content_type(path, bytes), type) << path << " / " << body;
  }
}

TEST(PagePolicy, ExtendsScriptAndStyleSourcesOnlyWhenThereIsSomethingToAdd) {
  using Kind = fw::CspHash::Kind;
  struct Case {
    std::string name;
    fw::CspPolicy policy;
    bool modify;
    std::vector<fw::CspHash> hashes;
    std::string expected;
  };
  // With no hashes, the policy is rendered unchanged even when modify is true. Otherwise 'self' is
  // appended only if absent, hashes keep their given order, and missing script-src or style-src
  // directives are created. Directives are joined by "; " in name order, and source text is copied
  // as configured, spacing included.
  const std::vector<Case> cases = {
      {"no hashes: untouched", {{"default-src", "'self'"}, {"script-src", "'none'"}}, true, {},
       "default-src 'self'; script-src 'none'"},
      {"self added once, hashes in order",
       {{"script-src", "'self' https:"}},
       true,
       {{Kind::Script, "'sha256-B'"}, {Kind::Script, "'sha256-A'"}},
       "script-src 'self' https: 'sha256-B' 'sha256-A'"},
      {"self appended when absent", {{"script-src", "'strict-dynamic'"}}, true, {{Kind::Script, "'sha256-A'"}},
       "script-src 'strict-dynamic' 'self' 'sha256-A'"},
      {"missing directive created", {{"default-src", "'none'"}}, true, {{Kind::Script, "'sha256-A'"}},
       "default-src 'none'; script-src 'self' 'sha256-A'"},
      {"styles go to style-src only",
       {{"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}},
       true,
       {{Kind::Style, "'sha256-S'"}},
       "script-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-S'"},
      {"both lists", {}, true, {{Kind::Style, "'sha256-S'"}, {Kind::Script, "'sha256-A'"}},
       "script-src 'self' 'sha256-A'; style-src 'self' 'sha256-S'"},
      {"switch off", {{"script-src", "'self'"}}, false, {{Kind::Script, "'sha256-A'"}}, "script-src 'self'"},
      {"sources keep their spacing", {{"img-src", "'self'  data:"}}, true, {}, "img-src 'self'  data:"},
      {"empty policy", {}, true, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::page_policy(c.policy, c.modify, c.hashes), c.expected) << c.name;
}

TEST(ServeAsset, PagesAreReadAsLossyUtf8) {
  MapAssets assets;
  // The body holds two invalid bytes followed by valid UTF-8 text.
  assets.files["/index.html"] = bytes_of("<!DOCTYPE html><p>\xff\xfe 다온비</p>");
  const auto response = fw::serve_asset(assets, kPolicy, true, "qvapp://localhost/", kAllowOrigin);
  EXPECT_EQ(response.status, 200);
  // Each invalid byte becomes its own U+FFFD, while the valid Korean text passes through
  // unchanged.
  EXPECT_EQ(text_of(response.body), "<!DOCTYPE html><p>\xEF\xBF\xBD\xEF\xBF\xBD 다온비</p>");
  // Other answers are the bytes as stored.
  assets.files["/raw.js"] = bytes_of("\xff\xfe");
  // Non-page bodies are not decoded, so invalid bytes come back as they were stored.
  EXPECT_EQ(fw::serve_asset(assets, kPolicy, true, "qvapp://localhost/raw.js", kAllowOrigin).body,
            bytes_of("\xff\xfe"));
}

TEST(ServeAsset, AnswersFiveHundredWhenEvenTheDesktopPageIsMissing) {
  // The message names the resolved request path: the query is dropped, the trailing "/" is removed
  // and bad UTF-8 is replaced. A foreign origin names "index.html".
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"qvapp://localhost/", "asset not found: index.html"},
      {"qvapp://localhost/shared/engine.js?x", "asset not found: shared/engine.js"},
      {"qvapp://localhost/a/%ff/", "asset not found: a/\xEF\xBF\xBD"},
      {"https://elsewhere.example/x", "asset not found: index.html"},
  };
  MapAssets empty;
  for (const auto& [url, body] : cases) {
    // The allowed origin is echoed even on errors, as this distinct value shows.
    const auto response = fw::serve_asset(empty, kPolicy, true, url, "https://www.quorvel.com");
    EXPECT_EQ(response.status, 500) << url;
    EXPECT_EQ(text_of(response.body), body) << url;
    ASSERT_NE(response.header("Content-Type"), nullptr);
    EXPECT_EQ(*response.header("Content-Type"), "text/plain");
    ASSERT_NE(response.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*response.header("Access-Control-Allow-Origin"), "https://www.quorvel.com");
    // Error answers are text/plain and carry no page policy.
    EXPECT_EQ(response.header("Content-Security-Policy"), nullptr);
  }
}

TEST(ServeAsset, BrokenStreamsAreAnsweredLikeMissingFiles) {
  // The fixture's table with some streams replaced by bytes that do not decompress.
  const auto& fixture = qv::fixture_bundle();
  // Used as the stored stream of the chosen entries; it is static, so it lives for the whole
  // program.
  static constexpr std::uint8_t kBroken[] = {0x1b, 0xff, 0xff, 0xff, 0xff, 0x00};
  // Works on a copy of the fixture's entries, so the shared fixture is never changed.
  const auto with_broken = [&](std::vector<std::string_view> broken) {
    std::vector<qv::AssetEntry> entries(fixture.entries.begin(), fixture.entries.end());
    for (auto& entry : entries)
      if (std::find(broken.begin(), broken.end(), entry.key) != broken.end()) entry.compressed = kBroken;
    return entries;
  };
  // Built from the untouched fixture, to supply the expected bodies.
  const auto fixture_assets = qv::make_bundle_assets(fixture);

  {
    const auto entries = with_broken({"/assets/js/boot.js", "/docs/inline.html"});
    // Only the entries differ; hashes, pages and both indexes are reused, so the keys resolve as
    // before.
    const auto assets = qv::make_bundle_assets(qv::asset_bundle{entries, fixture.script_hashes, fixture.pages,
                                                                fixture.entry_index, fixture.page_index});
    // A file that fails to decompress falls back to the desktop page with status 200, and that
    // fallback page still carries its policy.
    for (const std::string_view url : {"qvapp://localhost/assets/js/boot.js", "qvapp://localhost/docs/inline"}) {
      const auto response = fw::serve_asset(*assets, kPolicy, true, url, kAllowOrigin);
      EXPECT_EQ(response.status, 200) << url;
      EXPECT_EQ(response.body, fixture_assets->get("/index.html").value()) << url;
      EXPECT_NE(response.header("Content-Security-Policy"), nullptr) << url;
    }
  }
  {
    const auto entries = with_broken({"/index.html"});
    const auto assets = qv::make_bundle_assets(qv::asset_bundle{entries, fixture.script_hashes, fixture.pages,
                                                                fixture.entry_index, fixture.page_index});
    const auto response = fw::serve_asset(*assets, kPolicy, true, "qvapp://localhost/no/such", kAllowOrigin);
    // When the desktop page itself is broken, the answer is the same 500 as when it is missing,
    // naming the requested path.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(text_of(response.body), "asset not found: no/such");
    // The rest of the table still serves.
    EXPECT_EQ(fw::serve_asset(*assets, kPolicy, true, "qvapp://localhost/assets/js/boot.js", kAllowOrigin).body,
              fixture_assets->get("/assets/js/boot.js").value());
  }
}

}  // namespace
