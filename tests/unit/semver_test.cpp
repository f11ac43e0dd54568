/*
 * Checks fw::SemVer's parser, its text output and its two comparisons against fixed tables.
 * Accepted strings must split into major, minor, patch, pre-release and build parts and print back
 * unchanged. Rejected strings must give an error that mentions "invalid version". The order tests
 * walk ascending chains pair by pair. They also set precedence(), which ignores build metadata,
 * against operator<=>, which does not.
 */
#include "fw/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses text for the order tests. A failed parse is recorded as a non-fatal failure and a default
// SemVer is returned, so the loop goes on and the comparisons that follow fail on their own.
fw::SemVer v(const std::string& text) {
  auto parsed = fw::SemVer::parse(text);
  // error() is read only when there is no value, because there is no error to read from a
  // successful result.
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(fw::SemVer{});
}

// str() must give the input back byte for byte. For example, "1.0.0-x-y-z.--+build-7.001" keeps
// its hyphen-only identifier and the leading zero of 001 in the build. The last case puts the
// uint64 maximum in the major part.
TEST(SemVerParse, ReadsPartsAndWritesCanonicalText) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::string pre, build;
  };
  const std::vector<Case> cases = {
      {"0.1.5", 0, 1, 5, "", ""},
      {"1.2.3-beta.1", 1, 2, 3, "beta.1", ""},
      {"1.2.3+2", 1, 2, 3, "", "2"},
      {"1.0.0-x-y-z.--+build-7.001", 1, 0, 0, "x-y-z.--", "build-7.001"},
      {"1.0.0-0a.0", 1, 0, 0, "0a.0", ""},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = fw::SemVer::parse(c.text);
    // ASSERT_TRUE stops the test before the -> accesses below read a missing value.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->major, c.major);
    EXPECT_EQ(parsed->minor, c.minor);
    EXPECT_EQ(parsed->patch, c.patch);
    EXPECT_EQ(parsed->pre, c.pre);
    EXPECT_EQ(parsed->build, c.build);
    EXPECT_EQ(parsed->str(), c.text);
  }
}

// Each string breaks one rule. Examples are a leading zero in a numeric part ("01.2.3",
// "1.2.3-01"), too few or too many core parts, and an empty identifier ("1.2.3-", "a..b", a
// trailing "."). Others have a character outside letters, digits and hyphen ("a_b", "v", spaces),
// a second "+", or a major one past the uint64 maximum.
TEST(SemVerParse, RefusesWhatIsNoSemanticVersion) {
  const std::vector<std::string> bad = {
      "",         "01.2.3",    "1.02.3",    "1.2.03",      "1.2",     "1.2.3.4",
      "1.2.3-",   "1.2.3+",    "1.2.3-01",  "1.2.3-a..b",  "1.2.3-a_b", "1.2.3+a+b",
      "v1.2.3",   " 1.2.3",    "1.2.3 ",    "1..3",        "a.b.c",   "-1.2.3",
      "18446744073709551616.0.0",           "1.2.3-beta.",  "1.2.3+.x",
  };
  for (const auto& text : bad) {
    auto parsed = fw::SemVer::parse(text);
    ASSERT_FALSE(parsed.has_value()) << "accepted \"" << text << "\"";
    EXPECT_NE(parsed.error().find("invalid version"), std::string::npos) << parsed.error();
  }
}

// Only neighbouring pairs are compared. The chains cover these rules: numeric identifiers compare
// as numbers, so 2 < 10, and a numeric identifier longer than 64 bits still sorts before a letter.
// Letters sort in ASCII order, so "A" < "Z" < "a". Under operator<=> build metadata is ordered as
// well, and "+01" sorts after "+1".
TEST(SemVerOrder, AscendingChainsCompareStrictly) {
  // Each list is in strictly ascending order under operator<=>.
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"0.1.5-rc.1", "0.1.5", "0.1.5+2", "0.1.6-beta.1", "0.1.6", "0.2.0", "1.0.0"},
      {"1.9.0", "1.10.0", "1.11.0", "2.0.0"},
      {"1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.1"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999999", "1.0.0-a"},
      {"1.0.0-A", "1.0.0-Z", "1.0.0-a"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      auto lo = v(chain[i]);
      auto hi = v(chain[i + 1]);
      EXPECT_TRUE(lo < hi) << chain[i] << " < " << chain[i + 1];
      EXPECT_TRUE(hi > lo) << chain[i + 1] << " > " << chain[i];
      EXPECT_FALSE(lo == hi) << chain[i] << " == " << chain[i + 1];
    }
  }
}

// precedence() ties "0.1.5+2" with "0.1.5". operator<=> breaks that tie on the build part: a
// version without one comes first, and "+a" comes before "+b".
TEST(SemVerOrder, PrecedenceIgnoresBuildMetadataButOrderingDoesNot) {
  struct Case {
    std::string a, b;
    std::strong_ordering precedence, order;
  };
  const std::vector<Case> cases = {
      {"0.1.5+2", "0.1.5", std::strong_ordering::equal, std::strong_ordering::greater},
      {"0.1.5+a", "0.1.5+b", std::strong_ordering::equal, std::strong_ordering::less},
      {"0.1.5+b.1", "0.1.5+b.1", std::strong_ordering::equal, std::strong_ordering::equal},
      {"0.1.5-rc.1+9", "0.1.5", std::strong_ordering::less, std::strong_ordering::less},
      {"0.1.6-beta.1", "0.1.5+99", std::strong_ordering::greater, std::strong_ordering::greater},
      {"1.2.3", "1.2.3", std::strong_ordering::equal, std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto a = v(c.a);
    auto b = v(c.b);
    EXPECT_TRUE(a.precedence(b) == c.precedence);
    EXPECT_TRUE((a <=> b) == c.order);
    // == must agree with operator<=> and not with precedence(). It is true only where order is
    // equal.
    EXPECT_EQ(a == b, c.order == 0);
  }
}

}  // namespace
