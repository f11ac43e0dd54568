// The application icons and the Windows resource script: every icon file holds what the
// packaging expects, and the resource script compiles to the icon group, version block
// and manifest of the executable.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_app.hpp"

// Passed to posix_spawn in run, so the resource compiler starts with this process's environment,
// PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qv::test::read_bytes;

// Base directory that every icon, script and manifest path below is joined to. QV_SOURCE_DIR must
// be defined when this file is compiled.
const fs::path kSource(QV_SOURCE_DIR);

// Bytes [from, to), or nothing when that lies outside `b`.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  // A reversed or overlong range gives an empty vector instead of throwing, e.g. slice(b, 4, 2) is
  // {}. Handed to expect_rgba_png, that empty result fails as "is not a PNG" rather than aborting.
  if (from > to || to > b.size()) return {};
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Big-endian read through at(), so reading past the end throws std::out_of_range, which GoogleTest
// records as a failure of the running test. Bytes 00 00 00 0D give 13.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 | std::uint32_t{b.at(at + 2)} << 8 |
         b.at(at + 3);
}
// Little-endian: bytes 34 12 give 0x1234. The shift happens on the promoted int, so the high byte
// survives until the cast.
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
// Two little-endian halves, low one first: bytes 01 00 02 00 give 0x00020001.
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | std::uint32_t{le16(b, at + 2)} << 16; }

struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
};

// The IHDR of a PNG stream, or nothing when it is not one.
std::optional<PngHeader> png_header(const Bytes& b) {
  // 33 bytes is the shortest stream with a whole IHDR chunk: 8 signature bytes, 4 length, 4 type,
  // 13 data and 4 CRC.
  static const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() < 33 || !std::equal(signature.begin(), signature.end(), b.begin())) return std::nullopt;
  // IHDR must come first with a data length of exactly 13. Width sits at 16, height at 20, bit
  // depth at 24 and colour type at 25.
  if (be32(b, 8) != 13 || std::string(b.begin() + 12, b.begin() + 16) != "IHDR") return std::nullopt;
  return PngHeader{be32(b, 16), be32(b, 20), b[24], b[25]};
}

// ASSERT_TRUE leaves only this helper, so a caller looping over images still checks the next one.
// Bit depth 8 with colour type 6 is the PNG code for 8-bit RGBA.
void expect_rgba_png(const Bytes& data, std::uint32_t side, const std::string& what) {
  const auto header = png_header(data);
  ASSERT_TRUE(header.has_value()) << what << " is not a PNG";
  EXPECT_EQ(header->width, side) << what;
  EXPECT_EQ(header->height, side) << what;
  EXPECT_EQ(header->bit_depth, 8) << what;
  EXPECT_EQ(header->colour_type, 6) << what << " is not RGBA";
}

// The @2x file is checked at 256, twice the 128 in its name.
TEST(Icons, PngFilesHaveTheirSizes) {
  const std::vector<std::pair<const char*, std::uint32_t>> files = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& [name, side] : files) expect_rgba_png(read_bytes(kSource / name), side, name);
}

// A 6-byte header (reserved 0, type 1, image count) is followed by one 16-byte directory entry per
// image. Entry i therefore sits at 6 + 16 * i; the 256-pixel entry (i = 5) starts at byte 86. The
// images must appear in the order of `sides`.
TEST(Icons, IcoHoldsSixRgbaPngImages) {
  const Bytes ico = read_bytes(kSource / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1) << "type icon";
  ASSERT_EQ(le16(ico, 4), 6);
  const std::vector<std::uint32_t> sides = {16, 24, 32, 48, 64, 256};
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t side = sides[i];
    // A width or height byte of 0 stands for 256, which a byte cannot hold.
    EXPECT_EQ(ico.at(entry) == 0 ? 256u : ico.at(entry), side) << "entry " << i;
    EXPECT_EQ(ico.at(entry + 1) == 0 ? 256u : ico.at(entry + 1), side) << "entry " << i;
    EXPECT_EQ(le16(ico, entry + 4), 1) << "planes";
    EXPECT_EQ(le16(ico, entry + 6), 32) << "bits per pixel";
    const std::uint32_t size = le32(ico, entry + 8);
    const std::uint32_t offset = le32(ico, entry + 12);
    // offset + size is summed in size_t, so a sum near 2^32 cannot wrap around and pass this
    // check.
    ASSERT_LE(std::size_t{offset} + size, ico.size()) << "entry " << i;
    expect_rgba_png(slice(ico, offset, std::size_t{offset} + size), side, "entry " + std::to_string(i));
  }
}

// An 8-byte header ("icns", then the big-endian length of the whole file) is followed by entries.
// Each entry has a 4-byte type and a 4-byte big-endian length that counts those 8 bytes too.
TEST(Icons, IcnsIsAContainerOfPngEntries) {
  const Bytes icns = read_bytes(kSource / "icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  ASSERT_EQ(be32(icns, 4), icns.size());
  const std::map<std::string, std::uint32_t> png_sides = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512},
                                                          {"ic11", 32},  {"ic12", 64},  {"ic13", 256},
                                                          {"ic14", 512}};
  std::set<std::string> found;
  std::size_t at = 8;
  while (at < icns.size()) {
    ASSERT_LE(at + 8, icns.size());
    const Bytes type_bytes = slice(icns, at, at + 4);
    const std::string type(type_bytes.begin(), type_bytes.end());
    const std::uint32_t length = be32(icns, at + 4);
    // A length under 8 would leave `at` stuck or move it back, so the loop would never end. This
    // fatal assert stops that.
    ASSERT_GE(length, 8u) << type;
    ASSERT_LE(at + length, icns.size()) << type;
    // Only the types in png_sides must be PNGs of the listed side; other types are just recorded
    // in `found`.
    const auto side = png_sides.find(type);
    if (side != png_sides.end()) {
      expect_rgba_png(slice(icns, at + 8, at + length), side->second, type);
    }
    found.insert(type);
    at += length;
  }
  // Only these three are required. ic11 to ic14 are checked when present but may be absent.
  for (const char* required : {"ic07", "ic08", "ic09"}) EXPECT_TRUE(found.contains(required)) << required;
}

// Resources of a compiled .res file: (type id, name id) → language and data.
struct Resource {
  std::uint16_t language = 0;
  Bytes data;
};
using ResourceKey = std::pair<std::uint32_t, std::uint32_t>;

// Numeric type and name ids only; a named resource fails the parse.
std::optional<std::map<ResourceKey, Resource>> parse_res(const Bytes& res) {
  std::map<ResourceKey, Resource> out;
  std::size_t at = 0;
  while (at + 8 <= res.size()) {
    const std::uint32_t data_size = le32(res, at);
    const std::uint32_t header_size = le32(res, at + 4);
    if (header_size < 32 || at + header_size + data_size > res.size()) return std::nullopt;
    if (le16(res, at + 8) != 0xFFFF || le16(res, at + 12) != 0xFFFF) return std::nullopt;
    const std::uint32_t type = le16(res, at + 10);
    const std::uint32_t name = le16(res, at + 14);
    const std::uint16_t language = le16(res, at + 22);
    // The leading empty entry marks the file as 32-bit.
    if (data_size > 0 || type != 0)
      out[{type, name}] = Resource{language, slice(res, at + header_size, at + header_size + data_size)};
    // E.g. an entry at 0 with a 32-byte header and 6 data bytes ends at 38, so the next one starts
    // at 40.
    at = (at + header_size + data_size + 3) & ~std::size_t{3};
  }
  // Fewer than 8 trailing bytes are ignored, and empty input gives an empty map.
  return out;
}

// A VS_VERSIONINFO tree flattened: "StringFileInfo/000004b0/CompanyName" → value bytes.
void flatten_version(const Bytes& b, std::size_t at, std::size_t end, const std::u16string& prefix,
                     std::map<std::u16string, Bytes>& out, std::size_t depth = 0) {
  while (at + 6 <= end && depth < 4) {
    const std::size_t length = le16(b, at);
    const std::size_t value_length = le16(b, at + 2);
    const bool text = le16(b, at + 4) == 1;
    if (length < 6 || at + length > end) {
      ADD_FAILURE() << "broken version node at " << at;
      return;
    }
    std::u16string key;
    std::size_t p = at + 6;
    while (p + 2 <= at + length && le16(b, p) != 0) {
      key.push_back(static_cast<char16_t>(le16(b, p)));
      p += 2;
    }
    // Skip the 2-byte terminator, then round up to 4. For the 15-character key "VS_VERSION_INFO"
    // starting at 6, the terminator ends at 38 and the value starts at 40.
    p = (p + 2 + 3) & ~std::size_t{3};
    // A text value's length counts UTF-16 units and is doubled; a binary value's length counts
    // bytes.
    const std::size_t value_bytes = text ? value_length * 2 : value_length;
    const std::u16string path = prefix.empty() ? key : prefix + u"/" + key;
    // A zero-length value, or one that overruns its node, is not stored, but its children are
    // still walked.
    if (value_bytes > 0 && p + value_bytes <= at + length)
      out[path] = slice(b, p, p + value_bytes);
    const std::size_t children = (p + value_bytes + 3) & ~std::size_t{3};
    flatten_version(b, children, at + length, path, out, depth + 1);
    at = (at + length + 3) & ~std::size_t{3};
  }
}

// Little-endian UTF-16 plus a 2-byte terminator, so u"0.1.5" becomes 12 bytes. This matches a
// stored text value whose length counts the terminator.
Bytes utf16z(std::u16string_view text) {
  Bytes out;
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Tries each ':'-separated PATH directory in order and returns the first candidate this process
// may execute. An empty entry, as in "a::b", yields just `name`, which is checked against the
// current directory. No PATH gives nullopt.
std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Exit status of the program, or -1 when it could not run.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compiles the resource script into a fresh temporary directory before each test and parses the
// output into resources_.
class ResourceScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto windres = find_program("x86_64-w64-mingw32-windres");
    // GTEST_SKIP in SetUp skips the test body too, so a machine without the cross tools reports
    // skipped tests, not failures.
    if (!windres) GTEST_SKIP() << "x86_64-w64-mingw32-windres is not installed";
    std::vector<std::string> args = {windres->string()};
    // Without the cross compiler, the host's C preprocessor does the job.
    if (!find_program("x86_64-w64-mingw32-gcc")) {
      const auto cpp = find_program("cpp");
      if (!cpp) GTEST_SKIP() << "no C preprocessor for the resource compiler";
      args.push_back("--preprocessor=" + cpp->string());
    }
    // mkdtemp replaces the trailing XXXXXX in place, hence the writable string. dir_ is set only
    // after it succeeds, so TearDown removes only a directory made here.
    std::string dir_template = (fs::path(::testing::TempDir()) / "qv-res-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    const fs::path output = dir_ / "quorvel.res";
    // "-O res" asks for a binary .res file, the format parse_res reads.
    args.insert(args.end(), {"-O", "res", "-i", (kSource / "config/quorvel.rc").string(), "-o",
                             output.string()});
    ASSERT_EQ(run(args), 0) << "the resource script does not compile";
    auto parsed = parse_res(read_bytes(output));
    ASSERT_TRUE(parsed.has_value()) << "unreadable .res output";
    resources_ = std::move(*parsed);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::map<ResourceKey, Resource> resources_;
};

constexpr std::uint32_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;

// A group icon directory has the same 6-byte header as an .ico file. Its entries are 14 bytes,
// though, and the last field, at +12, is the 16-bit id of a separate kIcon resource instead of a
// file offset. Image i is compared with entry i of icons/icon.ico, so both must list the sizes in
// the same order.
TEST_F(ResourceScript, IconGroup32512HoldsTheSixPngImages) {
  const auto group = resources_.find({kGroupIcon, 32512});
  ASSERT_NE(group, resources_.end());
  EXPECT_EQ(group->second.language, 1033);
  const Bytes& dir = group->second.data;
  ASSERT_EQ(le16(dir, 4), 6);
  const Bytes ico = read_bytes(kSource / "icons/icon.ico");
  const std::vector<std::uint32_t> sides = {16, 24, 32, 48, 64, 256};
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const std::size_t entry = 6 + 14 * i;
    EXPECT_EQ(dir.at(entry) == 0 ? 256u : dir.at(entry), sides[i]);
    EXPECT_EQ(le16(dir, entry + 6), 32);
    const auto image = resources_.find({kIcon, le16(dir, entry + 12)});
    ASSERT_NE(image, resources_.end()) << "image " << i;
    // The image is the icon file's own PNG entry, unchanged.
    const std::uint32_t size = le32(ico, 6 + 16 * i + 8), offset = le32(ico, 6 + 16 * i + 12);
    EXPECT_EQ(image->second.data, slice(ico, offset, std::size_t{offset} + size)) << "image " << i;
  }
}

TEST_F(ResourceScript, VersionBlock) {
  const auto version = resources_.find({kVersion, 1});
  ASSERT_NE(version, resources_.end());
  const Bytes& block = version->second.data;
  std::map<std::u16string, Bytes> nodes;
  flatten_version(block, 0, block.size(), u"", nodes);

  const auto fixed = nodes.find(u"VS_VERSION_INFO");
  ASSERT_NE(fixed, nodes.end());
  ASSERT_EQ(fixed->second.size(), 52u);
  const std::vector<std::pair<const char*, std::uint32_t>> fields = {
      {"signature", 0xFEEF04BD}, {"file version high", 0x00000001}, {"file version low", 0x00050000},
      {"product version high", 0x00000001}, {"product version low", 0x00050000}, {"flags mask", 0x3F},
      {"flags", 0}, {"os", 0x00040004}, {"file type", 1}};
  const std::vector<std::size_t> offsets = {0, 8, 12, 16, 20, 24, 28, 32, 36};
  for (std::size_t i = 0; i < fields.size(); ++i)
    EXPECT_EQ(le32(fixed->second, offsets[i]), fields[i].second) << fields[i].first;

  const std::u16string table = u"VS_VERSION_INFO/StringFileInfo/000004b0/";
  const std::map<std::u16string, std::u16string> strings = {{u"CompanyName", u"다온비"},
                                                            {u"FileDescription", u"다온비"},
                                                            {u"FileVersion", u"0.1.5"},
                                                            {u"ProductName", u"다온비"},
                                                            {u"ProductVersion", u"0.1.5"}};
  // Collects every name under the table, so an extra or a missing string fails the set comparison,
  // not just a wrong value.
  std::set<std::u16string> present;
  for (const auto& [path, value] : nodes)
    if (path.starts_with(table)) present.insert(path.substr(table.size()));
  std::set<std::u16string> wanted;
  for (const auto& [name, value] : strings) wanted.insert(name);
  EXPECT_EQ(present, wanted) << "one string table with exactly these strings";
  for (const auto& [name, value] : strings) {
    const auto node = nodes.find(table + name);
    ASSERT_NE(node, nodes.end());
    // The stored value includes its terminator, hence utf16z.
    EXPECT_EQ(node->second, utf16z(value));
  }
  const auto translation = nodes.find(u"VS_VERSION_INFO/VarFileInfo/Translation");
  ASSERT_NE(translation, nodes.end());
  EXPECT_EQ(translation->second, (Bytes{0x00, 0x00, 0xB0, 0x04}));
}

// The manifest resource must equal the manifest file byte for byte. The attribute checks then pin
// down the dependency that file declares.
TEST_F(ResourceScript, ManifestAsksForCommonControls6) {
  const auto manifest = resources_.find({kManifest, 1});
  ASSERT_NE(manifest, resources_.end());
  const std::string text(manifest->second.data.begin(), manifest->second.data.end());
  const Bytes source = read_bytes(kSource / "config/quorvel.manifest");
  EXPECT_EQ(text, std::string(source.begin(), source.end()));
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                           "processorArchitecture=\"*\"", "language=\"*\"", "type=\"win32\""})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

}  // namespace
