#include "fw/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::size_t valid_prefix;
  std::string lossy;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::vector<Case> cases() {
  return {
      {"empty", "", 0, ""},
      {"ascii", "plain text", 10, "plain text"},
      {"hangul", "다온비", 9, "다온비"},
      {"four byte", "\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      {"U+FFFF", "\xEF\xBF\xBF", 3, "\xEF\xBF\xBF"},
      {"lone continuation", "a\x80z", 1, "a" + R + "z"},
      {"overlong two byte", "\xC0\x80", 0, R + R},
      {"overlong three byte", "\xE0\x80\x80", 0, R + R + R},
      {"encoded surrogate", "\xED\xA0\x80", 0, R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, R + R + R + R},
      {"invalid lead F5", "\xF5\x80", 0, R + R},
      {"truncated at end", "ok\xE2\x82", 2, "ok" + R},
      {"truncated before ascii", "\xE2\x82" "A", 0, R + "A"},
      {"truncated four byte", "\xF0\x9F\x98", 0, R},
      {"0xFF", "x\xFFy", 1, "x" + R + "y"},
      // The bad byte sits past an eight-byte ASCII run.
      {"after a long ascii run", "0123456789abc\x80xyz", 13, "0123456789abc" + R + "xyz"},
      {"hangul then bad", "한\xC3", 3, "한" + R},
      // Runs of three-byte sequences, up to their edges.
      {"three-byte edges", "\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF다a", 13, "\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF다a"},
      {"surrogate after hangul", "다온\xED\xA0\x80", 6, "다온" + R + R + R},
      {"overlong after hangul", "다온\xE0\x9F\xBF", 6, "다온" + R + R + R},
      {"cut after hangul", "다온\xEB\x8B", 6, "다온" + R},
      {"ascii inside a hangul run", "다온비 다온비", 19, "다온비 다온비"},
  };
}

TEST(Utf8, ValidityPrefixAndLossyDecode) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fw::valid_utf8_prefix(c.bytes), c.valid_prefix);
    EXPECT_EQ(fw::is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size());
    EXPECT_EQ(fw::lossy_utf8(c.bytes), c.lossy);
    // The decoded text is always valid.
    EXPECT_TRUE(fw::is_valid_utf8(fw::lossy_utf8(c.bytes)));
  }
}

TEST(Utf8, ByteSpanOverloadsAgree) {
  const std::vector<std::uint8_t> bytes = {'a', 0xE2, 0x82, 0xAC, 0xFF};
  EXPECT_FALSE(fw::is_valid_utf8(std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(fw::lossy_utf8(std::span<const std::uint8_t>(bytes)), "a\xE2\x82\xAC" + R);
}

}  // namespace
