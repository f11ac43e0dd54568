// Address parsing: the part of the WHATWG URL Standard that the addresses the web view
// hands us need. No IDNA: a non-ASCII host of a special scheme is refused (the engine gives
// such hosts in their ASCII form already); no Windows drive-letter rules for file paths.
// Error texts never repeat the whole address, which may carry a password.
#include "fw/url.hpp"

#include <cstdint>
#include <vector>

namespace fw {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Valid only after is_hex: 'B' becomes 'b', and 'b' - 'a' + 10 gives 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Every parse error goes through here with a fixed reason, so the address itself never appears in
// the message.
std::unexpected<std::string> bad(std::string_view reason) {
  return fail("invalid address: " + std::string(reason));
}

// Percent-encode sets, cumulative as the standard defines them.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Every set covers control bytes and every byte above 0x7E, non-ASCII included. Each case lists
  // its whole set instead of adding to the one before. For example, an apostrophe is in
  // SpecialQuery but not in Query, and a backtick is in Fragment and Path but not in either query
  // set.
  if (c < 0x20 || c > 0x7E) return true;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return any_of(" \"<>`");
    case Set::Query:
      return any_of(" \"#<>");
    case Set::SpecialQuery:
      return any_of(" \"#<>'");
    case Set::Path:
      return any_of(" \"#<>?`{}");
    case Set::Userinfo:
      return any_of(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Each byte in the set becomes '%' and two uppercase hex digits: a space gives "%20" and 0xE9
// gives "%E9". Bytes are handled one at a time, so a multi-byte UTF-8 character gives one triple
// per byte.
void append_encoded(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, Set set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

// Special schemes get the stricter host parsing, backslash read as slash, and the special query
// set.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Used to drop an explicit port that equals the default. File and non-special schemes have no
// default, so their port is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0-led octal; nullopt when it is
// no number, a value above 2^32 when too large for any part.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as 31 and "017" as 15, while "08" gives nullopt because 8 is no octal digit. A
  // lone "0" stays decimal, and "0x" with nothing after gives 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping to 2^32 keeps the next multiplication from overflowing 64 bits.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays "too large" from here on
  }
  return value;
}

// Every dot splits, so "a..b" gives "a", "", "b" and a trailing dot gives a final empty part. The
// result is never empty, so callers take back() without checking its size.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    auto dot = host.find('.', begin);
    parts.push_back(host.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return parts;
}

// Whether the host is to be read as an IPv4 address: its last label is a number.
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored, so "1.2.3.4." tests "4". "09" counts as a number because it is
  // all digits, and parse_ipv4 then refuses it as octal. "example.com" is not a number, but
  // "a.0x10" is.
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return bad("IPv4 host has more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return bad("IPv4 host has a part that is no number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return bad("IPv4 host has a part above 255");
  }
  // The last number fills every byte the other parts left. With one part the limit is 2^32, with
  // two it is 2^24, and with four it is 2^8. For example, "127.1" gives 1 + (127 << 24), written
  // as 127.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return bad("IPv4 host is out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// "[...]" kept as written in lower case, after a check of its characters.
Result<std::string> parse_ipv6(std::string_view host) {
  // Only the brackets, at least one colon and the allowed characters are checked, and hex digits
  // are lower-cased: "[2001:DB8::1]" gives "[2001:db8::1]".
  if (host.size() < 2 || host.back() != ']') return bad("IPv6 host lacks its closing bracket");
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.find(':') == std::string_view::npos) return bad("IPv6 host has no colon");
  for (char c : inner) {
    if (!is_hex(c) && c != ':' && c != '.') return bad("IPv6 host has a character that is not allowed");
  }
  return "[" + to_lower(inner) + "]";
}

// The length is given explicitly so the leading NUL is one of the 17 forbidden characters; the
// literal alone would stop at it.
constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

// The host of a special address: percent-decoded, ASCII only, lower case, IPv4 normalised.
Result<std::string> parse_domain(std::string_view text) {
  if (!text.empty() && text.front() == '[') return parse_ipv6(text);
  std::string host;
  // Decoding happens before the checks, so "%41" becomes 'a' and "%2F" becomes a '/' that is then
  // refused. A '%' without two hex digits after it is kept, and then refused as forbidden.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      host += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      host += text[i];
    }
  }
  for (char& c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return bad("host is not ASCII");
    if (u < 0x20 || u == 0x7F || c == '%' || kForbiddenHost.find(c) != std::string_view::npos) {
      return bad("host has a character that is not allowed");
    }
    c = lower(c);
  }
  // The empty check comes after decoding, so an input that decodes to nothing still fails here.
  if (host.empty()) return bad("host is empty");
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// The host of a non-special address, kept as written apart from percent-encoding.
Result<std::string> parse_opaque_host(std::string_view text) {
  // Apart from a bracketed host, characters are only screened and C0-encoded, so case is kept and
  // non-ASCII bytes become %XX.
  if (!text.empty() && text.front() == '[') return parse_ipv6(text);
  for (char c : text) {
    if (kForbiddenHost.find(c) != std::string_view::npos) return bad("host has a character that is not allowed");
  }
  return encoded(text, Set::C0);
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  // An empty port, as in "host:", leaves no port at all.
  if (text.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return bad("port is not a number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check after each digit keeps the value far below the uint32 limit. Leading zeros are
    // accepted, so "0080" for http gives 80, which is then dropped as the default.
    if (value > 65535) return bad("port is above 65535");
  }
  auto port = static_cast<std::uint16_t>(value);
  if (default_port(scheme) == port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{port};
}

// Dot segments are also recognised percent-encoded, in any case, such as "%2E" or ".%2e".
bool is_single_dot(std::string_view s) { return s == "." || to_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = to_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments after the leading separator, with "." and ".." applied.
std::vector<std::string> parse_segments(std::string_view path, bool special) {
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    bool end = i == path.size();
    char c = end ? '\0' : path[i];
    if (end || c == '/' || (special && c == '\\')) {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      append_encoded(buffer, std::string_view(&path[i], 1), Set::Path);
    }
  }
  return segments;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  // Leading and trailing controls and spaces go; tabs and line breaks anywhere go.
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  std::string input;
  for (char c : text.substr(first, last - first)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t colon = 0;
  // The scheme must start with a letter and continue with letters, digits, '+', '-' or '.' up to a
  // colon, so "1http:x" fails.
  if (input.empty() || !is_alpha(input[0])) return bad("no scheme");
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return bad("no scheme");
  url.scheme_ = to_lower(std::string_view(input).substr(0, colon));
  const bool special = is_special(url.scheme_);

  // '#' ends everything before it, '?' everything before the query; neither can occur
  // unencoded in an authority or a path.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = encoded(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query_ = encoded(rest.substr(question + 1), special ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, question);
  }

  auto take_authority = [&](std::string_view& hier) {
    std::size_t end = 0;
    while (end < hier.size() && !is_slash(hier[end], special)) ++end;
    std::string_view authority = hier.substr(0, end);
    hier.remove_prefix(end);
    return authority;
  };

  // Splits user information, host and port off an authority and stores them.
  auto read_authority = [&](std::string_view authority) -> Result<> {
    // The last '@' splits, so in "u:p@ss@host" the user information is "u:p@ss" and its '@' is
    // encoded as %40. The first ':' separates username from password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto split = userinfo.find(':');
      url.username_ = encoded(userinfo.substr(0, split), Set::Userinfo);
      if (split != std::string_view::npos) url.password_ = encoded(userinfo.substr(split + 1), Set::Userinfo);
      if (authority.empty()) return bad("user information without a host");
    }
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    // A colon inside brackets belongs to an IPv6 host; the first colon outside them starts the
    // port.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
    std::string_view host_text = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      if (host_text.empty()) return bad("port without a host");
      auto port = parse_port(authority.substr(port_colon + 1), url.scheme_);
      if (!port) return std::unexpected(port.error());
      url.port_ = *port;
    }
    if (host_text.empty()) {
      if (special) return bad("host is empty");
      url.host_ = std::string();
      return {};
    }
    auto host = special ? parse_domain(host_text) : parse_opaque_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
    return {};
  };

  std::vector<std::string> segments;
  bool opaque_path = false;
  std::string_view hier = rest;
  if (url.scheme_ == "file") {
    url.host_ = std::string();
    if (hier.size() >= 2 && is_slash(hier[0], true) && is_slash(hier[1], true)) {
      hier.remove_prefix(2);
      std::string_view authority = take_authority(hier);
      if (!authority.empty()) {
        auto host = parse_domain(authority);
        if (!host) return std::unexpected(host.error());
        url.host_ = *host == "localhost" ? std::string() : std::move(*host);
      }
    }
    if (!hier.empty() && is_slash(hier[0], true)) hier.remove_prefix(1);
    segments = parse_segments(hier, true);
  } else if (special) {
    while (!hier.empty() && is_slash(hier[0], true)) hier.remove_prefix(1);
    if (auto done = read_authority(take_authority(hier)); !done) return std::unexpected(done.error());
    // Drops the separator that take_authority left before the path.
    if (!hier.empty()) hier.remove_prefix(1);
    segments = parse_segments(hier, true);
  } else if (hier.starts_with("//")) {
    hier.remove_prefix(2);
    if (auto done = read_authority(take_authority(hier)); !done) return std::unexpected(done.error());
    if (!hier.empty()) segments = parse_segments(hier.substr(1), false);
  } else if (hier.starts_with("/")) {
    segments = parse_segments(hier.substr(1), false);
  } else {
    // An address like "mailto:a@b" keeps its path as written apart from C0 encoding, and it has no
    // host.
    opaque_path = true;
    url.path_ = encoded(hier, Set::C0);
  }
  if (!opaque_path) {
    for (const auto& segment : segments) url.path_ += "/" + segment;
  }

  std::string& out = url.serialized_;
  out = url.scheme_ + ":";
  // A present host, even an empty one, writes "//". User information is written only when either
  // part is non-empty.
  if (url.host_) {
    out += "//";
    if (!url.username_.empty() || !url.password_.empty()) {
      out += url.username_;
      if (!url.password_.empty()) out += ":" + url.password_;
      out += "@";
    }
    out += *url.host_;
    if (url.port_) out += ":" + std::to_string(*url.port_);
  } else if (!opaque_path && segments.size() > 1 && segments.front().empty()) {
    // Without this a path starting "//" would read back as an authority.
    out += "/.";
  }
  out += url.path_;
  if (url.query_) out += "?" + *url.query_;
  if (url.fragment_) out += "#" + *url.fragment_;
  return url;
}

std::string Url::origin() const {
  // File addresses have an opaque origin, like every address without a host.
  if (!host_ || host_->empty() || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

}  // namespace fw
