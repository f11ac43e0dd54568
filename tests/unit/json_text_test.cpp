// The bridge's argument reader and answer writer, against the way the bridge read and
// wrote before: every body through nlohmann::json::parse, every answer through dump. The
// two must agree on every input, so a refusal keeps its text and an answer its bytes.
#include "fw/json_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/bridge.hpp"

namespace {

using nlohmann::json;
using namespace std::string_literals;

// Every refusal starts with this prefix. The helpers below build the full texts that both readers
// must produce byte for byte.
const std::string kHead = "invalid args `data` for command `save_local`: ";
const std::string kRawBytes = kHead + "command save_local expected an object of arguments, got raw bytes";
const std::string kMissing = kHead + "command save_local missing required key data";
// Used for bodies that parse as JSON but are no object. type is the article-led name the cases
// pass, such as "an array" or "null".
std::string not_an_object(const std::string& type) {
  return kHead + "command save_local expected an object of arguments, got " + type;
}
// Used when the member exists but is no string, for example not_a_string("a number") for
// {"data":5}.
std::string not_a_string(const std::string& type) { return kHead + "invalid type: " + type + ", expected a string"; }

// Runs the reader under test: an fw::Invoke for command save_local that is asked for member data.
// The body is taken by value and moved into call.body.
fw::Result<std::string> string_arg(std::string body) {
  fw::Invoke call;
  call.command = "save_local";
  call.body = std::move(body);
  return call.string_arg("data");
}

// The bridge before: the whole body read as a value, the member taken from that.
fw::Result<std::string> old_string_arg(const std::string& body) {
  // Parsing with no callback and exceptions off turns any parse failure into a discarded value
  // instead of a throw. Every such failure maps to the single kRawBytes text, whatever the fault
  // was.
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fw::fail(kRawBytes);
  // The type and missing-key refusals come from fw::string_arg on the parsed value, the same
  // function that ArgumentsAlreadyReadAsAValueGiveTheSameRefusals calls directly.
  return fw::string_arg(parsed, "save_local", "data");
}

// This is the reference encoding. There is no indent, and ensure_ascii is false, so valid UTF-8
// passes through unescaped. The replace handler turns invalid UTF-8 into U+FFFD instead of
// throwing, which the R cases below rely on.
std::string old_json_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns a result into one comparable string. The "value " and "error " prefixes keep an empty
// value from matching an empty error. Values are dumped with ensure_ascii true, so NUL, control
// bytes and non-ASCII show as escapes in a failure message.
std::string describe(const fw::Result<std::string>& result) {
  return result ? "value " + json(*result).dump(-1, ' ', true, json::error_handler_t::replace)
                : "error " + result.error();
}

// ---- the argument reader ------------------------------------------------------------------

struct ArgCase {
  // Shown through SCOPED_TRACE, so a failing case names itself.
  const char* name;
  std::string body;
  // Holds either a plain string or fw::fail(...), since the table gives both forms.
  fw::Result<std::string> expected;
};

// deep nests 5000 arrays, far deeper than typical JSON. big_int, 400 nines, is about 1e400 and
// lies beyond the double range, so it is refused like 1e400. long_int, about 1e300, still fits.
std::vector<ArgCase> arg_cases() {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string big_int(400, '9');
  const std::string long_int(300, '9');
  // The whole body is checked, not only the data member. Broken UTF-8 or a bad number in another
  // member still gives kRawBytes. With a repeated key the last member wins, even when it is no
  // string. A NUL after a complete value ends the text. A full byte-order mark is skipped only at
  // the very start.
  return {
      // strings and their escapes
      {"plain", R"({"data":"{\"a\":1}"})", R"({"a":1})"},
      {"empty string", R"({"data":""})", ""},
      {"white space everywhere", " \t\r\n{ \n\"data\"\t:\r \"x\" \n} \t", "x"},
      {"two-character escapes", R"({"data":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"({"data":"\u0041\u00e9\uD55c\u0000z"})", "A\xC3\xA9\xED\x95\x9C\0z"s},
      {"surrogate pair", R"({"data":"\ud83d\ude00\uD83D\uDE00"})", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"raw UTF-8", "{\"data\":\"다온비 \xF0\x9F\x98\x80 \x7F\"}", "다온비 \xF0\x9F\x98\x80 \x7F"},
      {"lone high surrogate", R"({"data":"\ud83d"})", fw::fail(kRawBytes)},
      {"high surrogate before a letter", R"({"data":"\ud83dx"})", fw::fail(kRawBytes)},
      {"high surrogate before another escape", R"({"data":"\ud83d\u0041"})", fw::fail(kRawBytes)},
      {"two high surrogates", R"({"data":"\ud83d\ud83d"})", fw::fail(kRawBytes)},
      {"lone low surrogate", R"({"data":"\ude00"})", fw::fail(kRawBytes)},
      {"short unicode escape", R"({"data":"\u00e"})", fw::fail(kRawBytes)},
      {"bad hex digit", R"({"data":"\u00g0"})", fw::fail(kRawBytes)},
      {"unknown escape", R"({"data":"\x41"})", fw::fail(kRawBytes)},
      {"escape at the end", "{\"data\":\"\\", fw::fail(kRawBytes)},
      {"raw control character", "{\"data\":\"a\x01z\"}", fw::fail(kRawBytes)},
      {"raw tab", "{\"data\":\"a\tz\"}", fw::fail(kRawBytes)},
      {"raw line feed", "{\"data\":\"a\nz\"}", fw::fail(kRawBytes)},
      {"raw NUL", "{\"data\":\"a\0z\"}"s, fw::fail(kRawBytes)},
      {"lone continuation byte", "{\"data\":\"a\x80z\"}", fw::fail(kRawBytes)},
      {"overlong form", "{\"data\":\"\xC0\xAF\"}", fw::fail(kRawBytes)},
      {"encoded surrogate", "{\"data\":\"\xED\xA0\x80\"}", fw::fail(kRawBytes)},
      {"above U+10FFFF", "{\"data\":\"\xF4\x90\x80\x80\"}", fw::fail(kRawBytes)},
      {"cut sequence before the quote", "{\"data\":\"\xED\x95\"}", fw::fail(kRawBytes)},
      {"broken UTF-8 in another member", "{\"memo\":\"\xFF\",\"data\":\"x\"}", fw::fail(kRawBytes)},
      {"unterminated string", R"({"data":"abc)", fw::fail(kRawBytes)},
      // keys
      {"repeated key, last is a string", R"({"data":"first","data":"last"})", "last"},
      {"repeated key, last is a number", R"({"data":"first","data":5})", fw::fail(not_a_string("a number"))},
      {"repeated key, first is a number", R"({"data":5,"data":"last"})", "last"},
      {"escaped key", R"({"d\u0061ta":"x"})", "x"},
      {"key with an escaped quote", R"({"da\"ta":"x","data\"":"y"})", fw::fail(kMissing)},
      {"key in another case", R"({"Data":"x"})", fw::fail(kMissing)},
      {"key with a space", R"({"data ":"x"})", fw::fail(kMissing)},
      {"no members", "{}", fw::fail(kMissing)},
      {"other members around it", R"({"a":[1,{"data":"inner"}],"data":"outer","z":{"data":1}})", "outer"},
      {"only nested data keys", R"({"a":{"data":"inner"}})", fw::fail(kMissing)},
      // member types
      {"number", R"({"data":5})", fw::fail(not_a_string("a number"))},
      {"negative float", R"({"data":-1.5e3})", fw::fail(not_a_string("a number"))},
      {"boolean", R"({"data":true})", fw::fail(not_a_string("a boolean"))},
      {"null", R"({"data":null})", fw::fail(not_a_string("null"))},
      {"object", R"({"data":{"saved":[]}})", fw::fail(not_a_string("an object"))},
      {"array", R"({"data":["x"]})", fw::fail(not_a_string("an array"))},
      // bodies that are JSON but no object
      {"array of arguments", R"(["x"])", fw::fail(not_an_object("an array"))},
      {"string body", R"("x")", fw::fail(not_an_object("a string"))},
      {"number body", " 5 ", fw::fail(not_an_object("a number"))},
      {"null body", "null", fw::fail(not_an_object("null"))},
      {"boolean body", "false", fw::fail(not_an_object("a boolean"))},
      // bodies that are no JSON text: raw bytes
      {"empty body", "", fw::fail(kRawBytes)},
      {"only white space", " \n", fw::fail(kRawBytes)},
      {"open object", "{", fw::fail(kRawBytes)},
      {"text after the object", R"({"data":"x"} x)", fw::fail(kRawBytes)},
      {"two objects", R"({"data":"x"}{})", fw::fail(kRawBytes)},
      {"NUL after the object ends the text", "{\"data\":\"x\"} \0{"s, "x"},
      {"NUL after another value ends the text", "[]\0x"s, fw::fail(not_an_object("an array"))},
      {"NUL inside the object", "{\"data\":\"x\"\0}"s, fw::fail(kRawBytes)},
      {"NUL before any value", "\0{}"s, fw::fail(kRawBytes)},
      {"trailing comma", R"({"data":"x",})", fw::fail(kRawBytes)},
      {"missing colon", R"({"data" "x"})", fw::fail(kRawBytes)},
      {"single quotes", "{'data':'x'}", fw::fail(kRawBytes)},
      {"comment", R"({"data":"x"/* c */})", fw::fail(kRawBytes)},
      {"bare word", "{data:\"x\"}", fw::fail(kRawBytes)},
      {"mismatched brackets", R"({"data":"x","a":[}])", fw::fail(kRawBytes)},
      {"byte-order mark", "\xEF\xBB\xBF{\"data\":\"x\"}", "x"},
      {"half a byte-order mark", "\xEF\xBB{\"data\":\"x\"}", fw::fail(kRawBytes)},
      {"byte-order mark after space", " \xEF\xBB\xBF{\"data\":\"x\"}", fw::fail(kRawBytes)},
      {"raw bytes that are no text", "\xFF\x00\x01", fw::fail(kRawBytes)},
      // numbers and literals in other members
      {"numbers of every form", R"({"n":[0,-0,1.5,-2e-3,3E+4,12345678901234567890123],"data":"x"})", "x"},
      {"number beyond the double range", R"({"n":1e400,"data":"x"})", fw::fail(kRawBytes)},
      {"negative number beyond the range", R"({"n":-1.8e308,"data":"x"})", fw::fail(kRawBytes)},
      {"number just inside the range", R"({"n":1.7976931348623157e308,"data":"x"})", "x"},
      {"number that underflows", R"({"n":1e-400,"data":"x"})", "x"},
      {"integer of 400 digits", "{\"n\":" + big_int + ",\"data\":\"x\"}", fw::fail(kRawBytes)},
      {"integer of 300 digits", "{\"n\":" + long_int + ",\"data\":\"x\"}", "x"},
      {"leading zero", R"({"n":01,"data":"x"})", fw::fail(kRawBytes)},
      {"point without digits", R"({"n":1.,"data":"x"})", fw::fail(kRawBytes)},
      {"point first", R"({"n":.5,"data":"x"})", fw::fail(kRawBytes)},
      {"bare minus", R"({"n":-,"data":"x"})", fw::fail(kRawBytes)},
      {"exponent without digits", R"({"n":1e+,"data":"x"})", fw::fail(kRawBytes)},
      {"plus sign", R"({"n":+1,"data":"x"})", fw::fail(kRawBytes)},
      {"literals", R"({"t":true,"f":false,"n":null,"data":"x"})", "x"},
      {"cut literal", R"({"t":tru,"data":"x"})", fw::fail(kRawBytes)},
      {"literal in capitals", R"({"t":True,"data":"x"})", fw::fail(kRawBytes)},
      {"deep nesting", "{\"deep\":" + deep + ",\"data\":\"x\"}", "x"},
      {"deep nesting left open", "{\"deep\":" + std::string(5000, '[') + ",\"data\":\"x\"}", fw::fail(kRawBytes)},
  };
}

// Each case is checked twice: against its listed expectation, and against old_string_arg on the
// same body. The table therefore also pins down what nlohmann::json::parse does.
TEST(StringArg, AgreesWithTheWholeBodyReaderOnEveryCase) {
  for (const auto& c : arg_cases()) {
    SCOPED_TRACE(c.name);
    const auto got = string_arg(c.body);
    EXPECT_EQ(describe(got), describe(c.expected));
    EXPECT_EQ(describe(got), describe(old_string_arg(c.body)));
  }
}

// 20000 entries, each with escaped quotes, a newline, a backslash and a four-byte character. The
// whole store then becomes one escaped string member.
TEST(StringArg, ALargeStoreWithManyEscapesComesOutWhole) {
  std::string store = "{\"saved\":[";
  for (int i = 0; i < 20000; ++i)
    store += (i ? "," : "") + std::string(R"({"name":"연봉 \"실수령액\"","memo":"줄\n바꿈 \\ 😀"})");
  store += "]}";
  // dump escapes store a second time, so the body's escapes themselves contain escapes that the
  // reader must undo exactly once.
  const std::string body = json{{"data", store}}.dump();
  // 1u << 20 is 1048576. The assertion keeps the body above 1 MiB, so this really is the
  // large-input path.
  ASSERT_GT(body.size(), 1u << 20);
  const auto got = string_arg(body);
  // ASSERT rather than EXPECT, so *got is never read from a failed result.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, store);
}

// Bodies made of JSON pieces in random order, and valid bodies with one byte changed: the
// reader may neither take what the old one refused nor refuse what it took.
TEST(StringArg, AgreesWithTheWholeBodyReaderOnRandomBodies) {
  // The fragments hit edge cases: escape starts, surrogate halves, a byte-order mark, a cut
  // three-byte sequence, a lone continuation byte, a control byte, an out-of-range number and a
  // NUL.
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", " ", "\"", "\"data\"", "\"data\":", "\"x\"", "\"\\u",
      "d83d", "\\ude00", "\\", "n", "t", "0", "1", "-", ".", "e", "true", "null", "\xEF\xBB\xBF",
      "\xED\x95\x9C", "\xED\x95", "\x80", "\x01", "\"\xF0\x9F\x98\x80\"", "1e999", std::string(1, '\0')};
  const std::string valid =
      R"({"a":[1,-2.5e3,true,null,{"b":"\u00e9"}],"memo":"a run of plain text, then 다온비 다온비 다온비",)"
      R"("data":"x\"y\\z \ud83d\ude00 다"})";
  // A fixed seed makes every round repeatable, since the standard fixes std::mt19937's output for
  // a given seed.
  std::mt19937 random(20240611);
  for (int round = 0; round < 40000; ++round) {
    std::string body;
    if (round % 2 == 0) {
      // Even rounds join 1 to 12 random fragments (1 + random() % 12).
      const int count = 1 + static_cast<int>(random() % 12);
      for (int i = 0; i < count; ++i) body += pieces[random() % pieces.size()];
    } else {
      body = valid;
      // at lies in [0, size), so erase and replace always hit an existing byte, and insert puts
      // the new byte before it.
      const std::size_t at = random() % body.size();
      switch (random() % 3) {
        case 0: body.erase(at, 1); break;
        // random() % 256 covers every byte value, NUL and non-ASCII bytes included.
        case 1: body.insert(at, 1, static_cast<char>(random() % 256)); break;
        default: body[at] = static_cast<char>(random() % 256); break;
      }
    }
    const auto got = string_arg(body);
    const auto old = old_string_arg(body);
    // Stops at the first disagreement. The body is printed with escapes and replacement, so binary
    // bodies stay readable in the log.
    ASSERT_EQ(describe(got), describe(old)) << "body " << json(body).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// Arguments already parsed into a json value must give the same texts as the body path.
TEST(StringArg, ArgumentsAlreadyReadAsAValueGiveTheSameRefusals) {
  EXPECT_EQ(fw::string_arg(json{{"data", "x"}}, "save_local", "data").value(), "x");
  EXPECT_EQ(fw::string_arg(json::object(), "save_local", "data").error(), kMissing);
  EXPECT_EQ(fw::string_arg(json{{"data", 1}}, "save_local", "data").error(), not_a_string("a number"));
  EXPECT_EQ(fw::string_arg(json::array(), "save_local", "data").error(), not_an_object("an array"));
  // A binary value has no JSON text form, so parsing can never produce one. Only this path reaches
  // "an unsupported value".
  EXPECT_EQ(fw::string_arg(json::binary({1}), "save_local", "data").error(), not_an_object("an unsupported value"));
}

// ---- the answer writer --------------------------------------------------------------------

TEST(JsonString, EscapesAsTheOldWriterOnEveryCase) {
  std::string controls;
  // All 32 bytes from 0x00 to 0x1F. The loop stops at 0x20, so a char counter never overflows.
  for (char c = 0; c < 0x20; ++c) controls += c;
  // U+FFFD as UTF-8. The replace handler writes one of these for each invalid sequence.
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "{\"a\":1}", R"("{\"a\":1}")"},
      {"reverse solidus and solidus", "a\\b/c", R"("a\\b/c")"},
      {"control characters", controls,
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
      {"delete and line separator as they are", "\x7F\xE2\x80\xA8", "\"\x7F\xE2\x80\xA8\""},
      {"hangul and four-byte characters", "다온비 😀", "\"다온비 😀\""},
      {"escapes between long runs", std::string(20, 'a') + "\"" + std::string(13, 'b') + "\n다",
       "\"" + std::string(20, 'a') + "\\\"" + std::string(13, 'b') + "\\n다\""},
      {"lone continuation byte", "a\x80z", "\"a" + R + "z\""},
      {"overlong form", "\xC0\xAF", "\"" + R + R + "\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"" + R + R + R + "\""},
      {"cut sequence before ASCII", "\xED\x95z", "\"" + R + "z\""},
      {"cut sequence at the end", "z\xF0\x9F\x98", "\"z" + R + "\""},
      {"bytes that are never UTF-8", "\xFF\xFE\"", "\"" + R + R + "\\\"\""},
  };
  // Each case is checked against its listed bytes and against old_json_string, so the table is
  // also checked against nlohmann's dump.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fw::json_string(c.text), c.expected);
    EXPECT_EQ(fw::json_string(c.text), old_json_string(c.text));
  }
}

TEST(JsonString, AgreesWithTheOldWriterOnRandomTexts) {
  // Fragments include partial UTF-8 starts and stray bytes, so joining them creates cut or invalid
  // sequences at fragment boundaries.
  const std::vector<std::string> pieces = {"a", "다", "😀", "\"", "\\", "\n", "\x01", "\x1F", "\x7F", "\x80",
                                           "\xC2", "\xE0\xA0", "\xED\xA0\x80", "\xF4\x90", "\xFF", "/", " "};
  std::mt19937 random(7);
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    // Texts of 0 to 23 fragments, so the empty text occurs too.
    const int count = static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(fw::json_string(text), old_json_string(text)) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// What the engine reads of a string answer, a piece at a time: the same bytes as the
// whole answer, whatever the pieces' size and wherever an escape falls between two.
TEST(JsonStringWriter, WritesTheSameStringInPiecesOfAnySize) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  // The fixed texts cover empty input, a single quote, all control bytes, 40 quotes that each grow
  // to two bytes, and an escape that falls after 100 plain bytes.
  std::vector<std::string> texts = {"", "a", "\"", controls, "다온비 😀 \"저장\"\n", std::string(40, '"'),
                                    std::string(100, 'x') + "\x01" + std::string(7, 'y') + "\\\t"};
  const std::vector<std::string> pieces = {"a", "bc", "다", "😀", "\"", "\\", "\n", "\x01", "\x1F", "\x7F", "/"};
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // 200 random texts of up to 299 fragments each.
    const int count = static_cast<int>(random() % 300);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    const std::string whole = old_json_string(text);
    for (const std::size_t room : {1, 2, 3, 5, 6, 7, 8, 13, 14, 15, 64, 8192}) {
      // A new writer for each size, because the loop below drains it.
      fw::JsonStringWriter writer(text);
      // size() is known before any write and must equal the whole encoded length, quotes included.
      ASSERT_EQ(writer.size(), whole.size()) << whole;
      std::string written;
      // One buffer of room bytes is reused for every write. Only the first n bytes of each write
      // are appended.
      std::string piece(room, '\0');
      // A return of 0 means the string is finished and ends the loop.
      while (const std::size_t n = writer.write(piece.data(), room)) {
        ASSERT_LE(n, room);
        written.append(piece, 0, n);
      }
      ASSERT_EQ(written, whole) << "pieces of " << room;
      // Once finished, the writer keeps returning 0.
      EXPECT_EQ(writer.write(piece.data(), room), 0u);
    }
  }
}

TEST(JsonString, ReadsBackAsTheSameTextThroughTheArgumentReader) {
  // A mix of escapes, a control byte and non-ASCII, followed by 100000 plain bytes.
  const std::string text = std::string("다온비 \"store\"\n\\ \x01 😀 ") + std::string(100000, 'x');
  // json_string's output used as the data member must read back as exactly the same text.
  EXPECT_EQ(string_arg("{\"data\":" + fw::json_string(text) + "}").value(), text);
}

}  // namespace
