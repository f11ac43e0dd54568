// The updater facility: manifest reading, platform choice, version order, package kinds,
// zip unpacking, installer command lines, self-replacement and the exchanges with a server.
#include "fw/updater.hpp"

#include <elf.h>
#include <sys/stat.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/fake.hpp"
#include "fw/minisign.hpp"
#include "fw/update_package.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using fw::update::PackageKind;
using nlohmann::json;
using qv::test::HttpAnswer;
using qv::test::HttpServer;
using qv::test::TempFolder;
using qv::test::TestKey;
using qv::test::Transport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A view of the string's bytes with no copy. The string must outlive the span; a temporary
// argument such as make_zip(...) lives until the end of the full call expression.
std::span<const std::uint8_t> bytes_of(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

const std::string kElf = qv::test::whole_program(" the new program");

// The first `size` bytes of the running executable, or all of it: a program the toolchain made.
std::string running_program(std::size_t size = std::numeric_limits<std::size_t>::max()) {
  // The path names the running executable. The length is the smaller of `size` and the file's
  // size, and a short read throws instead of returning a partly filled string.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes(std::min<std::uintmax_t>(size, std::filesystem::file_size("/proc/self/exe")), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) throw std::runtime_error("cannot read /proc/self/exe");
  return bytes;
}

// ---- zip archives made for the test ----

struct ZipEntry {
  // A name ending in '/' makes a directory entry and its data is ignored. With symlink set, data
  // is the link target.
  std::string name;
  std::string data;
  bool symlink = false;
};

// Builds the archive in memory and returns its bytes. Throws if the archive cannot be opened, an
// entry cannot be added, or closing fails.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Without this extra reference, zip_close would free the buffer source and its written bytes
  // could not be read back.
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error(zip_error_strerror(&error));
  for (const auto& entry : entries) {
    if (entry.name.ends_with('/')) {
      zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The buffer is not copied (freep 0). entry.data lives in the caller's vector, which outlasts
    // zip_close, where the data is read.
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add " + entry.name + ": " + zip_strerror(archive));
    if (entry.symlink) {
      // The high 16 bits of the Unix external attributes hold the file mode. 0120777 is the
      // symlink file type with permissions 0777.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
  }
  // Closing writes the finished archive into the kept buffer source.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  zip_source_open(out);
  // Seeking to the end and telling gives the archive's size; then the test seeks back and reads it
  // whole.
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// Paths are relative to the folder and include directories, for example "bin" and "bin/quorvel".
// They are sorted so the result does not depend on the order the directory is walked in. An empty
// folder gives an empty list.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(item.path(), folder).string());
  }
  std::ranges::sort(names);
  return names;
}

// ---- manifest, dates, platforms ----

TEST(Rfc3339, AcceptsDateTimesAndSaysWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; else a part of the error
  };
  // The leap-year rule: 2000 and 2024 have 29 February, 1900 and 2023 do not. Second 60 is
  // accepted and 61 is not. A lower-case 't' and 'z' are accepted, and the offset needs its colon.
  // Offsets count from 0: in "2024-05-01T09:30:00Zjunk", Z is at 19 and junk starts at 20.
  const Case cases[] = {
      {"2024-05-01T09:30:00Z", ""},
      {"2024-05-01t09:30:00z", ""},
      {"2024-05-01T09:30:00.123456+09:00", ""},
      {"2024-02-29T23:59:60-00:30", ""},
      {"2000-02-29T00:00:00Z", ""},
      {"2023-02-29T00:00:00Z", "day 29 is out of range"},
      {"1900-02-29T00:00:00Z", "day 29 is out of range"},
      {"2024-13-01T00:00:00Z", "month 13 is out of range"},
      {"2024-04-31T00:00:00Z", "day 31 is out of range"},
      {"2024-05-01T24:00:00Z", "hour 24 is out of range"},
      {"2024-05-01T09:60:00Z", "minute 60 is out of range"},
      {"2024-05-01T09:30:61Z", "second 61 is out of range"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01 09:30:00Z", "expected 'T' at offset 10"},
      {"2024-05-01T09:30:00", "premature end of input"},
      {"2024-05-01T09:30:00+0900", "expected ':' at offset 22"},
      {"2024-05-01T09:30:00.Z", "fraction"},
      {"2024-05-01T09:30:00Zjunk", "unexpected input after the date at offset 20"},
      {"24-05-01T09:30:00Z", "digit of the year"},
      {"May 1, 2024", "digit of the year"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = fw::update::check_rfc3339(c.text);
    if (c.error.empty()) {
      // On an unexpected refusal, the refusal text is printed.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_THAT(checked.error(), HasSubstr(c.error));
    }
  }
}

TEST(Manifest, ReadsVersionNotesDateAndEntries) {
  struct Case {
    std::string name;
    json answer;
    std::string version;  // canonical; empty: refused
    std::string error;    // the exact refusal (or a part, when `part`)
    bool part = false;
  };
  const json entry = {{"url", "https://dl.example/q"}, {"signature", "c2ln"}};
  const json platforms = {{"linux-x86_64", entry}};
  // "version" is preferred over "name". Any number of lower-case leading v's is stripped but an
  // upper-case V is refused. Every platform entry must be complete, even one this host would not
  // use. The top-level url/signature pair is required only when "platforms" is absent, and is not
  // even checked when "platforms" is present.
  const Case cases[] = {
      {"version", {{"version", "0.1.6"}, {"platforms", platforms}}, "0.1.6", ""},
      {"name for version", {{"name", "0.1.7"}, {"platforms", platforms}}, "0.1.7", ""},
      {"version before name", {{"version", "0.1.8"}, {"name", "0.1.7"}, {"platforms", platforms}}, "0.1.8", ""},
      {"one leading v", {{"version", "v0.1.6"}, {"platforms", platforms}}, "0.1.6", ""},
      {"several leading v", {{"version", "vvv0.1.6+b.1"}, {"platforms", platforms}}, "0.1.6+b.1", ""},
      {"no version", {{"platforms", platforms}}, "", "the `version` field was not set on the updater response"},
      {"version not semantic", {{"version", "V0.1.6"}, {"platforms", platforms}}, "", "invalid value for `version`: ",
       true},
      {"version a number", {{"version", 6}, {"platforms", platforms}}, "", "invalid type for `version`: expected a string"},
      {"bad pub_date",
       {{"version", "0.1.6"}, {"pub_date", "2024-13-01T00:00:00Z"}, {"platforms", platforms}},
       "",
       "invalid value for `pub_date`: month 13 is out of range"},
      {"pub_date a number", {{"version", "0.1.6"}, {"pub_date", 5}, {"platforms", platforms}}, "",
       "invalid value for `pub_date`: ", true},
      {"notes a list", {{"version", "0.1.6"}, {"notes", json::array()}, {"platforms", platforms}}, "",
       "invalid type for `notes`: expected a string"},
      {"entry without url", {{"version", "0.1.6"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}}, "",
       "the `url` field was not set on the updater response"},
      {"entry without signature",
       {{"version", "0.1.6"}, {"platforms", {{"linux-x86_64", {{"url", "https://dl.example/q"}}}}}},
       "",
       "the `signature` field was not set on the updater response"},
      {"another platform's entry incomplete",
       {{"version", "0.1.6"}, {"platforms", {{"linux-x86_64", entry}, {"windows-x86_64", {{"url", "https://x/"}}}}}},
       "",
       "the `signature` field was not set on the updater response"},
      {"relative url",
       {{"version", "0.1.6"}, {"platforms", {{"linux-x86_64", {{"url", "/q"}, {"signature", "s"}}}}}},
       "",
       "invalid value for `url`: ",
       true},
      {"platforms not an object", {{"version", "0.1.6"}, {"platforms", json::array()}}, "",
       "invalid type for `platforms`: expected an object"},
      {"top-level pair", {{"version", "0.1.6"}, {"url", "https://dl.example/q"}, {"signature", "s"}}, "0.1.6", ""},
      {"no platforms, no url", {{"version", "0.1.6"}, {"signature", "s"}}, "",
       "the `url` field was not set on the updater response"},
      {"no platforms, no signature", {{"version", "0.1.6"}, {"url", "https://dl.example/q"}}, "",
       "the `signature` field was not set on the updater response"},
      {"top-level pair ignored with platforms",
       {{"version", "0.1.6"}, {"url", "not an address"}, {"platforms", platforms}},
       "0.1.6",
       ""},
      {"not an object", json::array({1, 2}), "", "the updater response is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = fw::update::read_manifest(c.answer);
    if (!c.version.empty()) {
      ASSERT_TRUE(manifest.has_value()) << manifest.error();
      // str() gives the canonical text, for example "0.1.6+b.1" from "vvv0.1.6+b.1".
      EXPECT_EQ(manifest->version.str(), c.version);
    } else if (c.part) {
      ASSERT_FALSE(manifest.has_value());
      EXPECT_THAT(manifest.error(), HasSubstr(c.error));
    } else {
      ASSERT_FALSE(manifest.has_value());
      EXPECT_EQ(manifest.error(), c.error);
    }
  }

  auto full = fw::update::read_manifest(
      {{"version", "0.1.6"}, {"notes", "고친 점"}, {"pub_date", "2024-05-01T09:30:00+09:00"}, {"platforms", platforms}});
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->notes, "고친 점");
  EXPECT_EQ(full->pub_date, "2024-05-01T09:30:00+09:00");
  // No top-level pair is recorded when a platforms object is present.
  EXPECT_FALSE(full->top_level.has_value());
}

TEST(Platform, FirstKeyThatTheManifestHolds) {
  const std::vector<std::string> windows = {"windows-x86_64-nsis", "windows-x86_64"};
  const std::vector<std::string> linux_keys = {"linux-x86_64"};
  const auto entry = [](std::string tag) { return json{{"url", "https://dl.example/" + tag}, {"signature", tag}}; };
  struct Case {
    std::string name;
    json platforms;  // null: the top-level pair
    std::vector<std::string> keys;
    std::string url_tag;  // empty: refused
    std::string error;
  };
  // The first of `keys` that the manifest holds wins, whatever the manifest's own order. With both
  // Windows entries, the nsis entry is chosen because it is listed first in `keys`.
  const Case cases[] = {
      {"windows: only the plain key", {{"windows-x86_64", entry("plain")}}, windows, "plain", ""},
      {"windows: both, nsis wins", {{"windows-x86_64", entry("plain")}, {"windows-x86_64-nsis", entry("nsis")}},
       windows, "nsis", ""},
      {"windows: neither", {{"linux-x86_64", entry("linux")}}, windows, "",
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"linux", {{"linux-x86_64", entry("linux")}, {"windows-x86_64", entry("plain")}}, linux_keys, "linux", ""},
      {"linux: windows entries only", {{"windows-x86_64", entry("plain")}, {"windows-x86_64-nsis", entry("nsis")}},
       linux_keys, "",
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
      {"linux: empty platforms", json::object(), linux_keys, "",
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
      {"no platforms: the top-level pair", nullptr, linux_keys, "top", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every answer carries a top-level pair tagged "top". Only the case without platforms may
    // choose it.
    json answer = {{"version", "0.1.5"}, {"url", "https://dl.example/top"}, {"signature", "top"}};
    if (!c.platforms.is_null()) answer["platforms"] = c.platforms;
    auto manifest = fw::update::read_manifest(answer);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    auto chosen = fw::update::choose_platform(*manifest, c.keys);
    if (c.url_tag.empty()) {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error(), c.error);
    } else {
      ASSERT_TRUE(chosen.has_value()) << chosen.error();
      EXPECT_EQ(chosen->url, "https://dl.example/" + c.url_tag);
      EXPECT_EQ(chosen->signature, c.url_tag);
    }
  }
#if defined(__x86_64__)
  // On x86-64 Linux the host asks for this single key.
  EXPECT_THAT(fw::update::platform_keys(), ElementsAre("linux-x86_64"));
#endif
}

// ---- package kinds and zip packages ----

TEST(PackageKind, FromTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  };
  // Three PK signatures at the start give a zip. After "PK00", a local-header signature still
  // counts but an end-of-archive one does not. Incomplete signatures, such as two bytes of PK,
  // seven of the eight-byte MSI signature, or three of the ELF magic, are refused. A script or
  // empty input is refused with the same text.
  const Case cases[] = {
      {std::string("PK\x03\x04rest", 8), PackageKind::Zip},
      {std::string("PK\x05\x06", 4), PackageKind::Zip},
      {std::string("PK\x07\x08", 4), PackageKind::Zip},
      {std::string("PK00PK\x03\x04", 8), PackageKind::Zip},
      {"MZ\x90", PackageKind::Exe},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00", 9), PackageKind::Msi},
      {kElf, PackageKind::Elf},
      {"PK", std::nullopt},
      {std::string("PK\x03\x05", 4), std::nullopt},
      {std::string("PK00PK\x05\x06", 8), std::nullopt},
      {"M", std::nullopt},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
      {"\x7f" "EL", std::nullopt},
      {"#!/bin/sh\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString shows the non-printable bytes escaped in the failure trace.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto kind = fw::update::package_kind(bytes_of(c.bytes));
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << kind.error();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error(), "invalid updater binary format");
    }
  }
}

TEST(UnpackZip, FindsTheInstallerOfThePlatform) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    fw::update::Os os;
    std::string installer;  // empty: refused
    PackageKind kind = PackageKind::Elf;
    std::string error = {};
  };
  // On Linux the first entry whose content is ELF is chosen, whatever its name. A "notes.txt"
  // holding a partial ELF magic does not count. On Windows the entry is chosen by its .exe or .msi
  // name, in any letter case, and the kind follows that name.
  const Case cases[] = {
      {"linux: the ELF file", {{"README.txt", "read me"}, {"bin/", ""}, {"bin/quorvel", kElf}}, fw::update::Os::Linux,
       "bin/quorvel"},
      {"linux: the first ELF file", {{"a", kElf}, {"b", kElf}}, fw::update::Os::Linux, "a"},
      {"linux: no ELF file", {{"setup.exe", "MZ..."}, {"notes.txt", "\x7f" "EL"}}, fw::update::Os::Linux, "",
       PackageKind::Elf, "the update archive holds no executable (ELF) file"},
      {"windows: the exe", {{"notes.txt", "n"}, {"Quorvel Setup.EXE", "MZ"}}, fw::update::Os::Windows,
       "Quorvel Setup.EXE", PackageKind::Exe},
      {"windows: the msi", {{"pkg/quorvel.msi", "\xD0\xCF"}, {"other.exe", "MZ"}}, fw::update::Os::Windows,
       "pkg/quorvel.msi", PackageKind::Msi},
      {"windows: none", {{"quorvel", kElf}}, fw::update::Os::Windows, "", PackageKind::Exe,
       "the update archive holds no installer (.exe or .msi)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    // Unpacks into a new folder created directly inside root.
    auto unpacked = fw::update::unpack_zip(bytes_of(make_zip(c.entries)), c.os, root.path());
    if (c.installer.empty()) {
      ASSERT_FALSE(unpacked.has_value());
      EXPECT_EQ(unpacked.error(), c.error);
      // A refusal leaves root with no unpacked folder and no files.
      EXPECT_THAT(folder_listing(root.path()), IsEmpty());
      continue;
    }
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_EQ(unpacked->folder.parent_path(), root.path());
    EXPECT_EQ(unpacked->installer, unpacked->folder / c.installer);
    EXPECT_EQ(unpacked->kind, c.kind);
    // The whole archive is there, byte for byte.
    for (const auto& entry : c.entries) {
      if (entry.name.ends_with('/')) continue;
      // Every file entry is written out, not only the installer.
      EXPECT_EQ(qv::test::read_file(unpacked->folder / entry.name), entry.data);
    }
  }
}

TEST(UnpackZip, AnEntryLeavingTheFolderRefusesTheWholePackage) {
  // Refused forms: upward parts, absolute paths, backslash separators and drive letters even on
  // Linux, and symlinks whose targets are absolute or lead upward.
  const std::vector<ZipEntry> bad_entries = {
      {"../evil", "x"},          {"sub/../../evil", "x"}, {"/tmp/evil", "x"}, {"..\\evil", "x"},
      {"C:\\evil", "x"},         {"sub\\..\\..\\evil", "x"}, {"link", "/etc/passwd", true},
      {"sub/link", "..", true},
  };
  for (const auto& bad : bad_entries) {
    SCOPED_TRACE(bad.name);
    TempFolder outer;
    // Unpacking happens one level down, so an entry that escaped into outer would show up in the
    // listing next to "temp".
    const fs::path root = outer.path() / "temp";
    fs::create_directory(root);
    // A good installer first: nothing at all may be written before the bad entry is seen.
    const std::string archive = make_zip({{"quorvel", kElf}, bad});
    auto unpacked = fw::update::unpack_zip(bytes_of(archive), fw::update::Os::Linux, root);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error(), "the update archive holds an entry that would leave its folder: " + bad.name);
    EXPECT_THAT(folder_listing(outer.path()), ElementsAre("temp"));
  }
}

// The archive with every entry's declared uncompressed size (local and central headers)
// rewritten to `size`; the data stays as it is.
std::string declaring(std::string zip, std::uint32_t size) {
  const auto write32 = [&zip, size](std::size_t at) {
    // Byte i holds bits 8i to 8i+7 of size, least significant first.
    for (std::size_t i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i) & 0xFF);
  };
  for (std::size_t at = 0; at + 4 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x01\x02") == 0) write32(at + 24);
    if (zip.compare(at, 4, "PK\x03\x04") == 0) write32(at + 22);
  }
  return zip;
}

TEST(UnpackZip, EachEntryAndTheWholeAreBounded) {
  // Above the size of one read, so that an entry crosses its limit over several.
  const fw::update::UnpackLimits limits{.entry = 100'000, .total = 150'000};
  const fw::update::UnpackLimits roomy{.entry = 100'000, .total = 1'000'000};
  // Sized so that kElf, 100000 'a' bytes and rest total exactly 150000, the total limit.
  const std::string rest(150'000 - 100'000 - kElf.size(), 'r');
  struct Case {
    std::string name;
    std::string archive;
    fw::update::UnpackLimits limits;
    std::string error;  // empty: unpacked
  };
  // "at both limits" shows both limits are inclusive. One more byte in entry a, or in b, crosses a
  // limit.
  const Case cases[] = {
      {"at both limits", make_zip({{"quorvel", kElf}, {"a", std::string(100'000, 'a')}, {"b", rest}}), limits, ""},
      {"an entry beyond", make_zip({{"quorvel", kElf}, {"a", std::string(100'001, 'a')}}), limits,
       "the update archive holds an entry of more than 100000 bytes: a"},
      {"all beyond", make_zip({{"quorvel", kElf}, {"a", std::string(100'000, 'a')}, {"b", rest + "r"}}), limits,
       "the update archive unpacks to more than 150000 bytes"},
      // What the archive says of itself is only a first look: the data counts.
      {"an entry larger than it declares",
       declaring(make_zip({{"quorvel", kElf}, {"a", std::string(200'000, 'a')}}), 10), roomy,
       "the update archive holds an entry of more than 100000 bytes: a"},
      {"all larger than they declare",
       declaring(make_zip({{"quorvel", kElf}, {"a", std::string(90'000, 'a')}, {"b", std::string(90'000, 'b')}}), 10),
       limits, "the update archive unpacks to more than 150000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    // Without a limits argument the default applies; through the updater that is 268435456 bytes
    // per entry.
    auto unpacked = fw::update::unpack_zip(bytes_of(c.archive), fw::update::Os::Linux, root.path(), c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
      EXPECT_EQ(qv::test::read_file(unpacked->installer), kElf);
      continue;
    }
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error(), c.error);
    // Even when a limit is crossed partway through writing, nothing is left behind.
    EXPECT_THAT(folder_listing(root.path()), IsEmpty());
  }
}

TEST(UnpackZip, AnUnreadableArchiveIsRefused) {
  TempFolder root;
  // The local-header signature makes the data a zip by kind, but the rest is not a readable
  // archive. The length is 15 because the literal has 4 signature bytes plus 11 characters of
  // text.
  auto unpacked = fw::update::unpack_zip(bytes_of(std::string("PK\x03\x04 not really", 15)), fw::update::Os::Linux,
                                         root.path());
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_THAT(unpacked.error(), HasSubstr("cannot read the update archive: "));
  EXPECT_THAT(folder_listing(root.path()), IsEmpty());
}

// ---- installer command lines ----

TEST(InstallerCommand, WindowsQuotingRules) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // An argument is quoted only when it is empty or holds a space, tab or quote. Backslashes are
  // doubled only before a quote or the closing quote, so "C:\with space\" ends in four backslashes
  // before the closing quote. Backslashes before a plain letter stay as they are, even inside
  // quotes.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path\\file", "C:\\path\\file"},
      {"C:\\with space\\", "\"C:\\with space\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"한글 이름", "\"한글 이름\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(fw::update::quote_windows_arg(c.arg), c.quoted);
  }
}

TEST(InstallerCommand, NsisAndMsiexecLines) {
  const std::vector<std::string> none;
  const std::vector<std::string> some = {"--flag", "two words", "quote\"d"};

  // The program path is kept apart from the arguments and is not quoted, even with a space in it.
  auto nsis = fw::update::nsis_command("C:\\Temp\\q u\\quorvel-setup.exe", none);
  EXPECT_EQ(nsis.program, "C:\\Temp\\q u\\quorvel-setup.exe");
  // The fixed NSIS switches always come first. The caller's arguments follow /ARGS, each quoted by
  // the Windows rules.
  EXPECT_EQ(nsis.arguments(), "/P /UPDATE /R /ARGS");
  nsis = fw::update::nsis_command("setup.exe", some);
  EXPECT_EQ(nsis.arguments(), "/P /UPDATE /R /ARGS --flag \"two words\" \"quote\\\"d\"");

  struct Case {
    std::optional<std::string_view> systemroot;
    std::vector<std::string> args;
    std::string program;
    std::string arguments;
  };
  // msiexec is taken from System32 under systemroot when it is set and non-empty, and otherwise
  // named bare. LAUNCHAPPARGS holds the quoted argument line with each of its quotes doubled. For
  // example, "two words" is quoted as "two words" and becomes ""two words"" inside the property.
  const Case cases[] = {
      {"C:\\Windows", none, "C:\\Windows\\System32\\msiexec.exe",
       "/i \"C:\\Temp dir\\quorvel-setup.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {std::nullopt, none, "msiexec.exe",
       "/i \"C:\\Temp dir\\quorvel-setup.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {"", none, "msiexec.exe",
       "/i \"C:\\Temp dir\\quorvel-setup.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {"D:\\WIN", some, "D:\\WIN\\System32\\msiexec.exe",
       "/i \"C:\\Temp dir\\quorvel-setup.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
       "LAUNCHAPPARGS=\"--flag \"\"two words\"\" \"\"quote\\\"\"d\"\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.arguments);
    auto msi = fw::update::msi_command("C:\\Temp dir\\quorvel-setup.msi", c.args, c.systemroot);
    EXPECT_EQ(msi.program, c.program);
    EXPECT_EQ(msi.arguments(), c.arguments);
  }
}

// ---- self-replacement ----

TEST(ReplaceExecutable, WritesBesideThenRenamesOver) {
  TempFolder folder;
  const fs::path target = folder.path() / "quorvel";
  qv::test::write_file(target, "old program");
  ::chmod(target.c_str(), 0700);

  ASSERT_TRUE(fw::update::replace_executable(bytes_of(kElf), target).has_value());
  EXPECT_EQ(qv::test::read_file(target), kElf);
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // The file written beside the target was renamed over it, so only the target remains.
  EXPECT_THAT(folder_listing(folder.path()), ElementsAre("quorvel"));  // no temporary file left

  auto missing = fw::update::replace_executable(bytes_of(kElf), folder.path() / "no-such-folder" / "quorvel");
  ASSERT_FALSE(missing.has_value());
  // The error carries the system's error text. A failed write leaves the folder as it was.
  EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));
  EXPECT_THAT(folder_listing(folder.path()), ElementsAre("quorvel"));
}

TEST(ReplaceExecutable, TheRunningExecutableIsFound) {
  auto running = fw::update::running_executable();
  ASSERT_TRUE(running.has_value()) << running.error();
  // The running executable is this test binary, found by name.
  EXPECT_EQ(running->filename(), "updater_test");
  EXPECT_TRUE(fs::exists(*running));
}

// ---- the facility against a server ----

class UpdaterTest : public qv::test::UpdaterFixture {
 protected:
  // The signature defaults to a placeholder: the check copies it into the offer without verifying
  // it, as ManifestAnswersAndTheVersionOrder expects.
  json manifest(std::string version, const std::string& package_path = "/pkg",
                const std::string& signature = "c2ln") const {
    return {{"version", std::move(version)},
            {"notes", "notes"},
            {"pub_date", "2024-05-01T09:30:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", server_.url(package_path)}, {"signature", signature}}}}}};
  }

  void serve_manifest(const json& body, int status = 200) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = body.dump();
    answer.headers = {{"Content-Type", "application/json"}};
    server_.route("GET", "/desktop/latest.json", answer);
  }

  // block_on's result wraps the check's own result. The outer one must succeed, and the inner one
  // is returned for the test to judge.
  fw::Result<std::optional<fw::UpdateOffer>> check(fw::UpdaterSettings s) {
    auto updater = fw::Updater::build(app_.handle(), std::move(s));
    EXPECT_TRUE(updater.has_value());
    auto done = app_.handle().runtime().block_on(updater->check());
    EXPECT_TRUE(done.has_value()) << done.error();
    return *done;
  }
  fw::Result<std::optional<fw::UpdateOffer>> check() { return check(settings()); }

  fw::Result<> install(const fw::UpdateOffer& offer) {
    // The updater is built from the settings carried in the offer, as a later install after a
    // check would do.
    auto updater = fw::Updater::build(app_.handle(), offer.settings);
    EXPECT_TRUE(updater.has_value());
    auto done = app_.handle().runtime().block_on(updater->download_and_install(offer));
    EXPECT_TRUE(done.has_value()) << done.error();
    return *done;
  }

  // An offer for a package served at /pkg with the signature made here.
  fw::UpdateOffer offer_for(const std::string& package, std::string version = "0.1.6",
                            std::optional<std::string> signature = std::nullopt) {
    HttpAnswer answer;
    answer.body = package;
    server_.route("GET", "/pkg", answer);
    fw::UpdateOffer offer;
    offer.version = std::move(version);
    offer.current_version = "0.1.5";
    offer.url = server_.url("/pkg");
    offer.signature = signature ? *signature : key_->sign(package);
    offer.settings = settings();
    return offer;
  }
};

TEST_F(UpdaterTest, ManifestAnswersAndTheVersionOrder) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> offered;  // the offer's version; none: nothing newer
    std::string error = {};              // non-empty: the check fails with a text containing it
  };
  const std::string windows_only =
      json{{"version", "0.1.5"}, {"platforms", {{"windows-x86_64", {{"url", "https://x/"}, {"signature", "s"}}}}}}.dump();
  // Version order: a newer version, or a pre-release of the next version, is offered. The same
  // version with build metadata is offered too. A pre-release of 0.1.5 or any lower version is
  // not. Only 200 and 201 count as answers. The platform entry is required even when the version
  // is equal.
  const Case cases[] = {
      {"204", 204, "", std::nullopt},
      {"equal", 200, manifest("0.1.5").dump(), std::nullopt},
      {"lower", 200, manifest("0.1.4").dump(), std::nullopt},
      {"lower major order", 200, manifest("0.0.99").dump(), std::nullopt},
      {"same with build metadata", 200, manifest("0.1.5+2").dump(), "0.1.5+2"},
      {"pre-release of the next", 200, manifest("0.1.6-beta.1").dump(), "0.1.6-beta.1"},
      {"pre-release of this one", 200, manifest("0.1.5-rc.1").dump(), std::nullopt},
      {"newer", 200, manifest("0.1.6").dump(), "0.1.6"},
      {"leading v", 200, manifest("vv0.2.0").dump(), "0.2.0"},
      {"201 counts as an answer", 201, manifest("0.1.6").dump(), "0.1.6"},
      {"no entry for this host, equal version", 200, windows_only, std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
      {"bad date", 200, [this] { auto m = manifest("0.1.6"); m["pub_date"] = "yesterday"; return m.dump(); }(),
       std::nullopt, "invalid value for `pub_date`: "},
      {"404", 404, manifest("0.1.6").dump(), std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"500", 500, "", std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"302 without a location", 302, "", std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"not JSON", 200, "<html>", std::nullopt, "parse error"},
      {"not UTF-8", 200, "{\"version\": \"\xff\"}", std::nullopt, "invalid UTF-8"},
  };
  // Each case replaces the manifest route and runs a fresh check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer;
    answer.status = c.status;
    answer.body = c.body;
    server_.route("GET", "/desktop/latest.json", answer);
    auto checked = check();
    if (!c.error.empty()) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_THAT(checked.error(), HasSubstr(c.error));
    } else if (c.offered) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      ASSERT_TRUE(checked->has_value());
      EXPECT_EQ((*checked)->version, *c.offered);
      EXPECT_EQ((*checked)->current_version, "0.1.5");
      EXPECT_EQ((*checked)->url, server_.url("/pkg"));
      EXPECT_EQ((*checked)->signature, "c2ln");
      EXPECT_EQ((*checked)->notes, "notes");
      EXPECT_EQ((*checked)->date, "2024-05-01T09:30:00Z");
      EXPECT_EQ((*checked)->settings.pubkey, key_->pubkey_base64());
    } else {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_FALSE(checked->has_value());
    }
  }
}

TEST_F(UpdaterTest, TheManifestRequest) {
  serve_manifest(manifest("0.1.5"));
  ASSERT_TRUE(check().has_value());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/desktop/latest.json");
  // The request carries exactly these three headers, in this order; the user agent includes the
  // current version.
  EXPECT_THAT(requests[0].header_names(), ElementsAre("host", "user-agent", "accept"));
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "quorvel-updater/0.1.5");
}

TEST_F(UpdaterTest, NoEndpointOrNoServer) {
  auto none = settings();
  none.endpoints.clear();
  auto checked = check(none);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "Updater does not have any endpoints set.");

  // The server is destroyed at the end of this block, so its address no longer accepts
  // connections.
  std::string closed_address;
  {
    HttpServer gone(Transport::Tls);
    closed_address = gone.url("/desktop/latest.json");
  }
  auto unreachable = settings();
  unreachable.endpoints = {closed_address};
  checked = check(unreachable);
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error(), HasSubstr("connect"));
  // Neither failure reached the fixture's server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdaterTest, SettingsComeFromTheConfiguration) {
  struct Case {
    std::string name;
    json plugin;  // null: no updater entry at all
    std::string error;
  };
  // Some texts come from build and some from check. The loop turns both into one result so every
  // case compares the same way.
  const Case cases[] = {
      {"no updater settings", nullptr, "Updater does not have any endpoints set."},
      {"empty endpoints", {{"endpoints", json::array()}, {"pubkey", "x"}}, "Updater does not have any endpoints set."},
      {"endpoints not a list", {{"endpoints", "https://x/"}}, "invalid updater settings: `endpoints` must be a list of addresses"},
      {"pubkey not text", {{"endpoints", json::array({"https://x/"})}, {"pubkey", 1}},
       "invalid updater settings: `pubkey` must be a text"},
      {"not an object", json::array(), "invalid updater settings: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = fw::fake::test_context();
    if (!c.plugin.is_null()) context.config.plugins["updater"] = c.plugin;
    fw::fake::TestApp app(std::move(context));
    auto updater = fw::Updater::build(app.handle());
    // Replaced in both branches below; it only gives the variable a value to start from.
    fw::Result<std::optional<fw::UpdateOffer>> checked = fw::fail("not run");
    if (updater) {
      auto done = app.handle().runtime().block_on(updater->check());
      ASSERT_TRUE(done.has_value());
      checked = *done;
    } else {
      checked = fw::fail(updater.error());
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
  }

  // The configured endpoint and key reach the request and the offer.
  serve_manifest(manifest("0.1.6"));
  auto context = fw::fake::test_context();
  context.config.plugins["updater"] = {{"endpoints", json::array({server_.url("/desktop/latest.json")})},
                                       {"pubkey", key_->pubkey_base64()},
                                       {"windows", {{"installMode", "passive"}}}};
  fw::fake::TestApp app(std::move(context));
  auto configured = fw::Updater::build(app.handle());
  ASSERT_TRUE(configured.has_value()) << configured.error();
  EXPECT_THAT(configured->settings().endpoints, ElementsAre(server_.url("/desktop/latest.json")));
  EXPECT_EQ(configured->settings().install_mode, "passive");
  // The configuration sets no executable or CA file, so these stay empty.
  EXPECT_TRUE(configured->settings().executable.empty());
  EXPECT_TRUE(configured->settings().ca_file.empty());
  // The test's authority is no setting of the configuration: it is added here.
  auto trusting = configured->settings();
  trusting.ca_file = HttpServer::ca_file();
  auto updater = fw::Updater::build(app.handle(), trusting);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto done = app.handle().runtime().block_on(updater->check());
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error();
  ASSERT_TRUE(done->value().has_value());
  EXPECT_EQ(done->value()->version, "0.1.6");
  EXPECT_EQ(done->value()->settings.pubkey, key_->pubkey_base64());
}

TEST_F(UpdaterTest, VerifiedLinuxPackagesReplaceTheExecutable) {
  const std::string inner = kElf + " from the archive";
  struct Case {
    std::string name;
    std::string package;
    std::string installed;
    bool legacy;
  };
  // The ELF OS ABI byte is changed in place. Both the System V and GNU/Linux markings must still
  // install.
  std::string system_v = kElf;
  system_v[EI_OSABI] = ELFOSABI_SYSV;
  std::string gnu = kElf;
  gnu[EI_OSABI] = ELFOSABI_GNU;
  // The last case installs the ELF entry from inside the zip, so the target ends with inner and
  // not the archive's bytes.
  const Case cases[] = {
      {"an ELF program", kElf, kElf, false},
      {"an ELF program, legacy signature", kElf, kElf, true},
      {"marked System V", system_v, system_v, false},
      {"marked GNU/Linux", gnu, gnu, false},
      {"a zip holding one", make_zip({{"README", "r"}, {"quorvel", inner}}), inner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::write_file(target_, "the running program");
    // The signature's trusted comment names version 0.1.6, which matches the offer. The legacy
    // flag makes the older signature form.
    auto offer = offer_for(c.package, "0.1.6", key_->sign(c.package, "timestamp:1\tversion:0.1.6", c.legacy));
    auto installed = install(offer);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(qv::test::read_file(target_), c.installed);
    struct stat info{};
    ASSERT_EQ(::stat(target_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_THAT(folder_listing(folder_.path()), ElementsAre("quorvel"));
    // The download and any unpacked folder are removed from temp_ after a successful install.
    EXPECT_THAT(folder_listing(temp_.path()), IsEmpty());
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the package download of the final case. It asks for octet-stream with the
  // same three headers as the manifest request.
  EXPECT_EQ(requests.back().target, "/pkg");
  EXPECT_THAT(requests.back().header_names(), ElementsAre("host", "user-agent", "accept"));
  EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests.back().header("User-Agent"), "quorvel-updater/0.1.5");
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheExecutableAlone) {
  std::string flipped = kElf;
  // The last byte is changed after signing, so the signature no longer matches.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  TestKey other;
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string version;
    std::string error;
  };
  // The version is checked against the signature's trusted comment: a package signed for 0.1.6 but
  // announced as 0.1.7 is refused. A Windows installer is refused on Linux. A declared entry size
  // one byte over 256 MiB is refused on the declaration alone, naming the first entry, even though
  // its real data is one byte.
  const Case cases[] = {
      {"one flipped byte", flipped, key_->sign(kElf), "0.1.6", "The signature verification failed"},
      {"another key", kElf, other.sign(kElf), "0.1.6",
       "The signature was created with a different key than the one provided"},
      {"signed for another version", kElf, key_->sign(kElf, "timestamp:1\tversion:0.1.6"), "0.1.7",
       "The update was signed for version 0.1.6 but the update endpoint announced version 0.1.7. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"not a package", "#!/bin/sh\necho hi\n", key_->sign("#!/bin/sh\necho hi\n"), "0.1.6",
       "invalid updater binary format"},
      {"a Windows installer", "MZ\x90\x00", key_->sign("MZ\x90\x00"), "0.1.6",
       "the update package is a Windows installer, which cannot be installed on this system"},
      {"a zip without a program", make_zip({{"notes.txt", "n"}}), "", "0.1.6",
       "the update archive holds no executable (ELF) file"},
      {"a zip leaving its folder", make_zip({{"../quorvel", kElf}}), "", "0.1.6",
       "the update archive holds an entry that would leave its folder: ../quorvel"},
      {"a zip declaring more than the limit", declaring(make_zip({{"padding", "p"}, {"quorvel", kElf}}), (256 << 20) + 1),
       "", "0.1.6", "the update archive holds an entry of more than 268435456 bytes: padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty signature in the table means a genuine one over the served bytes, so only the
    // package itself is refused.
    auto offer = offer_for(c.served, c.version, c.signature.empty() ? key_->sign(c.served) : c.signature);
    auto installed = install(offer);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(qv::test::read_file(target_), "the running program");
    EXPECT_THAT(folder_listing(folder_.path()), ElementsAre("quorvel"));
    // A refusal leaves the target, its folder and temp_ untouched.
    EXPECT_THAT(folder_listing(temp_.path()), IsEmpty());
  }
}

TEST_F(UpdaterTest, DownloadFailures) {
  struct Case {
    int status;
    std::string error;
  };
  // Any status other than success fails with the status and reason phrase, including a 302 with no
  // Location.
  const Case cases[] = {
      {404, "`Download request failed with status: 404 Not Found`"},
      {500, "`Download request failed with status: 500 Internal Server Error`"},
      {302, "`Download request failed with status: 302 Found`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto offer = offer_for(kElf);
    HttpAnswer answer;
    answer.status = c.status;
    answer.body = kElf;  // even a genuine package is not taken from an error answer
    server_.route("GET", "/pkg", answer);
    auto installed = install(offer);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(qv::test::read_file(target_), "the running program");
  }

  // A transfer broken in the middle of the body gives the client's text.
  auto offer = offer_for(kElf);
  HttpAnswer cut;
  cut.body = kElf + std::string(4096, 'x');
  // Content-Length promises the whole body but the server stops after cut_after, so the client's
  // own error text comes back instead of a status failure.
  cut.headers = {{"Content-Length", std::to_string(cut.body.size())}};
  cut.cut_after = 10;
  server_.route("GET", "/pkg", cut);
  auto installed = install(offer);
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error(), Not(HasSubstr("Download request failed")));
  EXPECT_FALSE(installed.error().empty());
  EXPECT_EQ(qv::test::read_file(target_), "the running program");
}

TEST_F(UpdaterTest, NothingComesOrGoesUnencrypted) {
  HttpServer plain;
  plain.route("GET", "/desktop/latest.json", HttpAnswer{});
  plain.route("GET", "/pkg", HttpAnswer{});
  const auto redirect_to = [](std::string location) {
    HttpAnswer moved;
    moved.status = 302;
    moved.headers = {{"Location", std::move(location)}};
    return moved;
  };
  // The redirect refusal names the plain server's base address.
  const std::string unencrypted = "redirect to an unencrypted address refused: " + plain.url();

  // The check: an http endpoint, a redirect to http, a package address on http.
  auto http_endpoint = settings();
  http_endpoint.endpoints = {plain.url("/desktop/latest.json")};
  auto checked = check(http_endpoint);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "unencrypted address refused: " + plain.url("/desktop/latest.json"));

  server_.route("GET", "/desktop/latest.json", redirect_to(plain.url("/desktop/latest.json")));
  checked = check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), unencrypted);

  // The package address is refused even for an equal version, so it is checked before the version
  // comparison.
  for (const std::string version : {"0.1.6", "0.1.5"}) {  // refused whether or not it is newer
    SCOPED_TRACE(version);
    auto announced = manifest(version);
    announced["platforms"]["linux-x86_64"]["url"] = plain.url("/pkg");
    serve_manifest(announced);
    checked = check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "unencrypted address refused: " + plain.url("/pkg"));
  }

  // The download: an offer for an http address, a package answered with a redirect to http.
  auto offer = offer_for(kElf);
  offer.url = plain.url("/pkg");
  auto installed = install(offer);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "unencrypted address refused: " + plain.url("/pkg"));
  offer = offer_for(kElf);
  server_.route("GET", "/pkg", redirect_to(plain.url("/pkg")));
  installed = install(offer);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), unencrypted);

  // Every refusal happened before the plain server was contacted.
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_EQ(qv::test::read_file(target_), "the running program");
  EXPECT_THAT(folder_listing(folder_.path()), ElementsAre("quorvel"));
}

TEST_F(UpdaterTest, RedirectsToAnotherHttpsHostAreFollowed) {
  // The updater's requests carry nothing private: a package may sit anywhere on https.
  HttpServer mirror(Transport::Tls);
  HttpAnswer package;
  package.body = kElf;
  mirror.route("GET", "/pkg", package);
  auto offer = offer_for(kElf);
  HttpAnswer moved;
  moved.status = 302;
  moved.headers = {{"Location", mirror.url("/pkg")}};
  server_.route("GET", "/pkg", moved);
  auto installed = install(offer);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(qv::test::read_file(target_), kElf);
  ASSERT_EQ(mirror.request_count(), 1u);
  // The mirror gets only the three usual headers, no more than the first host did.
  EXPECT_THAT(mirror.requests()[0].header_names(), ElementsAre("host", "user-agent", "accept"));
}

// ---- a program for this machine ----

// An edit of a 64-bit little-endian ELF file, as whole_program makes one.
using Edit = std::function<void(std::string&)>;

// Byte offsets of header fields in a 64-bit ELF header. The single program header is at kLoad,
// right after the file header, and a second one would go at kSecond.
constexpr std::size_t kType = offsetof(Elf64_Ehdr, e_type);
constexpr std::size_t kMachine = offsetof(Elf64_Ehdr, e_machine);
constexpr std::size_t kTableAt = offsetof(Elf64_Ehdr, e_phoff);
constexpr std::size_t kEntrySize = offsetof(Elf64_Ehdr, e_phentsize);
constexpr std::size_t kEntries = offsetof(Elf64_Ehdr, e_phnum);
constexpr std::size_t kLoad = sizeof(Elf64_Ehdr);  // the one program header
constexpr std::size_t kSecond = kLoad + sizeof(Elf64_Phdr);

// Writes `value` in `size` bytes at `at`, the file growing with zeros where needed.
Edit put(std::size_t at, std::uint64_t value, std::size_t size) {
  return [=](std::string& program) {
    if (program.size() < at + size) program.resize(at + size);
    for (std::size_t i = 0; i < size; ++i) program[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
  };
}
Edit resize(std::size_t size) {
  return [size](std::string& program) { program.resize(size); };
}
// Applies first, then second, to the same program.
Edit both(Edit first, Edit second) {
  return [=](std::string& program) {
    first(program);
    second(program);
  };
}

// A second program header after the first (over the tail), for a loadable segment of
// `size` bytes from the file's start; the file ends with the table.
Edit second_load(std::uint64_t size) {
  // The second header is zero except for type and sizes, so its segment starts at file offset 0.
  // The file is cut to end with the two-entry table, and e_phnum is set to 2.
  return [size](std::string& program) {
    program.resize(kSecond);
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_filesz = load.p_memsz = size;
    program.append(reinterpret_cast<const char*>(&load), sizeof load);
    put(kEntries, 2, 2)(program);
  };
}

// A null edit gives the program unchanged.
std::string edited(const Edit& edit) {
  std::string program = qv::test::whole_program(" a program");
  if (edit) edit(program);
  return program;
}

// The type and machine bytes are swapped, so big-endian readers still see the same values. Only
// the byte order marking differs.
const Edit kBigEndian = [](std::string& program) {  // the same type and machine, written big-endian
  program[EI_DATA] = ELFDATA2MSB;
  std::swap(program[kType], program[kType + 1]);
  std::swap(program[kMachine], program[kMachine + 1]);
};
const Edit kX32 = put(EI_CLASS, ELFCLASS32, 1);  // a 32-bit class with the x86-64 machine
const Edit kAarch64 = put(kMachine, EM_AARCH64, 2);
// One byte short of the end of the first program header.
const Edit kTableCut = resize(kLoad + sizeof(Elf64_Phdr) - 1);

struct EditCase {
  std::string name;
  Edit edit;
  bool runs;  // else the package-check failure
};

// Each edited program is checked against the running program's ELF header. Every refusal gives the
// same text.
void expect_runs_here(const std::vector<EditCase>& cases) {
  auto running = fw::update::running_elf_header();
  ASSERT_TRUE(running.has_value()) << running.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = fw::update::check_runs_here(bytes_of(edited(c.edit)), *running);
    if (c.runs) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), "invalid updater binary format");
    }
  }
}

TEST(RunsHere, IdentityOfTheProgram) {
#if defined(__x86_64__)
  // Both ET_EXEC and ET_DYN run, as do System V and GNU/Linux OS ABI markings. Another machine,
  // class, byte order or file type, or a header cut to 19 bytes, is refused.
  std::vector<EditCase> cases = {
      {"the running program's identity", nullptr, true},
      {"an executable", put(kType, ET_EXEC, 2), true},
      {"a position-independent executable", put(kType, ET_DYN, 2), true},
      {"marked System V", put(EI_OSABI, ELFOSABI_SYSV, 1), true},
      {"marked GNU/Linux", put(EI_OSABI, ELFOSABI_GNU, 1), true},
      {"aarch64", kAarch64, false},
      {"32-bit x86", both(put(EI_CLASS, ELFCLASS32, 1), put(kMachine, EM_386, 2)), false},
      {"x32: a 32-bit class for x86-64", kX32, false},
      {"no class", put(EI_CLASS, ELFCLASSNONE, 1), false},
      {"big-endian", kBigEndian, false},
      {"a relocatable object", put(kType, ET_REL, 2), false},
      {"a core file", put(kType, ET_CORE, 2), false},
      {"a header cut short", resize(19), false},
  };
  // Every other OS ABI value is refused, including values with no named constant.
  for (const int abi : {ELFOSABI_HPUX, ELFOSABI_NETBSD, ELFOSABI_SOLARIS, ELFOSABI_FREEBSD, ELFOSABI_OPENBSD,
                        ELFOSABI_ARM, ELFOSABI_STANDALONE, 4, 100}) {
    cases.push_back({"OS ABI " + std::to_string(abi), put(EI_OSABI, static_cast<std::uint64_t>(abi), 1), false});
  }
  expect_runs_here(cases);
#else
  GTEST_SKIP() << "the fixtures are made from an x86-64 header";
#endif
}

TEST(RunsHere, WhatTheLoaderReadsLiesInsideTheFile) {
#if defined(__x86_64__)
  // The unedited file's size. Its single loadable segment ends exactly here.
  const std::uint64_t size = edited(nullptr).size();
  // Adding 16 to this offset exceeds 2^64 and wraps to 7, so an end computed without a wrap check
  // would look inside the file.
  const std::uint64_t far = ~std::uint64_t{0} - 8;  // wraps around when added to
  // 1170 entries of 56 bytes make 65520 bytes of table and are accepted; 1171 make 65576 and are
  // refused. Each resize keeps the table inside the file, so only the count decides. The added
  // entries are zero, so none of them is a loadable segment.
  expect_runs_here({
      {"the table and its segment end where the file does", nullptr, true},
      {"a second loadable segment inside", second_load(8), true},
      {"1170 entries, as many as the kernel reads", both(put(kEntries, 1170, 2), resize(kLoad + 1170 * 56)), true},
      {"the table cut", kTableCut, false},
      {"the segment cut", resize(size - 1), false},
      {"the segment beyond the end", put(kLoad + offsetof(Elf64_Phdr, p_filesz), size + 1, 8), false},
      {"a segment whose end wraps around",
       both(put(kLoad + offsetof(Elf64_Phdr, p_offset), far, 8), put(kLoad + offsetof(Elf64_Phdr, p_filesz), 16, 8)),
       false},
      {"a second loadable segment beyond the end", second_load(std::uint64_t{1} << 20), false},
      {"no loadable segment", put(kLoad, PT_NOTE, 4), false},
      {"no program headers", put(kEntries, 0, 2), false},
      {"the table beyond the end", put(kTableAt, size, 8), false},
      {"a table whose end wraps around", put(kTableAt, far, 8), false},
      {"another entry size", put(kEntrySize, sizeof(Elf32_Phdr), 2), false},
      {"1171 entries, more than the kernel reads", both(put(kEntries, 1171, 2), resize(kLoad + 1171 * 56)), false},
  });

  // A program the toolchain made: whole, and cut short; and no ELF file at all.
  auto running = fw::update::running_elf_header();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_FALSE(fw::update::check_runs_here(bytes_of("#!/bin/sh\n"), *running).has_value());
  const std::string whole = running_program();
  EXPECT_TRUE(fw::update::check_runs_here(bytes_of(whole), *running).has_value());
  // Keeping 64 bytes leaves only the file header. Keeping 4096 bytes cuts into the segments the
  // header describes. Both are refused.
  for (const std::size_t kept : {std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(kept);
    EXPECT_FALSE(fw::update::check_runs_here(bytes_of(whole.substr(0, kept)), *running).has_value());
  }
#else
  GTEST_SKIP() << "the fixtures are made from an x86-64 header";
#endif
}

TEST_F(UpdaterTest, ASignedProgramThatCannotRunHereLeavesTheExecutableAlone) {
#if defined(__x86_64__)
  const std::string cut = running_program(4096);
  struct Case {
    const char* name;
    std::string package;
  };
  // The install path applies the same check, including to a program inside a zip, and refuses with
  // the same text before anything is written.
  const Case cases[] = {
      {"aarch64", edited(kAarch64)},
      {"x32", edited(kX32)},
      {"another OS ABI", edited(put(EI_OSABI, ELFOSABI_FREEBSD, 1))},
      {"a relocatable object", edited(put(kType, ET_REL, 2))},
      {"a program cut to its first 4096 bytes", cut},
      {"a program whose header table is cut", edited(kTableCut)},
      {"aarch64 in a zip", make_zip({{"quorvel", edited(kAarch64)}})},
      {"a cut program in a zip", make_zip({{"quorvel", cut}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install(offer_for(c.package));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "invalid updater binary format");
    EXPECT_EQ(qv::test::read_file(target_), "the running program");
    EXPECT_THAT(folder_listing(folder_.path()), ElementsAre("quorvel"));
    EXPECT_THAT(folder_listing(temp_.path()), IsEmpty());
  }
#else
  GTEST_SKIP() << "the fixtures are made from an x86-64 header";
#endif
}

}  // namespace
