// Serving the embedded bundle: request resolution, fallbacks, content types and the
// policy of page answers. Keys only ever name entries of the constant asset table, so a
// ".." segment cannot reach a file outside it: no file system is touched.
#include "fw/asset_server.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "fw/origin.hpp"
#include "fw/utf8.hpp"

namespace fw {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%': "a%41b" becomes "aAb", while "%4" and "%zz" are copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // The decoded byte may be anything, '/' included, so an encoded slash splits a segment
        // later in asset_key.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// What follows the bundle origin in `url`, or nothing when the URL is not under it. The
// origin must end there: "qvapp://localhost.example/" is another host.
std::optional<std::string_view> strip_origin(std::string_view url) {
  // Tries the bundle scheme origin first, then the http form. The first one that is a prefix and
  // is followed by nothing or '/' is used.
  for (const std::string_view origin : {kBundleOrigin, kBundleHttpOrigin}) {
    if (!url.starts_with(origin)) continue;
    const std::string_view rest = url.substr(origin.size());
    if (rest.empty() || rest.front() == '/') return rest;
  }
  return std::nullopt;
}

bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view signature) {
  if (body.size() < signature.size()) return false;
  for (std::size_t i = 0; i < signature.size(); ++i)
    if (body[i] != static_cast<std::uint8_t>(signature[i])) return false;
  return true;
}

char ascii_lower(std::uint8_t b) { return static_cast<char>((b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b); }

bool is_html_space(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }

// After optional white space, one of the usual document starts followed by a space or
// ">"; letters compared without regard to case.
bool looks_like_html(std::span<const std::uint8_t> body) {
  std::size_t at = 0;
  while (at < body.size() && is_html_space(body[at])) ++at;
  for (const std::string_view start : {"<!doctype html", "<html", "<head", "<body"}) {
    // Requires at least one byte past the start string so the byte after it can be read.
    if (body.size() - at <= start.size()) continue;
    bool same = true;
    // Body bytes are lower-cased for the comparison, and the start strings are already lower case.
    for (std::size_t i = 0; i < start.size() && same; ++i) same = ascii_lower(body[at + i]) == start[i];
    const std::uint8_t next = body[at + start.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

using namespace std::string_view_literals;

// The type a body's first bytes give, when they are a signature we know.
std::optional<std::string_view> sniffed_type(std::span<const std::uint8_t> body) {
  // Checked in table order before the HTML test; the first signature that prefixes the body
  // decides the type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSignatures{{
      {"wOF2\x00\x01\x00\x00"sv, "application/font-woff"sv},
      {"wOFF\x00\x01\x00\x00"sv, "application/font-woff"sv},
      {"\x89PNG\r\n\x1a\n"sv, "image/png"sv},
      {"\xff\xd8\xff"sv, "image/jpeg"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"%PDF-"sv, "application/pdf"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"\x1f\x8b\x08"sv, "application/gzip"sv},
      {"\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
  }};
  for (const auto& [signature, type] : kSignatures)
    if (starts_with_bytes(body, signature)) return type;
  if (looks_like_html(body)) return "text/html"sv;
  return std::nullopt;
}

// Takes what follows the last dot, or the whole path when there is none, so "app.min.js" gives js.
// Names not in the table, including names without a dot, get text/html.
std::string_view type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"txt", "text/plain"},
      {"ico", "image/vnd.microsoft.icon"},
  }};
  for (const auto& [name, type] : kTypes)
    if (extension == name) return type;
  return "text/html";
}

// Splits on single spaces, so "'self' data:" gives two sources and an empty value gives none.
std::vector<std::string> split_sources(std::string_view value) {
  std::vector<std::string> sources;
  if (value.empty()) return sources;
  for (std::size_t start = 0;;) {
    const std::size_t space = value.find(' ', start);
    sources.emplace_back(value.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return sources;
}

}  // namespace

std::string asset_request_path(std::string_view url) {
  // Query and fragment are cut before the origin is stripped. A URL outside the bundle origin
  // leaves an empty path and so asks for index.html.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path = strip_origin(url).value_or(std::string_view());
  if (path.ends_with('/')) path.remove_suffix(1);
  // Percent escapes are decoded before the text passes through lossy_utf8.
  std::string decoded = lossy_utf8(percent_decode(path));
  // A bare origin, or one followed only by a slash, names index.html. Otherwise one leading slash
  // is dropped, so /docs/a%20b.html becomes docs/a b.html and /docs/ becomes docs.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// Splits on both '/' and '\', drops empty and "." segments, and puts '/' before each kept segment,
// so docs\.\a.html and /docs//a.html both give /docs/a.html. A ".." segment is kept like any
// other. The loop runs while start <= size so the last segment is taken, and an empty path gives
// an empty key.
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  return key;
}

std::string_view asset_content_type(std::string_view path, std::span<const std::uint8_t> body) {
  // A .svg name is typed by its extension, so sniffing never applies to it.
  if (path.ends_with(".svg")) return type_by_extension(path);
  if (const auto sniffed = sniffed_type(body)) return *sniffed;
  return type_by_extension(path);
}

std::string page_policy(const CspPolicy& policy, bool modify, std::span<const CspHash> hashes) {
  std::map<std::string, std::vector<std::string>> directives;
  // Directives go into a sorted map, so the output lists them by name whatever order the policy
  // had.
  for (const auto& [name, value] : policy) directives[name] = split_sources(value);

  // When modify is set, each kind with at least one hash gets 'self' once, followed by its hashes;
  // the directive is created if the policy lacked it. A kind without hashes leaves its directive
  // untouched.
  if (modify) {
    for (const auto& [name, kind] : {std::pair{"script-src", CspHash::Kind::Script},
                                     std::pair{"style-src", CspHash::Kind::Style}}) {
      std::vector<std::string> collected;
      for (const CspHash& hash : hashes)
        if (hash.kind == kind) collected.emplace_back(hash.text);
      if (collected.empty()) continue;
      std::vector<std::string>& sources = directives[name];
      if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
      sources.insert(sources.end(), collected.begin(), collected.end());
    }
  }

  // Each directive is written as its name and sources separated by spaces, and directives are
  // joined by "; ".
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (i) out += ' ';
      out += sources[i];
    }
  }
  return out;
}

AssetResponse serve_asset(const Assets& assets, const CspPolicy& policy, bool modify_csp, std::string_view url,
                          std::string_view allow_origin) {
  const std::string path = asset_request_path(url);
  const std::string key = asset_key(path);

  std::string found_key;
  std::optional<std::vector<std::uint8_t>> body;
  // Lookup order is the key, key.html, key/index.html and then the root index. A request for about
  // tries /about, /about.html, /about/index.html and /index.html, so unknown paths get the root
  // page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    body = assets.get(candidate);
    if (body) {
      found_key = candidate;
      break;
    }
  }

  AssetResponse response;
  // Added to every answer, the not-found one included.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(allow_origin));
  if (!body) {
    // Reached only when even /index.html is missing from the assets.
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    const std::string text = "asset not found: " + path;
    response.body.assign(text.begin(), text.end());
    return response;
  }

  // The type comes from the requested path and the body, not from the key that was found.
  const std::string_view type = asset_content_type(path, *body);
  response.headers.emplace_back("Content-Type", std::string(type));
  // HTML is judged by the found key, so a fallback to index.html also gets the page policy, with
  // hashes looked up under that key. Its body goes through lossy_utf8 before it is sent.
  if (found_key.ends_with(".html")) {
    const std::string text = lossy_utf8(std::span<const std::uint8_t>(*body));
    response.body.assign(text.begin(), text.end());
    response.headers.emplace_back("Content-Security-Policy",
                                  page_policy(policy, modify_csp, assets.policy_hashes(found_key)));
  } else {
    response.body = std::move(*body);
  }
  return response;
}

}  // namespace fw
