/*
 * Reads minisign public keys and signatures, each given as the base64 of its text file, and checks
 * a package against them with libsodium. A text is split into lines, each base64 line is decoded
 * to an exact byte count, and the algorithm, key id and signature bytes are sliced out at fixed
 * offsets. verify compares key ids, then checks the Ed25519 signature over the data (or over its
 * unkeyed generic-hash digest when prehashed), then the global signature over that signature plus
 * the trusted comment. verify_package runs decoding, verification and the version check in that
 * order.
 */
#include "fw/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "fw/semver.hpp"
#include "fw/utf8.hpp"

namespace fw::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

// sodium_init must succeed before any other libsodium call. call_once runs it once across threads;
// if it throws, the flag stays unset and a later call tries again.
void init_sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// The standard alphabet only: '-', '_', '=', white space and any other byte give -1, which
// decode_base64 reports as an unexpected character.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Printable ASCII is quoted, any other byte is shown in hex (a tab as 0x09), so the error text
// stays printable.
std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Lines split at line feeds, a carriage return before one dropped, trailing empty lines
// removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The <= yields a last empty line after a final line feed, and one empty line for an empty text.
  // For example, "a\nb\n" gives "a", "b", "", and the loop below drops the empty one.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A base64 line inside a minisign text: any flaw is an encoding error of the minisign data.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view line) {
  auto bytes = decode_base64(line);
  // The detailed base64 error is replaced by kInvalidEncoding, and a wrong byte count fails the
  // same way.
  if (!bytes || bytes->size() != N) return fail(std::string(kInvalidEncoding));
  std::array<std::uint8_t, N> out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

bool verify_ed25519(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Trailing '=' signs are counted first. More than two, or any padding in a text whose length is
  // not a multiple of four, is refused before decoding.
  std::size_t data_length = text.size();
  while (data_length > 0 && text[data_length - 1] == '=') --data_length;
  const std::size_t padding = text.size() - data_length;
  if (padding > 2 || (padding > 0 && text.size() % 4 != 0)) {
    return fail("invalid base64: misplaced padding at offset " + std::to_string(data_length));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t accumulated = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) {
      return fail("invalid base64: unexpected character " + describe_char(text[i]) + " at offset " +
                  std::to_string(i));
    }
    // Six bits go in per character. Once eight or more are held, the top byte is emitted and only
    // the leftover bits kept. For example, "TWE" (19, 22, 4) emits 1238 >> 4 = 77 ('M'), keeps 6,
    // then emits 388 >> 2 = 97 ('a').
    accumulated = (accumulated << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulated >> bits));
      accumulated &= (1u << bits) - 1;
    }
  }
  // A group ending in one character holds only six bits, which is not a byte. Two or three
  // characters give one or two bytes.
  if (data_length % 4 == 1) {
    return fail("invalid base64: a length of " + std::to_string(data_length) + " characters cannot be decoded");
  }
  // Padding must fill out the last group of four exactly: "TQ==" has two characters and two pads.
  if (padding > 0 && (data_length % 4) + padding != 4) {
    return fail("invalid base64: misplaced padding at offset " + std::to_string(data_length));
  }
  return out;
}

Result<PublicKey> read_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  // The key text is exactly two lines: an untrusted comment, then 42 bytes holding the algorithm
  // "Ed", an 8-byte key id and a 32-byte key.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(std::string(kInvalidEncoding));
  auto raw = decode_exact<42>(lines[1]);
  if (!raw) return fail(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(std::string(kUnexpectedAlgorithm));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // The signature text is four lines: an untrusted comment, 74 bytes (algorithm, 8-byte key id,
  // 64-byte signature), a trusted comment, and a 64-byte global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string(kInvalidEncoding));
  }
  auto raw = decode_exact<74>(lines[1]);
  if (!raw) return fail(raw.error());
  Signature signature;
  // "Ed" signs the data itself, while "ED" signs a digest of it.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return fail(std::string(kUnsupportedAlgorithm));
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  // The comment is stored without its prefix; this is the text the global signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_exact<64>(lines[3]);
  if (!global) return fail(global.error());
  signature.global_signature = *global;
  return signature;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return fail(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The decoded bytes must be UTF-8 text before they are split into lines.
  if (!is_valid_utf8(text)) return fail(std::string(kInvalidEncoding));
  return read_public_key(text);
}

Result<Signature> decode_signature(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return fail(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) {
    return fail("The signature \"" + std::string(base64) +
                "\" cannot be decoded: it must be the base64 form of the contents of the signature "
                "(.sig) file that the packaging tool writes");
  }
  return read_signature(text);
}

Result<> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  init_sodium_once();
  // A different key id fails before any signature is checked.
  if (sodium_memcmp(signature.key_id.data(), key.key_id.data(), key.key_id.size()) != 0) {
    return fail(std::string(kDifferentKey));
  }
  bool good = false;
  if (signature.prehashed) {
    // The digest is unkeyed and of the longest length libsodium offers, matching what a prehashed
    // signature was made over.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    good = verify_ed25519(signature.signature, digest, key.key);
  } else {
    good = verify_ed25519(signature.signature, data, key.key);
  }
  if (!good) return fail(std::string(kVerificationFailed));

  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify_ed25519(signature.global_signature, global_message, key.key)) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::size_t start = 0;
  // Fields are split at tabs, and the first one starting with "version:" gives the rest of that
  // field as it is. For example, "file:a\tversion:1.2.0" gives "1.2.0".
  while (start <= trusted_comment.size()) {
    auto end = trusted_comment.find('\t', start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, end - start);
    if (field.starts_with(kVersionField)) return std::string(field.substr(kVersionField.size()));
    start = end + 1;
  }
  return std::nullopt;
}

Result<> check_signed_version(const Signature& signature, std::string_view published_version) {
  const auto signed_text = signed_version(signature.trusted_comment);
  // A comment without a version field passes.
  if (!signed_text) return {};
  const auto signed_semver = SemVer::parse(*signed_text);
  const auto published_semver = SemVer::parse(published_version);
  // When both texts parse, they are compared as SemVer values; otherwise the texts must be
  // byte-for-byte equal.
  const bool same = signed_semver && published_semver ? *signed_semver == *published_semver
                                                      : *signed_text == published_version;
  if (same) return {};
  return fail("The update was signed for version " + *signed_text + " but the update endpoint announced version " +
              std::string(published_version) +
              ". The endpoint response may have been tampered with to force installing a different release.");
}

Result<> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                        std::span<const std::uint8_t> data, std::string_view published_version) {
  auto key = decode_public_key(pubkey_base64);
  if (!key) return fail(key.error());
  auto signature = decode_signature(signature_base64);
  if (!signature) return fail(signature.error());
  // A failed verification is returned as verify gave it.
  if (auto verified = verify(*key, *signature, data); !verified) return verified;
  // Only a verified trusted comment may vouch for a version.
  return check_signed_version(*signature, published_version);
}

}  // namespace fw::minisign
