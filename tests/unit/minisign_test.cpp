// Minisign keys and signatures made by the real `minisign` program, read and verified.
#include "fw/minisign.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/minisign_tool.hpp"

namespace {

using ::testing::HasSubstr;
using namespace fw::minisign;
using qv::test::base64;
using qv::test::TestKey;

// Views the string's bytes as uint8 without copying. The span is valid only while the string
// lives.
std::span<const std::uint8_t> bytes_of(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Splits on \n and keeps a last line that has no newline. A trailing newline adds no empty line,
// inner empty lines are kept, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Ends every line with \n, so join_lines(split_lines(t)) == t when t ends in a newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Re-encodes one base64 line of a minisign text after changing its decoded bytes.
std::string patch_line(const std::string& line, const std::function<void(std::vector<std::uint8_t>&)>& change) {
  // Decodes with the decoder under test, lets change edit the bytes, and re-encodes them with the
  // test helper base64.
  auto bytes = decode_base64(line);
  EXPECT_TRUE(bytes.has_value());
  change(*bytes);
  return base64(text_of(*bytes));
}

// Two keys shared by every test in the suite. They are created once in SetUpTestSuite and freed in
// TearDownTestSuite. other_key_ serves the case of a signature checked against a key that did not
// make it.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = std::make_unique<TestKey>();
    other_key_ = std::make_unique<TestKey>();
  }
  static void TearDownTestSuite() {
    key_.reset();
    other_key_.reset();
  }
  static std::unique_ptr<TestKey> key_;
  static std::unique_ptr<TestKey> other_key_;
  // The literal is split after \x7f because a hex escape would otherwise swallow the following E,
  // which is a hex digit. sizeof - 1 drops only the terminating NUL, so the embedded \x00 stays in
  // package_.
  static constexpr char kPackage[] = "\x7f" "ELF package bytes \x00\x01\xff";
  const std::string package_ = std::string(kPackage, sizeof kPackage - 1);
};

std::unique_ptr<TestKey> MinisignTest::key_;
std::unique_ptr<TestKey> MinisignTest::other_key_;

TEST(Base64, DecodesWithAndWithoutPaddingAndNamesTheFault) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // none: refused
    std::string error_part;
  };
  // Padding may be left out, but when present it must complete a group of four. A length of 1 mod
  // 4 is refused. Only + and / extend the alphabet. Errors name the character and its offset, and
  // a newline is shown as 0x0A.
  const Case cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QQ", "A", ""},
      {"QUI=", "AB", ""},
      {"QUI", "AB", ""},
      {"QUJD", "ABC", ""},
      {"AP8A/w", std::string("\x00\xff\x00\xff", 4), ""},
      {"++//", "\xfb\xef\xff", ""},
      {"QQ=", std::nullopt, "padding"},
      {"Q===", std::nullopt, "padding"},
      {"QUJD=", std::nullopt, "padding"},
      {"Q", std::nullopt, "length"},
      {"QUJDR", std::nullopt, "length"},
      {"QU!D", std::nullopt, "'!' at offset 2"},
      {"QQ==QQ==", std::nullopt, "'=' at offset 2"},
      {"QUJD\n", std::nullopt, "0x0A at offset 4"},
      {"QU-D", std::nullopt, "'-' at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(text_of(*decoded), *c.decoded);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_THAT(decoded.error(), HasSubstr("invalid base64"));
      EXPECT_THAT(decoded.error(), HasSubstr(c.error_part));
    }
  }
}

TEST_F(MinisignTest, ReadsTheProgramsKeyFileAndTheCommittedReleaseKey) {
  // Trailing CR and LF are stripped so the file compares as a setting value.
  std::string committed = qv::test::read_file(std::filesystem::path(QV_SOURCE_DIR) / "config" / "updater.pub");
  while (!committed.empty() && (committed.back() == '\n' || committed.back() == '\r')) committed.pop_back();
  for (const std::string& setting : {key_->pubkey_base64(), committed}) {
    SCOPED_TRACE(setting);
    auto key = decode_public_key(setting);
    ASSERT_TRUE(key.has_value()) << key.error();
    // The comment line names the key id in upper-case hex, the last byte first.
    std::string hex;
    // Walks key_id from its last byte to its first, writing two upper-case hex digits per byte.
    for (auto it = key->key_id.rbegin(); it != key->key_id.rend(); ++it) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      hex += kHex[*it >> 4];
      hex += kHex[*it & 15];
    }
    // The signing program leaves out leading zero digits.
    hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
    // The setting is base64 of the whole key text, and its first line is the comment.
    auto text = decode_base64(setting);
    ASSERT_TRUE(text.has_value());
    EXPECT_THAT(split_lines(text_of(*text)).at(0), HasSubstr(hex));
  }
}

TEST_F(MinisignTest, AcceptsGenuinePackagesInBothModes) {
  // legacy false signs pre-hashed, as the check read->prehashed == !legacy shows.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    const std::string signature = key_->sign(package_, "timestamp:1\tfile:quorvel", legacy);
    auto read = decode_signature(signature);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->prehashed, !legacy);
    EXPECT_EQ(read->trusted_comment, "timestamp:1\tfile:quorvel");
    // The comment has no version field, so any published version is accepted;
    // TheSignedVersionMustBeThePublishedOne shows this rule.
    EXPECT_TRUE(verify_package(key_->pubkey_base64(), signature, bytes_of(package_), "0.1.6").has_value());
    // Also an empty package.
    const std::string empty_signature = key_->sign("", "timestamp:1", legacy);
    // An empty package uses an empty span.
    EXPECT_TRUE(verify_package(key_->pubkey_base64(), empty_signature, {}, "0.1.6").has_value());
  }
}

TEST_F(MinisignTest, RefusesTamperedPackagesSignaturesAndComments) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    const std::string text = key_->signature_text(package_, "timestamp:1\tversion:0.1.6", legacy);
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 4u);

    struct Case {
      std::string name;
      std::string pubkey;
      std::string signature;  // base64 of the signature text
      std::string package;
      std::string error;
    };
    std::string flipped_package = package_;
    // Flips the lowest bit of a single package byte.
    flipped_package[7] = static_cast<char>(flipped_package[7] ^ 0x01);
    auto comment_changed = lines;
    // Changing the signed version to 0.1.7 must give the verification failure, not the version
    // refusal.
    comment_changed[2] = "trusted comment: timestamp:1\tversion:0.1.7";
    auto signature_flipped = lines;
    // Byte 20 of the decoded line lies past the tag and the key id, inside the signature bytes.
    signature_flipped[1] = patch_line(lines[1], [](auto& b) { b[20] ^= 0x80; });
    auto global_flipped = lines;
    global_flipped[3] = patch_line(lines[3], [](auto& b) { b[0] ^= 0x01; });
    // The other mode's algorithm tag over the same signature bytes.
    auto mode_swapped = lines;
    // The tag stays a valid one, so the result is a verification failure and not an unsupported
    // algorithm.
    mode_swapped[1] = patch_line(lines[1], [](auto& b) { b[1] = b[1] == 'D' ? 'd' : 'D'; });

    const Case cases[] = {
        {"one flipped package byte", key_->pubkey_base64(), base64(text), flipped_package,
         std::string(kVerificationFailed)},
        {"a truncated package", key_->pubkey_base64(), base64(text), package_.substr(0, package_.size() - 1),
         std::string(kVerificationFailed)},
        {"another key", other_key_->pubkey_base64(), base64(text), package_, std::string(kDifferentKey)},
        {"a changed trusted comment", key_->pubkey_base64(), base64(join_lines(comment_changed)), package_,
         std::string(kVerificationFailed)},
        {"a flipped signature bit", key_->pubkey_base64(), base64(join_lines(signature_flipped)), package_,
         std::string(kVerificationFailed)},
        {"a flipped global signature bit", key_->pubkey_base64(), base64(join_lines(global_flipped)), package_,
         std::string(kVerificationFailed)},
        {"the other mode", key_->pubkey_base64(), base64(join_lines(mode_swapped)), package_,
         std::string(kVerificationFailed)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto verified = verify_package(c.pubkey, c.signature, bytes_of(c.package), "0.1.6");
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), c.error);
    }
  }
}

TEST_F(MinisignTest, ReadingFailuresGiveTheirTexts) {
  const std::string text = key_->signature_text(package_, "timestamp:1");
  const auto lines = split_lines(text);
  const auto key_lines = split_lines(key_->pubkey_text());

  auto unknown_algorithm = lines;
  // A second tag byte that matches neither mode gives kUnsupportedAlgorithm.
  unknown_algorithm[1] = patch_line(lines[1], [](auto& b) { b[1] = 'x'; });
  auto short_line = lines;
  // One byte short gives kInvalidEncoding.
  short_line[1] = patch_line(lines[1], [](auto& b) { b.pop_back(); });
  auto bad_inner_base64 = lines;
  bad_inner_base64[3] = "!" + lines[3].substr(1);
  auto no_trusted_prefix = lines;
  no_trusted_prefix[2] = "comment: timestamp:1";
  auto key_algorithm = key_lines;
  // A bad tag in the key gives kUnexpectedAlgorithm, a different text from the signature's
  // kUnsupportedAlgorithm.
  key_algorithm[1] = patch_line(key_lines[1], [](auto& b) { b[0] = 'X'; });
  auto key_short = key_lines;
  // The key line is cut to 41 bytes.
  key_short[1] = patch_line(key_lines[1], [](auto& b) { b.resize(41); });

  struct Case {
    std::string name;
    std::string pubkey;
    std::string signature;
    std::string error;  // exact, or (with `part`) a part of it
    bool part = false;
  };
  const std::string good_key = key_->pubkey_base64();
  // The last two cases fail in the outer base64 decoding, so only the decoder's message with its
  // offset is matched, not the whole text.
  const Case cases[] = {
      {"unknown signature algorithm", good_key, base64(join_lines(unknown_algorithm)),
       std::string(kUnsupportedAlgorithm)},
      {"signature line too short", good_key, base64(join_lines(short_line)), std::string(kInvalidEncoding)},
      {"global signature not base64", good_key, base64(join_lines(bad_inner_base64)), std::string(kInvalidEncoding)},
      {"no trusted comment line", good_key, base64(join_lines(no_trusted_prefix)), std::string(kInvalidEncoding)},
      {"three lines", good_key, base64(join_lines({lines[0], lines[1], lines[2]})), std::string(kInvalidEncoding)},
      {"key algorithm", base64(join_lines(key_algorithm)), base64(text), std::string(kUnexpectedAlgorithm)},
      {"key line too short", base64(join_lines(key_short)), base64(text), std::string(kInvalidEncoding)},
      {"key text of one line", base64(key_lines[1] + "\n"), base64(text), std::string(kInvalidEncoding)},
      {"key setting not base64", good_key.substr(0, 10) + "*" + good_key.substr(11), base64(text),
       "invalid base64: unexpected character '*' at offset 10", true},
      {"signature not base64", good_key, "%%%", "invalid base64: unexpected character '%' at offset 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_package(c.pubkey, c.signature, bytes_of(package_), "0.1.6");
    ASSERT_FALSE(verified.has_value());
    if (c.part) {
      EXPECT_THAT(verified.error(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(verified.error(), c.error);
    }
  }
}

TEST_F(MinisignTest, ASignatureThatIsNotTextNamesTheManifestValue) {
  // Valid base64 of bytes that are no text. The error quotes the setting value itself and points
  // to base64 and the packaging tool.
  const std::string not_text = base64("\xff\xfe\x00 not a signature");
  auto verified = verify_package(key_->pubkey_base64(), not_text, bytes_of(package_), "0.1.6");
  ASSERT_FALSE(verified.has_value());
  EXPECT_THAT(verified.error(), HasSubstr("\"" + not_text + "\""));
  EXPECT_THAT(verified.error(), HasSubstr("cannot be decoded"));
  EXPECT_THAT(verified.error(), HasSubstr("base64"));
  EXPECT_THAT(verified.error(), HasSubstr("packaging tool"));
}

TEST_F(MinisignTest, TheSignedVersionMustBeThePublishedOne) {
  struct Case {
    std::string comment;
    std::string published;
    bool accepted;
    std::string signed_text;  // for the refusal text
  };
  // Versions compare as exact strings, with no normalising of "v" or "+2". An empty signed version
  // refuses. The first version field wins. A comment with no version field accepts any published
  // version. A field counts only where a tab-separated item starts exactly with "version:".
  const Case cases[] = {
      {"timestamp:1\tversion:0.1.6", "0.1.6", true, ""},
      {"timestamp:1\tversion:0.1.6", "0.1.7", false, "0.1.6"},
      {"timestamp:1\tversion:", "0.1.6", false, ""},  // an empty signed version vouches for none
      {"version:v0.1.6\ttimestamp:1", "0.1.6", false, "v0.1.6"},
      {"version:0.1.6+2", "0.1.6", false, "0.1.6+2"},
      {"version:0.1.6+2", "0.1.6+2", true, ""},
      {"version:0.1.6-beta.1", "0.1.6-beta.1", true, ""},
      {"version:not-a-version", "not-a-version", true, ""},
      {"file:x\tversion:0.1.6\tversion:0.1.7", "0.1.6", true, ""},
      {"timestamp:1\tfile:quorvel", "0.1.7", true, ""},
      {"timestamp:1\tmyversion:0.1.6", "0.1.7", true, ""},
      {"timestamp:1\t version:0.1.6", "0.1.7", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment + " for " + c.published);
    const std::string signature = key_->sign(package_, c.comment);
    auto verified = verify_package(key_->pubkey_base64(), signature, bytes_of(package_), c.published);
    if (c.accepted) {
      EXPECT_TRUE(verified.has_value()) << verified.error();
    } else {
      ASSERT_FALSE(verified.has_value());
      // The refusal names the signed version, empty when the field was empty, and the published
      // one.
      EXPECT_EQ(verified.error(), "The update was signed for version " + c.signed_text +
                                      " but the update endpoint announced version " + c.published +
                                      ". The endpoint response may have been tampered with to force installing a "
                                      "different release.");
    }
  }
}

TEST(SignedVersion, FirstVersionFieldOfTheTrustedComment) {
  struct Case {
    std::string comment;
    std::optional<std::string> version;
  };
  // The comment splits only at tabs. The match is case-sensitive and a space does not separate
  // items. An item that starts with "version:" gives its whole rest, spaces included, so "1 2"
  // stays "1 2". Without such an item the result is nullopt.
  const Case cases[] = {
      {"", std::nullopt},
      {"version:", ""},
      {"version:1.2.3", "1.2.3"},
      {"a:b\tversion:1\tversion:2", "1"},
      {"a:b\tVersion:1", std::nullopt},
      {"a:b version:1", std::nullopt},
      {"a:b\t\tversion:1 2", "1 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(signed_version(c.comment), c.version);
  }
}

}  // namespace
