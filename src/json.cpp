// The host's JSON: a single-pass validator that decides what counts as a JSON text,
// nlohmann::json for the values, and our own writer for the store's exact form.
//
// Refusals name the place where reading stopped as "line L column C", both 1-based.
// Lines end at LF (a CR LF pair ends one line). Columns count characters (code points)
// from the start of the line, so a Korean syllable is one column; everything before the
// reported place is well-formed UTF-8, so this count is always defined.
#include "src/json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "fw/json_text.hpp"

namespace qv {
namespace {

using Byte = unsigned char;

constexpr int kMaxDepth = 127;

bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_space(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

std::string hex_byte(Byte c) {
  constexpr const char* upper = "0123456789ABCDEF";
  return std::string{'0', 'x', upper[c >> 4], upper[c & 0xF]};
}

std::string code_point_name(std::uint32_t cp) {
  constexpr const char* upper = "0123456789ABCDEF";
  std::string digits;
  for (int shift = cp > 0xFFFFF ? 20 : cp > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4) digits += upper[(cp >> shift) & 0xF];
  return "U+" + digits;
}

// One UTF-8 sequence starting at a byte >= 0x80 (RFC 3629: no overlongs, no encoded
// surrogates, nothing above U+10FFFF). When ill-formed, `length` is its maximal
// ill-formed subpart, the unit that one replacement character stands for.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence utf8_sequence(const Byte* p, const Byte* end) {
  const Byte lead = p[0];
  std::size_t trail;
  Byte lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  if (static_cast<std::size_t>(end - p) > trail) {
    // Fast path: the whole sequence is in the text.
    const Byte b1 = p[1];
    if (b1 >= lo && b1 <= hi) {
      if (trail == 1) return {2, true};
      if ((p[2] & 0xC0) == 0x80) {
        if (trail == 2) return {3, true};
        if ((p[3] & 0xC0) == 0x80) return {4, true};
        return {3, false};
      }
      return {2, false};
    }
    return {1, false};
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    if (p + i == end || p[i] < lo || p[i] > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {trail + 1, true};
}

std::uint32_t decode(const Byte* p, std::size_t length) {
  if (length == 2) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  if (length == 3) return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

// Skips bytes that stand for themselves inside a string (0x20..0x7F but '"' and '\'),
// eight at a time: the lowest flagged byte of each test below is exact.
const Byte* skip_plain(const Byte* p, const Byte* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t quote = x ^ (ones * '"');
      const std::uint64_t slash = x ^ (ones * '\\');
      const std::uint64_t flags =
          (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((x - ones * 0x20) & ~x) | x) & highs;
      if (flags != 0) return p + (std::countr_zero(flags) >> 3);
      p += 8;
    }
  }
  while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

class Validator {
 public:
  explicit Validator(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  bool run();
  const std::string& error() const { return error_; }

 private:
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  bool string();
  bool escape();
  bool number();
  bool literal(std::string_view word);
  bool key(const char* want);

  bool fail(const Byte* at, std::string what);
  bool unexpected(const Byte* at, const char* want);
  std::string describe(const Byte* at) const;

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  std::string error_;
};

bool Validator::run() {
  // The closing bracket of every open container, innermost last.
  std::array<Byte, kMaxDepth> open;
  int depth = 0;
  const char* want = "expected a value";
  for (;;) {
    skip_space();
    if (p_ == end_) return unexpected(p_, want);
    switch (*p_) {
      case '[':
      case '{': {
        if (depth == kMaxDepth) return fail(p_, "nesting deeper than 127 levels of arrays and objects");
        const Byte close = *p_ == '[' ? ']' : '}';
        open[depth++] = close;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == close) {
          ++p_;
          --depth;
          break;
        }
        if (close == '}') {
          if (!key("expected a string key or '}'")) return false;
          want = "expected a value";
        } else {
          want = "expected a value or ']'";
        }
        continue;
      }
      case '"':
        if (!string()) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!number()) return false;
        break;
      default:
        return unexpected(p_, want);
    }
    // A value is complete: close containers until one wants another element.
    for (;;) {
      skip_space();
      if (depth == 0) return p_ == end_ || unexpected(p_, "expected end of text after the value");
      const Byte close = open[depth - 1];
      if (p_ != end_ && *p_ == close) {
        ++p_;
        --depth;
        continue;
      }
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        if (close == '}') {
          skip_space();
          if (!key("expected a string key")) return false;
        }
        want = "expected a value";
        break;
      }
      return unexpected(p_, close == ']' ? "expected ',' or ']' after an array element"
                                         : "expected ',' or '}' after an object member");
    }
  }
}

// A member's key and its colon; p_ is past any white space before the key.
bool Validator::key(const char* want) {
  if (p_ == end_ || *p_ != '"') return unexpected(p_, want);
  if (!string()) return false;
  skip_space();
  if (p_ == end_ || *p_ != ':') return unexpected(p_, "expected ':' after an object key");
  ++p_;
  return true;
}

bool Validator::string() {
  ++p_;  // the opening quote
  for (;;) {
    p_ = skip_plain(p_, end_);
    if (p_ == end_) return unexpected(p_, "expected '\"' to close the string");
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escape()) return false;
      continue;
    }
    if (c < 0x20) return fail(p_, "unescaped control character " + code_point_name(c) + " in a string");
    // Non-ASCII: a run of multi-byte characters (Korean text) stays in this loop.
    do {
      const Sequence seq = utf8_sequence(p_, end_);
      if (!seq.valid) return fail(p_, "invalid UTF-8 byte " + hex_byte(*p_) + " in a string");
      p_ += seq.length;
    } while (p_ != end_ && *p_ >= 0x80);
  }
}

bool Validator::escape() {
  const Byte* at = p_;  // the backslash
  if (end_ - p_ < 2) return unexpected(end_, "expected an escape character after '\\'");
  switch (p_[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      p_ += 2;
      return true;
    case 'u':
      break;
    default:
      return fail(at, "invalid escape: unexpected " + describe(p_ + 1) +
                          " after '\\'; expected one of \" \\ / b f n r t u");
  }
  auto hex4 = [this](const Byte* q, std::uint32_t& value) {
    if (end_ - q < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(q[i]);
      if (v < 0) return false;
      value = (value << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  };
  std::uint32_t unit;
  if (!hex4(p_ + 2, unit)) return fail(at, "invalid escape: expected four hexadecimal digits after '\\u'");
  p_ += 6;
  const std::string shown(reinterpret_cast<const char*>(at), 6);
  if (unit >= 0xDC00 && unit <= 0xDFFF)
    return fail(at, "lone low surrogate " + shown + " in a string; expected a high surrogate escape before it");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    std::uint32_t low;
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      return true;
    }
    return fail(at, "lone high surrogate " + shown + " in a string; expected a low surrogate escape \\udc00-\\udfff after it");
  }
  return true;
}

bool Validator::number() {
  const Byte* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return unexpected(p_, "expected a digit after '-'");
  const Byte* int_start = p_;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail(int_start, "number with a leading zero");
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  const std::size_t int_digits = static_cast<std::size_t>(p_ - int_start);
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return unexpected(p_, "expected a digit after '.'");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  bool exponent = false;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    exponent = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return unexpected(p_, "expected a digit in the exponent");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  // Infinity has no JSON form: a number beyond the double range could be stored but never
  // read back as the value it names, so it is no valid JSON text here.
  if ((exponent || int_digits >= fw::kDoubleOverflowDigits) &&
      fw::beyond_double_range(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start))))
    return fail(start, "number out of the double-precision range");
  return true;
}

bool Validator::literal(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && p_ + i != end_ && p_[i] == static_cast<Byte>(word[i])) ++i;
  if (i == word.size()) {
    p_ += i;
    return true;
  }
  const std::string want = "expected '" + std::string(word) + "'";
  return unexpected(p_ + i, want.c_str());
}

std::string Validator::describe(const Byte* at) const {
  if (at == end_) return "end of text";
  const Byte c = *at;
  if (c < 0x20 || c == 0x7F) return "control character " + code_point_name(c);
  if (c < 0x80) return std::string{'\'', static_cast<char>(c), '\''};
  const Sequence seq = utf8_sequence(at, end_);
  if (!seq.valid) return "byte " + hex_byte(c) + " (not UTF-8)";
  return "character " + code_point_name(decode(at, seq.length));
}

bool Validator::unexpected(const Byte* at, const char* want) {
  return fail(at, "unexpected " + describe(at) + "; " + want);
}

bool Validator::fail(const Byte* at, std::string what) {
  std::size_t line = 1;
  const Byte* line_start = begin_;
  for (const Byte* q = begin_; q != at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  std::size_t column = 1;
  for (const Byte* q = line_start; q != at; ++q) {
    if ((*q & 0xC0) != 0x80) ++column;
  }
  error_ = std::move(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return false;
}

// ---- the writer ----

void append_string(std::string& out, std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  out += '"';
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  while (p != end) {
    const Byte* run = skip_plain(p, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
    p = run;
    if (p == end) break;
    const Byte c = *p;
    if (c >= 0x80) {
      // Values built by the host could hold broken UTF-8; the file must not.
      const Sequence seq = utf8_sequence(p, end);
      if (seq.valid)
        out.append(reinterpret_cast<const char*>(p), seq.length);
      else
        out.append(kReplacement, 3);
      p += seq.length;
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex_digit(c >> 4), hex_digit(c)};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out += '"';
}

template <class Number>
void append_number(std::string& out, Number value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_double(std::string& out, double value) {
  // Infinity and NaN have no JSON form; they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view shortest(buf, static_cast<std::size_t>(end - buf));
  out += shortest;
  // Keep a whole double a double when read back.
  if (shortest.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      append_number(out, value.get<Json::number_integer_t>());
      break;
    case Json::value_t::number_unsigned:
      append_number(out, value.get<Json::number_unsigned_t>());
      break;
    case Json::value_t::number_float:
      append_double(out, value.get<Json::number_float_t>());
      break;
    case Json::value_t::string:
      append_string(out, value.get_ref<const Json::string_t&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // std::map over std::string: ascending unsigned byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, name);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
      // Never built by the host; nlohmann's own compact form is valid JSON.
      out += value.dump();
      break;
  }
}

}  // namespace

fw::Result<> check_json_text(std::string_view text) {
  Validator validator(text);
  if (validator.run()) return {};
  return fw::fail(validator.error());
}

fw::Result<Json> read_json_text(std::string_view text) {
  Validator validator(text);
  if (!validator.run()) return fw::fail(validator.error());
  try {
    return Json::parse(text.data(), text.data() + text.size());
  } catch (const Json::exception& e) {
    // Not expected after the check; passed on unchanged should it happen.
    return fw::fail(e.what());
  }
}

std::string render_json(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace qv
