/*
 * Tests for the qv JSON layer. check_json_text validates a text and returns an expected-like
 * result whose error is a full message with line and column. read_json_text parses into a Json
 * value and refuses input with the same messages. render_json writes compact text with members
 * sorted by key bytes. The tests compare whole messages and fuzz damaged documents against
 * Json::accept, then round-trip values through render_json and read_json_text. Tests share no
 * state beyond the two text-building helpers.
 */
#include "src/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using qv::Json;

// Writes `levels` copies of open, then inner, then `levels` copies of close. For example,
// nested(2, "[", "]", "{}") gives "[[{}]]", which is three levels deep counting the inner object.
// With zero levels only inner is returned.
std::string nested(int levels, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Alternating arrays and objects: [{"k":[{"k":...}]}]
std::string mixed(int levels) {
  // Even steps open an array and odd steps open an object whose key "k" holds the next level.
  // Closers are prepended to tail so they come out in reverse order. For example, mixed(3) builds
  // text "[{\"k\":[" and tail "]}]", giving "[{\"k\":[]}]".
  std::string text, tail;
  for (int i = 0; i < levels; ++i) {
    text += i % 2 == 0 ? "[" : "{\"k\":";
    tail.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return text + tail;
}

// The cases sit at the edges of acceptance. 1e-400 underflows but is still valid, and the 20-digit
// and 30-digit integers exceed 64 bits. DEL (0x7f) is allowed raw in a string. nested(126, "[",
// "]", "{}") reaches exactly 127 levels, as do the other three deep cases.
TEST(CheckJsonText, AcceptsValidTexts) {
  const std::vector<std::string> cases = {
      "null", "true", "false", "[]", "{}", "5", "\"\"", "\"계산기\"", "-0", "0", "-0.0", "0.5e-3",
      "1E+2", "-12.25e10", "1e-400", "1.7976931348623157e308", "18446744073709551616",
      "123456789012345678901234567890",
      " \t\r\n{} \t\r\n", "[ 1 , 2 ]", "{ \"a\" : [ 1 , { \"b\" : null } ] , \"c\" : \"d\" }",
      "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uAC00\"", "\"\\ud83d\\ude00\"", "\"\\uDBFF\\uDFFF\"",
      "\"\x7f\"",
      // UTF-8 at the edges of each sequence length and around the surrogates
      "\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"",
      nested(127, "[", "]"), nested(127, "{\"a\":", "}", "1"), mixed(127), nested(126, "[", "]", "{}"),
  };
  for (const auto& text : cases) {
    // The trace is cut to 80 characters so the deep cases do not flood the failure output.
    SCOPED_TRACE(text.substr(0, 80));
    auto checked = qv::check_json_text(text);
    // gtest evaluates the streamed error() only when the expectation fails, so error() is never
    // read from a result that holds a value.
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

// Refusals: the whole message, so the place and the wording are both checked. Columns
// count characters; lines end at LF.
TEST(CheckJsonText, RefusesWithPlaceAndReason) {
  // text is a string_view so that "1\0"sv keeps its embedded NUL and has length 2. The other
  // entries convert from C strings and stop at their terminator.
  struct Case {
    std::string_view text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of text; expected a value at line 1 column 1"},
      {" \n\t", "unexpected end of text; expected a value at line 2 column 2"},
      {"{} x", "unexpected 'x'; expected end of text after the value at line 1 column 4"},
      {"1 2", "unexpected '2'; expected end of text after the value at line 1 column 3"},
      {"[] []", "unexpected '['; expected end of text after the value at line 1 column 4"},
      {"1\0"sv, "unexpected control character U+0000; expected end of text after the value at line 1 column 2"},
      {"\v1", "unexpected control character U+000B; expected a value at line 1 column 1"},
      {"\f1", "unexpected control character U+000C; expected a value at line 1 column 1"},
      {"\xC2\xA0" "1", "unexpected character U+00A0; expected a value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "unexpected character U+FEFF; expected a value at line 1 column 1"},
      {"[가]", "unexpected character U+AC00; expected a value or ']' at line 1 column 2"},
      {"[\xFF]", "unexpected byte 0xFF (not UTF-8); expected a value or ']' at line 1 column 2"},
      {"[", "unexpected end of text; expected a value or ']' at line 1 column 2"},
      {"[1,]", "unexpected ']'; expected a value at line 1 column 4"},
      {"[1 2]", "unexpected '2'; expected ',' or ']' after an array element at line 1 column 4"},
      {"[1}", "unexpected '}'; expected ',' or ']' after an array element at line 1 column 3"},
      {"{1:2}", "unexpected '1'; expected a string key or '}' at line 1 column 2"},
      {"{\"a\":1,}", "unexpected '}'; expected a string key at line 1 column 8"},
      {"{\"a\" 1}", "unexpected '1'; expected ':' after an object key at line 1 column 6"},
      {"{\"a\":}", "unexpected '}'; expected a value at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "unexpected '\"'; expected ',' or '}' after an object member at line 1 column 8"},
      {"{\"a\":1]", "unexpected ']'; expected ',' or '}' after an object member at line 1 column 7"},
      {"01", "number with a leading zero at line 1 column 1"},
      {"[-007]", "number with a leading zero at line 1 column 3"},
      {"+1", "unexpected '+'; expected a value at line 1 column 1"},
      {".5", "unexpected '.'; expected a value at line 1 column 1"},
      {"-", "unexpected end of text; expected a digit after '-' at line 1 column 2"},
      {"-x", "unexpected 'x'; expected a digit after '-' at line 1 column 2"},
      {"1.", "unexpected end of text; expected a digit after '.' at line 1 column 3"},
      {"1.e5", "unexpected 'e'; expected a digit after '.' at line 1 column 3"},
      {"1e", "unexpected end of text; expected a digit in the exponent at line 1 column 3"},
      {"1e+", "unexpected end of text; expected a digit in the exponent at line 1 column 4"},
      {"0x10", "unexpected 'x'; expected end of text after the value at line 1 column 2"},
      {"tru", "unexpected end of text; expected 'true' at line 1 column 4"},
      {"nul1", "unexpected '1'; expected 'null' at line 1 column 4"},
      {"False", "unexpected 'F'; expected a value at line 1 column 1"},
      {"NaN", "unexpected 'N'; expected a value at line 1 column 1"},
      {"'a'", "unexpected '''; expected a value at line 1 column 1"},
      {"\"abc", "unexpected end of text; expected '\"' to close the string at line 1 column 5"},
      {"\"a\nb\"", "unescaped control character U+000A in a string at line 1 column 3"},
      {"\"a\tb\"", "unescaped control character U+0009 in a string at line 1 column 3"},
      {"\"\x1f\"", "unescaped control character U+001F in a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape: unexpected 'x' after '\\'; expected one of \" \\ / b f n r t u at line 1 column 2"},
      {"\"\\", "unexpected end of text; expected an escape character after '\\' at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape: expected four hexadecimal digits after '\\u' at line 1 column 2"},
      {"\"\\u12\"", "invalid escape: expected four hexadecimal digits after '\\u' at line 1 column 2"},
      // lone surrogate escapes
      {"\"\\ud800\"",
       "lone high surrogate \\ud800 in a string; expected a low surrogate escape \\udc00-\\udfff after it at line 1 column 2"},
      {"\"a\\uDBFFb\"",
       "lone high surrogate \\uDBFF in a string; expected a low surrogate escape \\udc00-\\udfff after it at line 1 column 3"},
      {"\"\\ud800\\u0041\"",
       "lone high surrogate \\ud800 in a string; expected a low surrogate escape \\udc00-\\udfff after it at line 1 column 2"},
      {"\"\\ud800\\ud800\"",
       "lone high surrogate \\ud800 in a string; expected a low surrogate escape \\udc00-\\udfff after it at line 1 column 2"},
      {"\"\\udc00\"", "lone low surrogate \\udc00 in a string; expected a high surrogate escape before it at line 1 column 2"},
      {"\"\\uDFFF\"", "lone low surrogate \\uDFFF in a string; expected a high surrogate escape before it at line 1 column 2"},
      {"\"\\ud83d\\ude00\\ude00\"",
       "lone low surrogate \\ude00 in a string; expected a high surrogate escape before it at line 1 column 14"},
      // ill-formed UTF-8 in strings: overlongs, encoded surrogates, above U+10FFFF, stray and cut bytes
      {"\"\xC0\xAF\"", "invalid UTF-8 byte 0xC0 in a string at line 1 column 2"},
      {"\"\xC1\xBF\"", "invalid UTF-8 byte 0xC1 in a string at line 1 column 2"},
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 byte 0xE0 in a string at line 1 column 2"},
      {"\"\xF0\x80\x80\xAF\"", "invalid UTF-8 byte 0xF0 in a string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 byte 0xED in a string at line 1 column 2"},
      {"\"\xED\xBF\xBF\"", "invalid UTF-8 byte 0xED in a string at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 byte 0xF4 in a string at line 1 column 2"},
      {"\"\xF5\x80\x80\x80\"", "invalid UTF-8 byte 0xF5 in a string at line 1 column 2"},
      {"\"\x80\"", "invalid UTF-8 byte 0x80 in a string at line 1 column 2"},
      {"\"\xFF\"", "invalid UTF-8 byte 0xFF in a string at line 1 column 2"},
      {"\"가나\xEA\xB0\"", "invalid UTF-8 byte 0xEA in a string at line 1 column 4"},
      {"\"가\xEA\xB0", "invalid UTF-8 byte 0xEA in a string at line 1 column 3"},
      {"\"\xF0\x9F\x98\"", "invalid UTF-8 byte 0xF0 in a string at line 1 column 2"},
      {"\"\xE2\x82\xAC\x80\"", "invalid UTF-8 byte 0x80 in a string at line 1 column 3"},
      // places: characters, not bytes, and LF or CR LF ends a line
      {"[\n  \"가나다\", 1,\n  \"라\" 2\n]", "unexpected '2'; expected ',' or ']' after an array element at line 3 column 7"},
      {"[1,\r\n2 3]", "unexpected '3'; expected ',' or ']' after an array element at line 2 column 3"},
      {"{\"이름\":\n\"값\"\n,\n}", "unexpected '}'; expected a string key at line 4 column 1"},
  };
  // Both entry points run on every case. ASSERT_FALSE stops the case before error() could be read
  // from a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto checked = qv::check_json_text(c.text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
    // Reading refuses the same way.
    auto read = qv::read_json_text(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.message);
  }
}

// The limit is 127 open levels, and the error points at the first opener of level 128. An object
// level "{\"a\":" is five characters wide, so 127 of them fill columns 1 to 635 and the refusal is
// at 636. mixed(128) opens 64 arrays and 63 objects before level 128, so the refusal is at 64 +
// 315 + 1 = 380.
TEST(CheckJsonText, RefusesTheHundredTwentyEighthLevel) {
  struct Case {
    std::string text;
    std::string column;
  };
  const std::string message = "nesting deeper than 127 levels of arrays and objects at line 1 column ";
  // Last case: the outer '[' is column 1, and nested(126) fills columns 2 to 253 reaching depth
  // 127 before closing. The ',' is at column 254. The second run's 127th '[' lands at column 381
  // at depth 128, so levels already closed are not counted.
  const std::vector<Case> cases = {
      {nested(128, "[", "]"), "128"},
      {nested(128, "{\"a\":", "}", "1"), std::to_string(127 * 5 + 1)},
      {mixed(128), std::to_string(64 + 63 * 5 + 1)},
      // the limit counts open levels, not brackets seen
      {"[" + nested(126, "[", "]") + "," + nested(127, "[", "]") + "]", "381"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto checked = qv::check_json_text(c.text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), message + c.column);
  }
  // Sibling containers at level 127 are all fine.
  EXPECT_TRUE(qv::check_json_text(nested(126, "[", "]", "[],[],{}")).has_value());
}

// Random one- and two-byte damage to a document that uses every construct; the
// validator and nlohmann's own strict reader must agree on every result, numbers beyond
// the double range included. (Depth and a byte-order mark, where they differ by design,
// cannot arise.)
TEST(CheckJsonText, AgreesWithAStrictReaderOnDamagedDocuments) {
  // The seed mixes objects, arrays, raw multibyte UTF-8, a negative fraction, an exponent, all
  // three literals, every escape and a surrogate pair. Damage therefore lands on every construct
  // the validator handles. The seed is checked first so each round starts from a valid text.
  const std::string seed =
      "{\"version\":1,\"seq\":12,\"saved\":[{\"id\":\"L12\",\"name\":\"연봉 실수령액 😀\",\"v\":{\"pay\":-3500000.25,"
      "\"r\":2.5e-3,\"kids\":[0,1,true,false,null]},\"memo\":\"줄\\n바꿈 \\\"따옴\\\" \\u00e9\\ud83d\\ude00\\/\"}],"
      "\"trash\":[],\"acts\":[{\"at\":\"2025-01-02\",\"go\":\"/c/salary\"}]}";
  ASSERT_TRUE(qv::check_json_text(seed).has_value());
  // A fixed seed makes the 30000 rounds and any failing text reproducible.
  std::mt19937 rng(20250102);
  // These bytes are likely to produce near-valid structure, such as brackets, separators, number
  // and literal characters, whitespace and DEL. Damage then often reaches deeper checks instead of
  // failing at once.
  const std::string interesting = "{}[]\",:\\/-+.0123456789eEtrufalsn \t\r\n\x7f";
  int refused = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seed;
    // Each round applies one or two edits.
    const int edits = 1 + static_cast<int>(rng() % 2);
    for (int e = 0; e < edits; ++e) {
      // at ranges from 0 to size inclusive, so an insert can append at the end. Replace and erase
      // skip the edit when at equals size.
      const std::size_t at = rng() % (text.size() + 1);
      // One time in three the byte is any of the 256 values, which exercises invalid UTF-8.
      // Otherwise it is drawn from the interesting set.
      const char byte = rng() % 3 == 0 ? static_cast<char>(rng() % 256) : interesting[rng() % interesting.size()];
      // The three cases replace, insert or erase one byte.
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = byte;
          break;
        case 1:
          text.insert(at, 1, byte);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    const bool ours = qv::check_json_text(text).has_value();
    // A text containing NUL must be refused by our check alone, since the comparison with nlohmann
    // would not be meaningful there.
    if (text.find('\0') != std::string::npos) {
      // nlohmann stops reading at a NUL byte; a NUL is never valid in a JSON text
      ASSERT_FALSE(ours) << text;
      continue;
    }
    // nlohmann refuses a double overflow (say 2.5e993) too
    const bool theirs = Json::accept(text);
    // The streamed text is the damaged document, so a disagreement shows the exact input to
    // replay.
    ASSERT_EQ(ours, theirs) << text;
    // Refusals are counted so the end of the test can require that most rounds were actually
    // broken.
    refused += ours ? 0 : 1;
  }
  // The damage must mostly break the document, or the comparison proves little.
  EXPECT_GT(refused, 20000);
}

// The reader chooses uint64 for any non-negative integer that fits, even below the int64 maximum.
// It chooses int64 for negative integers and for "-0", and double for anything with a fraction, an
// exponent or outside both integer ranges. For example, "-9223372036854775809" is one below the
// int64 minimum and becomes a double. 1e-400 reads as 0.0 rather than being refused.
TEST(ReadJsonText, KeepsIntegersAsIntegersWhenTheyFit) {
  struct Case {
    std::string text;
    Json expected;  // its type is the type the reader must choose
  };
  const std::vector<Case> cases = {
      {"0", Json(0u)},
      {"42", Json(42u)},
      {"-1", Json(std::int64_t{-1})},
      {"-0", Json(std::int64_t{0})},
      {"9223372036854775807", Json(std::uint64_t{9223372036854775807ull})},
      {"9223372036854775808", Json(std::uint64_t{9223372036854775808ull})},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Json(-9223372036854775809.0)},
      {"18446744073709551615", Json(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"1.0", Json(1.0)},
      {"1e2", Json(100.0)},
      {"-0.0", Json(-0.0)},
      {"1e-400", Json(0.0)},
      {"1.7976931348623157e308", Json(std::numeric_limits<double>::max())},
      {"1" + std::string(308, '0'), Json(1e308)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto read = qv::read_json_text(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    // The Json type is compared first so the integer kinds are told apart. Floats are then
    // compared bit for bit, because EXPECT_EQ would treat -0.0 and 0.0 as equal.
    ASSERT_EQ(read->type(), c.expected.type());
    if (c.expected.is_number_float())
      EXPECT_EQ(std::bit_cast<std::uint64_t>(read->get<double>()), std::bit_cast<std::uint64_t>(c.expected.get<double>()));
    else
      EXPECT_EQ(qv::render_json(*read), qv::render_json(c.expected));
  }
}

// Infinity has no JSON form: a number beyond the double range is no valid JSON text, for
// the check and the reader alike (one test for every file and command), with one message.
TEST(CheckJsonText, RefusesNumbersBeyondTheDoubleRange) {
  // Any number that rounds beyond the largest finite double is refused, including
  // 1.7976931348623159e308 and 400 nines. The place is the number's first character, including its
  // '-'. In the key case '{' is column 1, the quoted two-character key takes columns 2 to 5, ':'
  // is column 6 and the number starts at column 7.
  struct Case {
    std::string text;
    std::string place;
  };
  const std::vector<Case> cases = {
      {"1e400", "line 1 column 1"},
      {"-1e400", "line 1 column 1"},
      {"1.7976931348623159e308", "line 1 column 1"},
      {"[1,\n 1e309]", "line 2 column 2"},
      {"{\"x\":1e400}", "line 1 column 6"},
      {"{\"금액\":2" + std::string(308, '0') + "}", "line 1 column 7"},
      {"-" + std::string(400, '9'), "line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string message = "number out of the double-precision range at " + c.place;
    auto checked = qv::check_json_text(c.text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), message);
    auto read = qv::read_json_text(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), message);
  }
}

// The expected Json values carry exact types, so "5" must read as unsigned. The escaped string
// must decode to raw UTF-8, with the surrogate pair joined into one four-byte sequence.
TEST(ReadJsonText, ReadsWholeDocumentsOfEveryKind) {
  struct Case {
    std::string text;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"null", Json(nullptr)},
      {" [] ", Json::array()},
      {"5", Json(5u)},
      {"\"이 PC\"", Json("이 PC")},
      {"true", Json(true)},
      {"\"\\u00e9\\ud83d\\ude00\\/\\n\"", Json("\xC3\xA9\xF0\x9F\x98\x80/\n")},
      {"{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", Json{{"a", {1u, {{"b", nullptr}}}}, {"c", "d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = qv::read_json_text(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

// Three distinct keys remain, and each repeated key keeps only its last value.
TEST(ReadJsonText, LastOfDuplicateKeysWins) {
  auto read = qv::read_json_text(R"({"a":1,"b":2,"a":3,"n":{"x":1},"n":{"y":2}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)["a"], 3u);
  // The later object replaces the earlier one; nothing is merged.
  EXPECT_EQ((*read)["n"], (Json{{"y", 2u}}));
}

// Keys sort by raw bytes, so "B" (0x42) comes before "a" (0x61). In the wide case the empty key
// sorts first and DEL sorts after the other ASCII keys. Multibyte keys sort after all ASCII, in
// the same order as their code points.
TEST(RenderJson, OrdersMembersByKeyBytes) {
  Json keys = Json::object();
  keys["b"] = 1;
  keys["a"] = 2;
  keys["B"] = 3;
  EXPECT_EQ(qv::render_json(keys), R"({"B":3,"a":2,"b":1})");

  Json wide = Json::object();
  for (const char* key : {"가", "é", "\x7f", "~", "z", "", "Z", "😀"}) wide[key] = 0;
  EXPECT_EQ(qv::render_json(wide), "{\"\":0,\"Z\":0,\"z\":0,\"~\":0,\"\x7f\":0,\"é\":0,\"가\":0,\"😀\":0}");
}

TEST(RenderJson, EscapesStringsAsTheStoreWritesThem) {
  std::string controls;
  // The loop builds all 32 control characters 0x00 to 0x1F in order.
  for (char c = 0; c < 0x20; ++c) controls += c;
  struct Case {
    std::string value;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {controls,
       "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
       "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\x7f é 가 😀 </script>", "\"\x7f é 가 😀 </script>\""},
      {"a long ascii run that crosses several eight-byte blocks\"end",
       "\"a long ascii run that crosses several eight-byte blocks\\\"end\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    EXPECT_EQ(qv::render_json(Json(c.value)), c.rendered);
    // nlohmann's dump follows the same rules for strings.
    EXPECT_EQ(Json(c.value).dump(), c.rendered);
  }
}

// Values built by the host may hold broken UTF-8; the file gets U+FFFD for each
// maximal ill-formed part instead, so it stays a valid JSON text.
TEST(RenderJson, ReplacesIllFormedUtf8) {
  struct Case {
    std::string value;
    std::string rendered;
  };
  // Each maximal ill-formed part becomes one U+FFFD. A cut three-byte sequence gives one
  // replacement. A lead byte whose next byte is not allowed gives one for the lead and one for the
  // stray byte. An encoded surrogate gives three.
  const std::vector<Case> cases = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xEA\xB0", "\"\xEF\xBF\xBD\""},
      {"\xE0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"가\xF0\x9F\x98" "x", "\"가\xEF\xBF\xBD" "x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    const std::string rendered = qv::render_json(Json(c.value));
    EXPECT_EQ(rendered, c.rendered);
    // Every rendering must itself pass the validator.
    EXPECT_TRUE(qv::check_json_text(rendered).has_value());
  }
}

TEST(RenderJson, WritesCompactValuesAndNumbers) {
  struct Case {
    Json value;
    std::string rendered;
  };
  // Floats that hold whole numbers get ".0" so they read back as floats, large exponents are
  // written with an explicit sign, and digits are the shortest that read back exactly. Infinity
  // and NaN have no JSON form and are written as null.
  const std::vector<Case> cases = {
      {Json::parse(R"( { "d" : { } , "a" : [ 1 , true , null , { "b" : "c" } , [ ] ] } )"),
       R"({"a":[1,true,null,{"b":"c"},[]],"d":{}})"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(-1), "-1"},
      {Json(0.1), "0.1"},
      {Json(1.0), "1.0"},
      {Json(100.0), "100.0"},
      {Json(-0.0), "-0.0"},
      {Json(-2.5e-3), "-0.0025"},
      {Json(1e300), "1e+300"},
      {Json(5e-324), "5e-324"},
      {Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      // nlohmann's dump writes one more digit here (4.1752050594835004e+78)
      {Json(4.1752050594835e+78), "4.1752050594835e+78"},
      {Json(692222417365414.0), "692222417365414.0"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::nan("")), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    EXPECT_EQ(qv::render_json(c.value), c.rendered);
  }
}

// A double goes out and comes back the same double, and as a double.
TEST(RenderJson, DoublesReadBackExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns cover subnormals, huge magnitudes and both signs. Non-finite patterns
    // are skipped.
    double value = std::bit_cast<double>(rng());
    if (!std::isfinite(value)) continue;
    // Every fourth value is replaced by a two-decimal amount below one billion.
    if (i % 4 == 0) value = static_cast<double>(rng() % 100000000000) / 100;  // amounts with cents
    const std::string rendered = qv::render_json(Json(value));
    auto back = qv::read_json_text(rendered);
    ASSERT_TRUE(back.has_value()) << rendered << ": " << back.error();
    // The value must come back as a float, not an integer, which depends on the ".0" rendering of
    // whole values.
    ASSERT_TRUE(back->is_number_float()) << rendered;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(value)) << rendered;
  }
}

// The first document's keys are not in byte order, so the rendered text differs from the input.
// Rendering a second time must still reproduce that text exactly, and reading it back must give an
// equal value.
TEST(RenderJson, RoundTripsReadDocuments) {
  const std::vector<std::string> cases = {
      R"({"version":1,"seq":3,"saved":[{"id":"L3","name":"연봉","v":{"pay":35000000,"r":-0.25}}],"trash":[],"acts":[]})",
      R"([-0,18446744073709551615,-9223372036854775808,1.5,"\u0001\u001f\"\\/",{"":{"":[]}}])",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto first = qv::read_json_text(text);
    ASSERT_TRUE(first.has_value()) << first.error();
    const std::string rendered = qv::render_json(*first);
    auto second = qv::read_json_text(rendered);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(qv::render_json(*second), rendered);
  }
  // -0 is read as the integer 0, so it is written as 0.
  EXPECT_EQ(qv::render_json(*qv::read_json_text("[-0,-0.0]")), "[0,-0.0]");
}

}  // namespace
