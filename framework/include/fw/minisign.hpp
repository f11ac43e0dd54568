// Minisign public keys and signatures: reading their text forms and verifying a package
// against a key, including the version named in the signature's trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fw/types.hpp"

namespace fw::minisign {

inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // Legacy: Ed25519 over the bytes; pre-hashed: over their BLAKE2b-512 digest.
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with optional padding; the error names the first offending character.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The two-line public-key text: untrusted comment, key line.
Result<PublicKey> read_public_key(std::string_view text);
// The four-line signature text: untrusted comment, signature line, trusted comment,
// global signature.
Result<Signature> read_signature(std::string_view text);

// The base64 of a public-key text, as the updater settings hold it.
Result<PublicKey> decode_public_key(std::string_view base64);
// The base64 of a signature text, as the update manifest carries it.
Result<Signature> decode_signature(std::string_view base64);

// Key id, then the signature over the bytes and the global signature over the trusted
// comment.
Result<> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The text after "version:" of the first tab-separated trusted-comment field that starts
// with it.
std::optional<std::string> signed_version(std::string_view trusted_comment);
// The signed version (when there is one) must be the published one: as semantic versions
// when both read as such, else as exact texts.
Result<> check_signed_version(const Signature& signature, std::string_view published_version);

// Everything a downloaded package goes through before anything is done with it.
Result<> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                        std::span<const std::uint8_t> data, std::string_view published_version);

}  // namespace fw::minisign
