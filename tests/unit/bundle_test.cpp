// The bundle build step and the asset interface, checked against the fixture front end
// in tests/fixtures/dist (compiled into this program as fixture_bundle()).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/bundle.hpp"
#include "config/bundle_index.hpp"
#include "tests/support/test_app.hpp"

namespace qv {
const asset_bundle& fixture_bundle();
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qv::test::read_bytes;

// Reference copy of the front end on disk; every test below compares the compiled-in bundle
// against the files under this folder.
const fs::path kFixture = fs::path(QV_SOURCE_DIR) / "tests/fixtures/dist";

// Key → bytes of every file of the fixture, read from disk.
std::map<std::string, Bytes> fixture_files() {
  // Keys are "/" plus the path relative to the fixture, with forward slashes on every platform, so
  // dist/shared/engine.js becomes "/shared/engine.js". The std::map keeps the keys in byte order,
  // which the table-order test relies on.
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture))
    if (entry.is_regular_file())
      files["/" + entry.path().lexically_relative(kFixture).generic_string()] = read_bytes(entry.path());
  return files;
}

// SHA-256 (FIPS 180-4) and standard base64, written here so that the build step's
// hashes are checked against code it does not share.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  // The 64 per-round constants of the standard; round i adds k[i] into its sum below.
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  // Starting hash state, updated block by block and read out as the digest at the end.
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(data);
  // Bit length of the unpadded input, taken before padding changes the size.
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, then zeros until the length is 8 short of a multiple of 64, then the
  // bit length as 8 big-endian bytes. For "abc" that is 3 + 1 + 52 + 8 = 64 bytes, one block. A
  // 56-byte input goes to 57, pads to 120 and ends at 128, two blocks. The empty input still gets
  // one block.
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back('\0');
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
  // Every call passes n between 2 and 25, so the left shift by 32 - n stays below the word width.
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t chunk = 0; chunk < message.size(); chunk += 64) {
    std::uint32_t w[64];
    // The first 16 schedule words are the block's bytes read big-endian; the cast to uint8_t keeps
    // bytes above 0x7f from sign-extending through char.
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b) w[i] = (w[i] << 8) | static_cast<std::uint8_t>(message[chunk + i * 4 + b]);
    }
    // The other 48 words each mix the words 2, 7, 15 and 16 places back.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Working copies of the state; hh is named so to avoid clashing with the array h.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The assignments run left to right, so each variable takes its neighbour's old value before
      // that neighbour is overwritten; only e and a take new sums.
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    // Unsigned addition wraps modulo 2^32, which the hash requires.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::array<std::uint8_t, 32> digest{};
  // Digest bytes are the state words in big-endian order: byte i comes from word i / 4, shifted by
  // 24, 16, 8 or 0. So i = 0 is the top byte of h[0] and i = 31 is the low byte of h[7].
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

// Each group of 3 input bytes becomes a 24-bit number split into four 6-bit alphabet indices. A
// short last group reads its missing bytes as zero and writes '=' for each one. For "f" (0x66), n
// = 0x660000 gives indices 25 and 32, "Zg", then "==".
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The policy form is 'sha256-<base64>' in single quotes. A 32-byte digest is 10 full groups plus 2
// bytes, so it gives 44 base64 characters ending in one '='. With the prefix and quotes the text
// is 53 characters, the length the hash tests expect.
std::string expected_hash(std::string_view content) { return "'sha256-" + base64(sha256(content)) + "'"; }

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lowercase hex, high nibble first, two characters per byte.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

TEST(PolicyHashHelper, MatchesTheStandardVectors) {
  // FIPS 180-4 and RFC 4648 examples: the checks below are only as good as these helpers.
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This 56-byte input pads to 128 bytes, so it checks the two-block path.
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The empty input checks a block made only of padding.
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto b64 = [](std::string_view text) {
    // Views the characters as bytes without copying them.
    return base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // Inputs of 1, 2 and 3 bytes end in two, one and no '='.
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
}

TEST(BundleTable, HoldsEveryFixtureFileSortedByKey) {
  const auto files = fixture_files();
  const auto& bundle = qv::fixture_bundle();
  std::vector<std::string> keys;
  for (const auto& entry : bundle.entries) keys.emplace_back(entry.key);
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files) expected.push_back(key);  // std::map: byte order
  // The table must hold exactly the files on disk, none more or fewer, in the map's byte order.
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(BundleTable, EveryEntryDecompressesToItsFile) {
  // get gives a key's decompressed bytes, or no value for a missing key or a broken stream (see
  // the broken-stream test below).
  const auto assets = qv::make_bundle_assets(qv::fixture_bundle());
  for (const auto& [key, bytes] : fixture_files()) {
    const auto got = assets->get(key);
    // ASSERT stops at the first missing key, because dereferencing an empty optional on the next
    // line would be undefined.
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;
  }
}

TEST(BundleIndex, FindsEveryKeyThroughTheGeneratedIndex) {
  const auto& bundle = qv::fixture_bundle();
  // A bundle from the build step carries its index; without one lookups would only scan.
  ASSERT_FALSE(bundle.entry_index.seeds.empty());
  // One slot per entry and one per page.
  ASSERT_EQ(bundle.entry_index.slots.size(), bundle.entries.size());
  ASSERT_FALSE(bundle.page_index.seeds.empty());
  ASSERT_EQ(bundle.page_index.slots.size(), bundle.pages.size());
  std::set<std::size_t> slots;
  for (std::size_t i = 0; i < bundle.entries.size(); ++i) {
    const auto key = bundle.entries[i].key;
    // find must return the address of the stored entry itself.
    EXPECT_EQ(bundle.find(key), &bundle.entries[i]) << key;
    // set::insert reports false on a repeat, so a second key landing in an already taken slot
    // fails here; the seeds must give every key its own slot.
    EXPECT_TRUE(slots.insert(qv::bundle_index::slot_of(bundle.entry_index.seeds, bundle.entries.size(), key)).second)
        << "two keys share the slot of " << key;
  }
  for (const auto& page : bundle.pages) EXPECT_EQ(bundle.find_page(page.key), &page) << page.key;
}

TEST(BundleIndex, MissesKeysThatAreNotExactlyInTheTable) {
  const auto& bundle = qv::fixture_bundle();
  // These are near misses: no leading slash, wrong case, a trailing slash or space, a doubled
  // slash, a bare directory prefix and an unresolved dot-dot path. Lookups match bytes exactly and
  // normalise nothing.
  for (const std::string_view key : {"", "/", "index.html", "/index", "/INDEX.HTML", "/index.html/", "/index.htm",
                                     "//index.html", "/shared", "/shared/engine.js ", "/assets/js/../js/boot.js"}) {
    EXPECT_EQ(bundle.find(key), nullptr) << '"' << key << '"';
    EXPECT_EQ(bundle.find_page(key), nullptr) << '"' << key << '"';
  }
  EXPECT_EQ(bundle.find_page("/shared/engine.js"), nullptr);  // not a page
}

TEST(BundleIndex, BuildRejectsDuplicateKeysAndServesHandMadeTables) {
  const std::vector<std::string_view> duplicate = {"/a", "/b", "/a"};
  // A repeated key makes build give no tables at all.
  EXPECT_FALSE(qv::bundle_index::build(duplicate).has_value());

  std::vector<std::string> owned;
  // i * 7919 is different for each i, so the 500 keys are distinct.
  for (int i = 0; i < 500; ++i) owned.push_back("/f/" + std::to_string(i * 7919) + ".js");
  const std::vector<std::string_view> keys(owned.begin(), owned.end());
  const auto tables = qv::bundle_index::build(keys);
  ASSERT_TRUE(tables.has_value()) << tables.error();
  // find reaches keys only through this accessor.
  const auto key_at = [&](std::size_t i) { return keys[i]; };
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(qv::bundle_index::find(tables->seeds, tables->slots, keys.size(), keys[i], key_at), i);
  // No i makes i * 7919 equal 1, so "/f/1.js" is absent and find answers keys.size(), the miss
  // value.
  EXPECT_EQ(qv::bundle_index::find(tables->seeds, tables->slots, keys.size(), "/f/1.js", key_at), keys.size());
  // With no tables and zero keys, the miss value is 0.
  EXPECT_EQ(qv::bundle_index::find({}, {}, 0, "/a", key_at), 0u);
}

TEST(BundleHashes, OneSortedScriptHashPerScriptFile) {
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : fixture_files())
    if (key.ends_with(".js")) expected.push_back(expected_hash(as_text(bytes)));
  std::sort(expected.begin(), expected.end());
  // Keeps the comparison from passing on two empty lists.
  ASSERT_FALSE(expected.empty());

  std::vector<std::string> got;
  for (const auto& hash : qv::fixture_bundle().script_hashes) {
    EXPECT_EQ(hash.kind, fw::CspHash::Kind::Script);
    // 53 characters; see expected_hash.
    EXPECT_EQ(hash.text.size(), 53u) << hash.text;
    got.emplace_back(hash.text);
  }
  EXPECT_EQ(got, expected);
}

TEST(BundleHashes, PagesListTheirInlineScriptsAndStyles) {
  using Kind = fw::CspHash::Kind;
  struct Case {
    std::string_view page;
    std::vector<std::pair<Kind, std::string>> hashes;  // (kind, inline content)
  };
  const std::vector<Case> cases = {
      {"/index.html", {}},
      {"/assets/index.html", {}},
      // A style, a module script and an upper-case SCRIPT; not the script with src, not
      // the one inside a comment, and not the body's data-src attribute.
      {"/docs/inline.html",
       {{Kind::Style, "body{margin:0}"}, {Kind::Script, "window.inlined = 1;"}, {Kind::Script, "one()"}}},
  };
  const auto& bundle = qv::fixture_bundle();
  // Every .html file of the fixture has a page entry, so a count equal to the cases means every
  // page is checked.
  EXPECT_EQ(bundle.pages.size(), cases.size()) << "one entry per .html file";
  for (const auto& c : cases) {
    const auto* page = bundle.find_page(c.page);
    ASSERT_NE(page, nullptr) << c.page;
    // Hashes are compared in document order, so the count must match before indexing.
    ASSERT_EQ(page->hashes.size(), c.hashes.size()) << c.page;
    for (std::size_t i = 0; i < c.hashes.size(); ++i) {
      EXPECT_EQ(page->hashes[i].kind, c.hashes[i].first) << c.page << " #" << i;
      EXPECT_EQ(page->hashes[i].text, expected_hash(c.hashes[i].second)) << c.page << " #" << i;
    }
  }
}

// policy_hashes gives the bundle's script list followed by the named page's own hashes.
// "/index.html" has none, and an unknown page adds nothing, so both give the script list alone.
TEST(BundleAssets, PolicyHashesAreTheScriptListThenThePageEntries) {
  const auto& bundle = qv::fixture_bundle();
  const auto assets = qv::make_bundle_assets(bundle);
  const auto texts = [](const std::vector<fw::CspHash>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) out.emplace_back(h.text);
    return out;
  };
  std::vector<std::string> scripts;
  for (const auto& h : bundle.script_hashes) scripts.emplace_back(h.text);

  EXPECT_EQ(texts(assets->policy_hashes("/index.html")), scripts);
  EXPECT_EQ(texts(assets->policy_hashes("/no/such/page.html")), scripts);
  auto with_page = scripts;
  // The page entry's hashes go after the scripts, in their stored order.
  for (const auto& h : bundle.find_page("/docs/inline.html")->hashes) with_page.emplace_back(h.text);
  EXPECT_EQ(texts(assets->policy_hashes("/docs/inline.html")), with_page);
}

TEST(BundleAssets, IterateVisitsEveryCompressedEntryInOrder) {
  const auto& bundle = qv::fixture_bundle();
  const auto assets = qv::make_bundle_assets(bundle);
  std::size_t visited = 0;
  // iterate hands out views into the bundle's own storage; equal data pointers show the bytes are
  // not copied.
  assets->iterate([&](std::string_view key, std::span<const std::uint8_t> compressed) {
    // Keeps the indexing below from reading past the table if iterate visits more entries than
    // exist.
    ASSERT_LT(visited, bundle.entries.size());
    EXPECT_EQ(key, bundle.entries[visited].key);
    EXPECT_EQ(compressed.data(), bundle.entries[visited].compressed.data());
    EXPECT_EQ(compressed.size(), bundle.entries[visited].compressed.size());
    ++visited;
  });
  // Also catches an iterate that stops early.
  EXPECT_EQ(visited, bundle.entries.size());
}

TEST(BundleAssets, BrokenStreamsAndMissingKeysGiveNothing) {
  const auto& fixture = qv::fixture_bundle();
  const auto* engine = fixture.find("/shared/engine.js");
  ASSERT_NE(engine, nullptr);
  // A view of engine.js's stored stream; good.first() below takes its first half as a cut-off
  // stream.
  const auto good = engine->compressed;
  // At least 9 bytes, so half the stream is a real, non-empty prefix.
  ASSERT_GT(good.size(), 8u);
  // The full stream followed by one extra zero byte.
  Bytes trailing(good.begin(), good.end());
  trailing.push_back(0);
  static constexpr std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};

  // A hand-made descriptor: no index, so lookups scan the table.
  const std::vector<qv::AssetEntry> entries = {
      {"/empty", {}},
      {"/garbage", kGarbage},
      {"/good", good},
      {"/trailing", trailing},
      {"/truncated", good.first(good.size() / 2)},
  };
  // Only the entry table is given; the other four members are empty.
  const auto assets = qv::make_bundle_assets(qv::asset_bundle{entries, {}, {}, {}, {}});
  ASSERT_TRUE(assets->get("/good").has_value());
  // The unbroken stream still decodes to the file on disk, so the failures below come from the
  // damage alone.
  EXPECT_EQ(*assets->get("/good"), read_bytes(kFixture / "shared/engine.js"));
  // An empty stream, garbage, an extra trailing byte, a cut-off stream and an absent key all give
  // no value.
  for (const std::string_view key : {"/empty", "/garbage", "/trailing", "/truncated", "/missing"})
    EXPECT_FALSE(assets->get(key).has_value()) << key;
}

// The build step itself, run on folders made here.
class BundleGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names a folder by the run's random seed and the test's name; remove_all first clears
    // anything an interrupted earlier run left behind.
    root_ = fs::temp_directory_path() /
            ("qv_bundle_gen_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // Removes the folder and everything the generator wrote into it.
  void TearDown() override { fs::remove_all(root_); }

  // Exit status of the generator; its standard error goes to `stderr_text`.
  int run(const fs::path& folder, const fs::path& output, std::string_view function = "test_bundle") {
    const fs::path generator = fs::path(QV_BINARY_DIR) / "config/qv_bundle_gen";
    const fs::path errors = root_ / "stderr.txt";
    // Each argument sits in single quotes, so a path with spaces reaches the generator as one
    // argument. Standard error goes to a file that is read back after the run.
    const std::string command = "'" + generator.string() + "' '" + folder.string() + "' '" + output.string() +
                                "' '" + std::string(function) + "' 2>'" + errors.string() + "'";
    // The result is only compared with 0: zero is success and anything else is a failure.
    const int status = std::system(command.c_str());
    // Read even on success, so assertion messages can show it.
    stderr_text = as_text(read_bytes(errors));
    return status;
  }

  fs::path root_;
  std::string stderr_text;
};

TEST_F(BundleGenerator, EmptyFolderGivesAnEmptyBundle) {
  fs::create_directories(root_ / "dist");
  const fs::path output = root_ / "out.cpp";
  ASSERT_EQ(run(root_ / "dist", output), 0) << stderr_text;
  const std::string text = as_text(read_bytes(output));
  // With no files, the output still defines the named accessor but has no entry table.
  EXPECT_NE(text.find("const asset_bundle& test_bundle()"), std::string::npos);
  EXPECT_EQ(text.find("kEntries"), std::string::npos);
}

TEST_F(BundleGenerator, BadArgumentsFailWithAMessageAndWriteNothing) {
  fs::create_directories(root_ / "dist");
  struct Case {
    fs::path folder;
    std::string_view function;
    std::string_view message;
  };
  // A folder that does not exist, and a function name with a hyphen.
  const std::vector<Case> cases = {
      {root_ / "missing", "test_bundle", "not a folder"},
      {root_ / "dist", "not-a-name", "not a function name"},
  };
  for (const auto& c : cases) {
    // The same path serves every case, so each case checks that its failed run created no file.
    const fs::path output = root_ / "out.cpp";
    EXPECT_NE(run(c.folder, output, c.function), 0) << c.folder;
    EXPECT_NE(stderr_text.find(c.message), std::string::npos) << stderr_text;
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(BundleGenerator, RewritesTheOutputOnlyWhenItChanges) {
  fs::create_directories(root_ / "dist/js");
  std::ofstream(root_ / "dist/js/a.js") << "var a = 1;\n";
  const fs::path output = root_ / "out.cpp";
  ASSERT_EQ(run(root_ / "dist", output), 0) << stderr_text;
  const auto first = as_text(read_bytes(output));
  // Backdated by an hour, so a rewrite shows up even if it lands within the clock's resolution of
  // the first run.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(output, stamp);

  ASSERT_EQ(run(root_ / "dist", output), 0) << stderr_text;
  EXPECT_EQ(fs::last_write_time(output), stamp) << "unchanged input must leave the output alone";

  std::ofstream(root_ / "dist/js/b.js") << "var b = 2;\n";
  ASSERT_EQ(run(root_ / "dist", output), 0) << stderr_text;
  EXPECT_NE(fs::last_write_time(output), stamp);
  const auto second = as_text(read_bytes(output));
  EXPECT_NE(second, first);
  // The new key appears in the output as a string_view literal, along with its script hash.
  EXPECT_NE(second.find("\"/js/b.js\"sv"), std::string::npos);
  EXPECT_NE(second.find(expected_hash("var b = 2;\n")), std::string::npos);
}

}  // namespace
