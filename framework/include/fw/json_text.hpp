// JSON read and written straight as text, for the bridge's large calls: one member of a
// call's arguments object, found without building a value, and one string answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fw {

enum class JsonType { Null, Boolean, Number, String, Array, Object };

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view json_type_text(JsonType type);

// What one pass over a text finds about the member `key` of its top-level object.
struct MemberLookup {
  enum class Outcome {
    NotJson,    // the text is not one JSON text
    NotObject,  // one JSON text, but not an object; `type` is its value's
    Missing,    // an object without the key
    Found,      // `type` is the member's, the last one where the key repeats
  };
  Outcome outcome = Outcome::NotJson;
  JsonType type = JsonType::Null;
  std::string text;  // Found with type String: the member's text, unescaped
};

// Reads `json` as exactly as strictly as nlohmann::json::parse does: RFC 8259 with strict
// UTF-8 and paired surrogate escapes, numbers that overflow a double refused, nesting
// without a limit, a leading UTF-8 byte-order mark skipped, nothing after the value but
// white space. Keys are compared unescaped.
MemberLookup look_up_member(std::string_view json, std::string_view key);

// A JSON number's integer part shorter than this cannot exceed the largest double.
inline constexpr std::size_t kDoubleOverflowDigits = 309;

// True when the number token `number` (JSON number grammar) reads as infinity: it has no
// JSON form and cannot be read back. Underflow (to zero or a subnormal) is not overflow.
// Readers call it only for tokens with an exponent or kDoubleOverflowDigits integer digits.
bool beyond_double_range(std::string_view number);

// `text` as one JSON string, quotes included, escaped exactly as nlohmann::json's dump
// escapes it (quotation mark, reverse solidus and the characters below U+0020; nothing
// else). Ill-formed UTF-8 becomes U+FFFD, one for each maximal ill-formed subpart.
std::string json_string(std::string_view text);

// The same JSON string written in pieces of any size, for an answer that goes out as the
// engine takes it and is never whole in memory. `text` must be well-formed UTF-8 (see
// is_valid_utf8 and lossy_utf8) and outlive the writer.
class JsonStringWriter {
 public:
  explicit JsonStringWriter(std::string_view text);
  // The bytes of the whole JSON string, quotes included.
  std::size_t size() const { return size_; }
  // Writes the next bytes, at most `room`, to `out`; how many. 0 once all are written.
  std::size_t write(char* out, std::size_t room);

 private:
  std::string_view text_;
  std::size_t size_;
  std::size_t next_ = 0;  // the first byte of text_ not written yet
  bool opened_ = false, closed_ = false;
  // The end of an escape that the last write had no room for.
  std::array<char, 6> held_{};
  std::uint8_t held_at_ = 0, held_end_ = 0;
};

}  // namespace fw
