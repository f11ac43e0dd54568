/*
 * Frames a hand-over as a 4-byte big-endian payload size followed by the payload: a list of texts,
 * each with its own 4-byte big-endian size. The first text is the working folder, then come the
 * arguments, then optionally a named value that starts with a NUL byte. `read_hand_over` can be
 * called on a partly received buffer: it reports Incomplete until the whole frame is there,
 * Invalid for an oversized or malformed frame, and Complete with the decoded fields otherwise.
 */
#include "fw/hand_over.hpp"

#include <cstdint>
#include <optional>

#include "fw/utf8.hpp"

namespace fw {

namespace {

constexpr std::string_view kTokenName = "activation-token";
constexpr std::size_t kMaxToken = 1024;

void put_u32(std::string& out, std::uint32_t value) {
  // Most significant byte first: 5 becomes 00 00 00 05.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t value = 0;
  // Callers make sure four bytes exist from `at`.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// The texts of a payload, or nothing when it is malformed.
std::optional<std::vector<std::string_view>> split_texts(std::string_view payload) {
  std::vector<std::string_view> texts;
  std::size_t at = 0;
  while (at < payload.size()) {
    if (payload.size() - at < 4) return std::nullopt;
    const std::uint32_t size = get_u32(payload, at);
    at += 4;
    // Compared with the bytes remaining rather than `at + size`, so a large size cannot overflow.
    if (size > payload.size() - at) return std::nullopt;
    texts.push_back(payload.substr(at, size));
    at += size;
  }
  // The encoder always writes the working folder, so a payload with no texts is malformed.
  if (texts.empty()) return std::nullopt;  // the working folder is always there
  return texts;
}

}  // namespace

std::string encode_hand_over(const HandOver& hand_over) {
  std::string payload;
  put_text(payload, hand_over.cwd);
  for (const std::string& arg : hand_over.args) put_text(payload, arg);
  if (!hand_over.activation_token.empty())
    put_text(payload, std::string(1, '\0') + std::string(kTokenName) + "=" + hand_over.activation_token);
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  return message + payload;
}

HandOverRead read_hand_over(std::string_view received) {
  using State = HandOverRead::State;
  if (received.size() < 4) return {State::Incomplete, {}};
  const std::uint32_t size = get_u32(received, 0);
  // Checked before waiting for more bytes, so an oversized announcement fails at once instead of
  // waiting for bytes that never come.
  if (size > kMaxHandOver) return {State::Invalid, {}};
  // Safe because `received.size()` is at least 4 here.
  if (received.size() - 4 < size) return {State::Incomplete, {}};
  auto texts = split_texts(received.substr(4, size));
  if (!texts) return {State::Invalid, {}};

  HandOverRead read{State::Complete, {}};
  // `split_texts` refuses an empty list, so `front()` always exists.
  read.message.cwd = std::string(texts->front());
  for (std::size_t i = 1; i < texts->size(); ++i) {
    std::string_view text = (*texts)[i];
    if (!text.starts_with('\0')) {
      read.message.args.emplace_back(text);
      continue;
    }
    // A named value; names this side does not know are a later version's and are skipped.
    text.remove_prefix(1);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || text.substr(0, equals) != kTokenName) continue;
    const std::string_view token = text.substr(equals + 1);
    // A token that fails the check is dropped while the rest of the message still arrives; a later
    // token replaces an earlier one.
    if (usable_activation_token(token)) read.message.activation_token = std::string(token);
  }
  return read;
}

bool usable_activation_token(std::string_view token) {
  // A usable token is non-empty, at most 1024 bytes and valid UTF-8, and the loop below refuses
  // any control byte.
  if (token.empty() || token.size() > kMaxToken || !is_valid_utf8(token)) return false;
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace fw
