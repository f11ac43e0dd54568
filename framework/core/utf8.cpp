#include "fw/utf8.hpp"

#include <cstring>

namespace fw {
namespace {

struct Step {
  bool valid;
  std::size_t length;  // of the sequence, or of the maximal ill-formed subpart (at least 1)
};

// One sequence starting at `at`; `at` is inside `bytes`.
Step step(const unsigned char* bytes, std::size_t size, std::size_t at) {
  const unsigned char lead = bytes[at];
  if (lead < 0x80) return {true, 1};
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 1};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (at + length >= size) return {false, length};
    const unsigned char next = bytes[at + length];
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    if (next < lo || next > hi) return {false, length};
    ++length;
  }
  return {true, length};
}

// Skips a run of ASCII bytes eight at a time.
std::size_t skip_ascii(const unsigned char* bytes, std::size_t size, std::size_t at) {
  while (at + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    if (word & 0x8080808080808080ull) break;
    at += 8;
  }
  while (at < size && bytes[at] < 0x80) ++at;
  return at;
}

// Skips a run of well-formed three-byte sequences (Hangul, most CJK) with one test each;
// anything else is left to step().
std::size_t skip_three_byte(const unsigned char* bytes, std::size_t size, std::size_t at) {
  while (size - at >= 3) {
    const unsigned char lead = bytes[at], second = bytes[at + 1];
    if ((lead & 0xF0) != 0xE0 || (second & 0xC0) != 0x80 || (bytes[at + 2] & 0xC0) != 0x80) break;
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) break;
    at += 3;
  }
  return at;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (true) {
    at = skip_three_byte(bytes, size, skip_ascii(bytes, size, at));
    if (at >= size) return size;
    if (bytes[at] < 0x80) continue;
    const Step s = step(bytes, size, at);
    if (!s.valid) return at;
    at += s.length;
  }
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string lossy_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t run_end = skip_ascii(bytes, size, at);
    out.append(text.data() + at, run_end - at);
    at = run_end;
    if (at >= size) break;
    const Step s = step(bytes, size, at);
    if (s.valid)
      out.append(text.data() + at, s.length);
    else
      out.append("\xEF\xBF\xBD");
    at += s.length;
  }
  return out;
}

}  // namespace fw
