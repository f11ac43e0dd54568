// The bridge's JSON without a DOM. A save of the whole local store arrives as an arguments
// object of one string of up to 8 MiB, and a load answers one string of that size. The
// argument is checked and unescaped in one pass; the answer is sized, then written; both
// copy the string's bytes a word at a time.
//
// What the reader accepts is what nlohmann::json::parse accepts (the bridge read every
// body with it before), so a call that was refused is still refused with the same text.
#include "fw/json_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <locale.h>
#include <stdlib.h>

#include "fw/utf8.hpp"

namespace fw {
namespace {

using Byte = unsigned char;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_space(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_run(Byte c) { return c < 0x20 || c == '"' || c == '\\'; }

int hex_value(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strings are scanned eight bytes at a time: a word's stop flags mark its quotation marks,
// reverse solidi and bytes below 0x20, the bytes that end a run a string holds as it is.
// Only the lowest flag of a word is exact, and only the lowest is used. The word is also
// stored ahead to the output before it is looked at; what lies beyond the stop is written
// over afterwards (the callers' buffers leave room for it).
constexpr bool kWords = std::endian::native == std::endian::little;

std::uint64_t load(const Byte* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

std::uint64_t stop_flags(std::uint64_t x) {
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t slash = x ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((x - kOnes * 0x20) & ~x)) & kHighs;
}

// Exact flags, one on every byte that is `c`, or below 0x20: no carry crosses a byte. For
// counting the bytes an answer escapes.
std::uint64_t bytes_equal(std::uint64_t x, Byte c) {
  const std::uint64_t y = x ^ (kOnes * c);
  return ~(((y & ~kHighs) + ~kHighs) | y) & kHighs;
}

std::uint64_t bytes_below_space(std::uint64_t x) { return ~(((x & ~kHighs) + kOnes * 0x60) | x) & kHighs; }

// How many bytes of a word a flag mask marks (one high bit each).
std::size_t flagged(std::uint64_t flags) { return static_cast<std::size_t>(((flags >> 7) * kOnes) >> 56); }

// Moves `p` to the end of the run it stands in, and `w` alike when kCopy; `seen` collects
// the bytes passed (their high bits tell whether the run needs its UTF-8 checked).
template <bool kCopy>
const Byte* pass_run(const Byte* p, const Byte* end, char*& w, std::uint64_t& seen) {
  if constexpr (kWords) {
    while (end - p >= 8) {
      const std::uint64_t x = load(p);
      if constexpr (kCopy) std::memcpy(w, &x, sizeof x);
      const std::uint64_t flags = stop_flags(x);
      if (flags == 0) {
        seen |= x;
        p += 8;
        if constexpr (kCopy) w += 8;
        continue;
      }
      const int stop = std::countr_zero(flags) >> 3;
      if (stop > 0) seen |= x & (~0ull >> (64 - 8 * stop));
      if constexpr (kCopy) w += stop;
      return p + stop;
    }
  }
  for (; p != end && !ends_run(*p); ++p) {
    seen |= *p;
    if constexpr (kCopy) *w++ = static_cast<char>(*p);
  }
  return p;
}

bool valid_run(const Byte* run, const Byte* end, std::uint64_t seen) {
  if ((seen & kHighs) == 0) return true;
  const std::string_view bytes(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  return valid_utf8_prefix(bytes) == bytes.size();
}

// The two-character escapes: the letter after the reverse solidus, and what it stands for.
struct ShortEscape {
  char letter;
  char plain;
};
constexpr ShortEscape kShortEscapeList[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                            {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};

// What a two-character escape stands for, by its letter; 0 for no such escape.
constexpr std::array<char, 0x80> kUnescapes = [] {
  std::array<char, 0x80> plain{};
  for (const auto& escape : kShortEscapeList) plain[static_cast<Byte>(escape.letter)] = escape.plain;
  return plain;
}();

char* put_utf8(char* w, std::uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}

  MemberLookup look_up(std::string_view key);

  // Reads the string at the reader's quotation mark into `out`, unescaped.
  bool string_into(std::string& out) {
    bool ok = false;
    // Escapes only shrink, so what is left of the text bounds the result.
    out.resize_and_overwrite(static_cast<std::size_t>(end_ - p_), [&](char* buffer, std::size_t) {
      char* w = buffer;
      ok = string<true>(w);
      return ok ? static_cast<std::size_t>(w - buffer) : 0;
    });
    return ok;
  }

 private:
  bool at(Byte c) const { return p_ != end_ && *p_ == c; }
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  // Nothing but white space after the value. The old reader also took a NUL byte for the
  // end of the text, whatever came after it; so does this one.
  bool at_end() {
    skip_space();
    return p_ == end_ || *p_ == '\0';
  }
  std::optional<JsonType> type_here() const;
  bool value();
  bool member_key(std::string_view* quoted = nullptr);
  bool key_is(std::string_view key, bool& matches);
  bool literal(std::string_view word);
  bool number();
  template <bool kDecode>
  bool string(char*& w);
  template <bool kDecode>
  bool escape(char*& w);
  template <bool kDecode>
  bool unicode_escape(char*& w);
  int hex4();

  const Byte* p_;
  const Byte* end_;
  std::string open_;  // the closing brackets of the containers value() is inside
};

std::optional<JsonType> Reader::type_here() const {
  if (p_ == end_) return std::nullopt;
  switch (*p_) {
    case '{': return JsonType::Object;
    case '[': return JsonType::Array;
    case '"': return JsonType::String;
    case 't':
    case 'f': return JsonType::Boolean;
    case 'n': return JsonType::Null;
    default: return *p_ == '-' || is_digit(*p_) ? std::optional(JsonType::Number) : std::nullopt;
  }
}

MemberLookup Reader::look_up(std::string_view key) {
  using Outcome = MemberLookup::Outcome;
  if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
  skip_space();
  if (!at('{')) {
    const auto type = type_here();
    if (!type || !value()) return {};
    if (!at_end()) return {};
    return {Outcome::NotObject, *type, {}};
  }
  MemberLookup found{Outcome::Missing, JsonType::Null, {}};
  ++p_;
  skip_space();
  if (at('}')) {
    ++p_;
  } else {
    while (true) {
      bool matches = false;
      if (!key_is(key, matches)) return {};
      const auto type = type_here();
      if (!type) return {};
      if (matches && *type == JsonType::String) {
        if (!string_into(found.text)) return {};
      } else if (!value()) {
        return {};
      }
      if (matches) {
        // A repeated key: the last one counts.
        found.outcome = Outcome::Found;
        found.type = *type;
        if (*type != JsonType::String) found.text.clear();
      }
      skip_space();
      if (at(',')) {
        ++p_;
        skip_space();
        continue;
      }
      if (!at('}')) return {};
      ++p_;
      break;
    }
  }
  if (!at_end()) return {};
  return found;
}

// One value and everything inside it, without recursion: nesting has no limit.
bool Reader::value() {
  open_.clear();
  while (true) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        ++p_;
        skip_space();
        if (at('}')) {
          ++p_;
          break;
        }
        open_.push_back('}');
        if (!member_key()) return false;
        continue;
      case '[':
        ++p_;
        skip_space();
        if (at(']')) {
          ++p_;
          break;
        }
        open_.push_back(']');
        continue;
      case '"': {
        char* unused = nullptr;
        if (!string<false>(unused)) return false;
        break;
      }
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (!number()) return false;
        break;
    }
    // After a value: close what ends here, or go on to the next element.
    while (true) {
      if (open_.empty()) return true;
      skip_space();
      if (at(',')) {
        ++p_;
        skip_space();
        if (open_.back() == '}' && !member_key()) return false;
        break;
      }
      if (!at(static_cast<Byte>(open_.back()))) return false;
      ++p_;
      open_.pop_back();
    }
  }
}

// A key, its colon and the space up to the member's value; `quoted` gets the key as it
// stands in the text, quotation marks included.
bool Reader::member_key(std::string_view* quoted) {
  const Byte* open = p_;
  if (!at('"')) return false;
  char* unused = nullptr;
  if (!string<false>(unused)) return false;
  if (quoted) *quoted = std::string_view(reinterpret_cast<const char*>(open), static_cast<std::size_t>(p_ - open));
  skip_space();
  if (!at(':')) return false;
  ++p_;
  skip_space();
  return true;
}

bool Reader::key_is(std::string_view key, bool& matches) {
  std::string_view quoted;
  if (!member_key(&quoted)) return false;
  const std::string_view raw = quoted.substr(1, quoted.size() - 2);
  if (raw.find('\\') == std::string_view::npos) {
    matches = raw == key;
    return true;
  }
  std::string unescaped;
  Reader(quoted).string_into(unescaped);
  matches = unescaped == key;
  return true;
}

bool Reader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return false;
  p_ += word.size();
  return true;
}

bool Reader::number() {
  const Byte* start = p_;
  if (at('-')) ++p_;
  const Byte* digits = p_;
  if (at('0')) {
    ++p_;
  } else {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  const auto integer_digits = static_cast<std::size_t>(p_ - digits);
  if (at('.')) {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  bool exponent = false;
  if (at('e') || at('E')) {
    exponent = true;
    ++p_;
    if (at('+') || at('-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (!exponent && integer_digits < kDoubleOverflowDigits) return true;
  return !beyond_double_range(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)));
}

// At the opening quotation mark; with kDecode the string's text goes to `w` on the way.
// `w` may run eight bytes ahead of what is kept, within what is left of the text.
template <bool kDecode>
bool Reader::string(char*& w) {
  ++p_;
  while (true) {
    const Byte* run = p_;
    std::uint64_t seen = 0;
    p_ = pass_run<kDecode>(p_, end_, w, seen);
    if (!valid_run(run, p_, seen)) return false;
    if (p_ == end_) return false;
    const Byte c = *p_++;
    if (c == '"') return true;
    if (c != '\\') return false;  // a control character stands in the string
    if (!escape<kDecode>(w)) return false;
  }
}

// After a reverse solidus.
template <bool kDecode>
bool Reader::escape(char*& w) {
  if (p_ == end_) return false;
  const Byte letter = *p_++;
  if (letter == 'u') return unicode_escape<kDecode>(w);
  const char plain = letter < kUnescapes.size() ? kUnescapes[letter] : 0;
  if (plain == 0) return false;
  if constexpr (kDecode) *w++ = plain;
  return true;
}

// After "\u": one code unit, or a surrogate pair.
template <bool kDecode>
bool Reader::unicode_escape(char*& w) {
  const int unit = hex4();
  if (unit < 0) return false;
  auto cp = static_cast<std::uint32_t>(unit);
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate without its high one
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    const int low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
  }
  if constexpr (kDecode) w = put_utf8(w, cp);
  return true;
}

int Reader::hex4() {
  if (end_ - p_ < 4) return -1;
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(*p_++);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The letter of a two-character escape, or 0 where only \u00XX will do. Only the bytes
// that end a run are looked up, so the solidus is written as it is, as the old writer did.
constexpr std::array<char, 0x60> kShortEscapes = [] {
  std::array<char, 0x60> letters{};
  for (const auto& escape : kShortEscapeList) letters[static_cast<Byte>(escape.plain)] = escape.letter;
  return letters;
}();

// `c` is a quotation mark, a reverse solidus or below 0x20.
char* put_escape(char* w, Byte c) {
  w[0] = '\\';
  if (const char letter = kShortEscapes[c]) {
    w[1] = letter;
    return w + 2;
  }
  std::memcpy(w + 1, "u00", 3);
  w[4] = "0123456789abcdef"[c >> 4];
  w[5] = "0123456789abcdef"[c & 0xF];
  return w + 6;
}

// How many bytes the escapes of `text` add: one for a quotation mark, a reverse solidus
// or a control character with a two-character escape, five for any other control character.
std::size_t escape_bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  std::size_t extra = 0;
  if constexpr (kWords) {
    for (; end - p >= 8; p += 8) {
      const std::uint64_t x = load(p);
      extra += flagged(bytes_equal(x, '"') | bytes_equal(x, '\\'));
      // Raw control characters are rare in a JSON text (white space at most).
      if (const std::uint64_t controls = bytes_below_space(x)) {
        const std::uint64_t short_ones = bytes_equal(x, '\b') | bytes_equal(x, '\t') | bytes_equal(x, '\n') |
                                         bytes_equal(x, '\f') | bytes_equal(x, '\r');
        extra += 5 * flagged(controls) - 4 * flagged(short_ones);
      }
    }
  }
  for (; p != end; ++p) {
    if (*p < 0x20)
      extra += kShortEscapes[*p] ? 1 : 5;
    else if (ends_run(*p))
      extra += 1;
  }
  return extra;
}

}  // namespace

// from_chars says "out of range" for overflow and underflow alike; only overflow counts.
// strtod_l in the C locale tells them apart, whatever locale the toolkit has set.
bool beyond_double_range(std::string_view number) {
  double value;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range)
    return false;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string token(number);
  return std::isinf(strtod_l(token.c_str(), nullptr, c_locale));
}

std::string_view json_type_text(JsonType type) {
  switch (type) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "a boolean";
    case JsonType::Number: return "a number";
    case JsonType::String: return "a string";
    case JsonType::Array: return "an array";
    case JsonType::Object: return "an object";
  }
  return "an unsupported value";
}

MemberLookup look_up_member(std::string_view json, std::string_view key) { return Reader(json).look_up(key); }

JsonStringWriter::JsonStringWriter(std::string_view text)
    : text_(text), size_(text.size() + 2 + escape_bytes(text)) {}

std::size_t JsonStringWriter::write(char* out, std::size_t room) {
  constexpr std::ptrdiff_t kWord = 8, kEscape = 6;
  const auto* const text_end = reinterpret_cast<const Byte*>(text_.data()) + text_.size();
  const auto* p = reinterpret_cast<const Byte*>(text_.data()) + next_;
  char* w = out;
  char* const end = out + room;
  while (w != end) {
    if (held_at_ != held_end_) {
      *w++ = held_[held_at_++];
      continue;
    }
    if (!opened_) {
      opened_ = true;
      *w++ = '"';
      continue;
    }
    // A word at a time while a word of the text and all its escapes fit the room: the word
    // is stored before it is looked at, and each quotation mark or reverse solidus in it
    // moves the rest of the word one byte on, behind its reverse solidus. A word with a
    // control character (rare in a JSON text) goes only as far as its first escape.
    if constexpr (kWords) {
      while (text_end - p >= kWord && end - w >= 3 * kWord) {
        const std::uint64_t x = load(p);
        std::memcpy(w, &x, sizeof x);
        if (bytes_below_space(x) != 0) {
          const int stop = std::countr_zero(stop_flags(x)) >> 3;
          p += stop;
          w = put_escape(w + stop, *p++);
          continue;
        }
        std::uint64_t marks = bytes_equal(x, '"') | bytes_equal(x, '\\');
        int moved = 0;
        while (marks) {
          const int at = std::countr_zero(marks) >> 3;
          w[at + moved] = '\\';
          const std::uint64_t rest = x >> (8 * at);
          std::memcpy(w + at + moved + 1, &rest, sizeof rest);
          ++moved;
          marks &= marks - 1;
        }
        p += kWord;
        w += kWord + moved;
      }
    }
    // Byte by byte near the end of the text or of the room.
    if (p == text_end) {
      if (closed_) break;
      closed_ = true;
      *w++ = '"';
    } else if (!ends_run(*p)) {
      *w++ = static_cast<char>(*p++);
    } else if (end - w >= kEscape) {
      w = put_escape(w, *p++);
    } else {
      held_at_ = 0;
      held_end_ = static_cast<std::uint8_t>(put_escape(held_.data(), *p++) - held_.data());
    }
  }
  next_ = static_cast<std::size_t>(p - reinterpret_cast<const Byte*>(text_.data()));
  return static_cast<std::size_t>(w - out);
}

std::string json_string(std::string_view text) {
  if (!is_valid_utf8(text)) return json_string(lossy_utf8(text));
  JsonStringWriter writer(text);
  std::string out;
  out.resize_and_overwrite(writer.size(), [&](char* buffer, std::size_t size) { return writer.write(buffer, size); });
  return out;
}

}  // namespace fw
