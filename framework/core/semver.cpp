// Semantic versions. Numeric identifiers compare by value at any length, so a long
// pre-release number never overflows; the three core numbers must fit in 64 bits.
#include "fw/semver.hpp"

#include <vector>

namespace fw {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::unexpected<std::string> bad(std::string_view text, std::string_view reason) {
  return fail("invalid version \"" + std::string(text) + "\": " + std::string(reason));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    auto at = s.find(sep, begin);
    parts.push_back(s.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin));
    if (at == std::string_view::npos) break;
    begin = at + 1;
  }
  return parts;
}

// Checks dot-separated identifiers; `numeric_rule` forbids leading zeros in numeric ones.
Result<> check_identifiers(std::string_view all, std::string_view text, std::string_view what,
                           bool numeric_rule) {
  if (all.empty()) return bad(text, std::string(what) + " is empty");
  for (auto id : split(all, '.')) {
    if (id.empty()) return bad(text, std::string(what) + " has an empty identifier");
    for (char c : id) {
      if (!is_identifier_char(c)) return bad(text, std::string(what) + " has a character other than [0-9A-Za-z-]");
    }
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return bad(text, std::string(what) + " has a numeric identifier with a leading zero");
    }
  }
  return {};
}

// Numeric strings by value: without leading zeros the longer is the larger.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
  };
  auto sa = strip(a);
  auto sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (auto c = sa.compare(sb); c != 0) return c <=> 0;
  // Equal values: let the written form decide ("1" before "01") so that the order stays total.
  return a.size() <=> b.size();
}

// Identifier lists in SemVer order: numeric by value and below alphanumeric, alphanumeric
// in ASCII order, and a list that is a prefix of the other is the lower.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto xs = split(a, '.');
  auto ys = split(b, '.');
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = is_digits(xs[i]);
    bool yn = is_digits(ys[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (xn && yn) {
      order = compare_numbers(xs[i], ys[i]);
    } else if (xn != yn) {
      order = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = xs[i].compare(ys[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return xs.size() <=> ys.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (auto ok = check_identifiers(build, text, "build metadata", false); !ok) return std::unexpected(ok.error());
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (auto ok = check_identifiers(pre, text, "pre-release", true); !ok) return std::unexpected(ok.error());
    v.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad(text, "expected major.minor.patch");
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view part = core[i];
    if (!is_digits(part)) return bad(text, "major, minor and patch must be numbers");
    if (part.size() > 1 && part[0] == '0') return bad(text, "a number has a leading zero");
    std::uint64_t value = 0;
    for (char c : part) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return bad(text, "a number does not fit in 64 bits");
      value = value * 10 + digit;
    }
    *fields[i] = value;
  }
  return v;
}

std::string SemVer::str() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering SemVer::precedence(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A pre-release comes before its release.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  return compare_identifiers(pre, other.pre);
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = precedence(other); c != 0) return c;
  // A release with build metadata counts as newer than the same release without.
  if (build.empty() || other.build.empty()) return !build.empty() <=> !other.build.empty();
  return compare_identifiers(build, other.build);
}

}  // namespace fw
