// The updater facility: manifest reading, platform choice, version order, package kinds,
// zip unpacking, installer command lines, self-replacement and the exchanges with a server.
#include "fw/updater.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

std::span<const std::uint8_t> bytes_of(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

const std::string kElf = qv::test::runnable_program(" the new program");

// ---- zip archives made for the test ----

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
};

std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error(zip_error_strerror(&error));
  for (const auto& entry : entries) {
    if (entry.name.ends_with('/')) {
      zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add " + entry.name + ": " + zip_strerror(archive));
    if (entry.symlink) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  zip_source_open(out);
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
  EXPECT_THAT(fw::update::platform_keys(), ElementsAre("linux-x86_64"));
#endif
}

// ---- package kinds and zip packages ----

TEST(PackageKind, FromTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  };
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
    auto unpacked = fw::update::unpack_zip(bytes_of(make_zip(c.entries)), c.os, root.path());
    if (c.installer.empty()) {
      ASSERT_FALSE(unpacked.has_value());
      EXPECT_EQ(unpacked.error(), c.error);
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
      EXPECT_EQ(qv::test::read_file(unpacked->folder / entry.name), entry.data);
    }
  }
}

TEST(UnpackZip, AnEntryLeavingTheFolderRefusesTheWholePackage) {
  const std::vector<ZipEntry> bad_entries = {
      {"../evil", "x"},          {"sub/../../evil", "x"}, {"/tmp/evil", "x"}, {"..\\evil", "x"},
      {"C:\\evil", "x"},         {"sub\\..\\..\\evil", "x"}, {"link", "/etc/passwd", true},
      {"sub/link", "..", true},
  };
  for (const auto& bad : bad_entries) {
    SCOPED_TRACE(bad.name);
    TempFolder outer;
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

TEST(UnpackZip, AnUnreadableArchiveIsRefused) {
  TempFolder root;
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

  auto nsis = fw::update::nsis_command("C:\\Temp\\q u\\quorvel-setup.exe", none);
  EXPECT_EQ(nsis.program, "C:\\Temp\\q u\\quorvel-setup.exe");
  EXPECT_EQ(nsis.arguments(), "/P /UPDATE /R /ARGS");
  nsis = fw::update::nsis_command("setup.exe", some);
  EXPECT_EQ(nsis.arguments(), "/P /UPDATE /R /ARGS --flag \"two words\" \"quote\\\"d\"");

  struct Case {
    std::optional<std::string_view> systemroot;
    std::vector<std::string> args;
    std::string program;
    std::string arguments;
  };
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
  EXPECT_THAT(folder_listing(folder.path()), ElementsAre("quorvel"));  // no temporary file left

  auto missing = fw::update::replace_executable(bytes_of(kElf), folder.path() / "no-such-folder" / "quorvel");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));
  EXPECT_THAT(folder_listing(folder.path()), ElementsAre("quorvel"));
}

TEST(ReplaceExecutable, TheRunningExecutableIsFound) {
  auto running = fw::update::running_executable();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_EQ(running->filename(), "updater_test");
  EXPECT_TRUE(fs::exists(*running));
}

// ---- the facility against a server ----

class UpdaterTest : public qv::test::UpdaterFixture {
 protected:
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

  fw::Result<std::optional<fw::UpdateOffer>> check(fw::UpdaterSettings s) {
    auto updater = fw::Updater::build(app_.handle(), std::move(s));
    EXPECT_TRUE(updater.has_value());
    auto done = app_.handle().runtime().block_on(updater->check());
    EXPECT_TRUE(done.has_value()) << done.error();
    return *done;
  }
  fw::Result<std::optional<fw::UpdateOffer>> check() { return check(settings()); }

  fw::Result<> install(const fw::UpdateOffer& offer) {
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
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdaterTest, SettingsComeFromTheConfiguration) {
  struct Case {
    std::string name;
    json plugin;  // null: no updater entry at all
    std::string error;
  };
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
  const Case cases[] = {
      {"an ELF program", kElf, kElf, false},
      {"an ELF program, legacy signature", kElf, kElf, true},
      {"a zip holding one", make_zip({{"README", "r"}, {"quorvel", inner}}), inner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::write_file(target_, "the running program");
    auto offer = offer_for(c.package, "0.1.6", key_->sign(c.package, "timestamp:1\tversion:0.1.6", c.legacy));
    auto installed = install(offer);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(qv::test::read_file(target_), c.installed);
    struct stat info{};
    ASSERT_EQ(::stat(target_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_THAT(folder_listing(folder_.path()), ElementsAre("quorvel"));
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/pkg");
  EXPECT_THAT(requests.back().header_names(), ElementsAre("host", "user-agent", "accept"));
  EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests.back().header("User-Agent"), "quorvel-updater/0.1.5");
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheExecutableAlone) {
  std::string flipped = kElf;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  TestKey other;
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string version;
    std::string error;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = offer_for(c.served, c.version, c.signature.empty() ? key_->sign(c.served) : c.signature);
    auto installed = install(offer);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(qv::test::read_file(target_), "the running program");
    EXPECT_THAT(folder_listing(folder_.path()), ElementsAre("quorvel"));
  }
}

TEST_F(UpdaterTest, DownloadFailures) {
  struct Case {
    int status;
    std::string error;
  };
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
  EXPECT_THAT(mirror.requests()[0].header_names(), ElementsAre("host", "user-agent", "accept"));
}

// ---- a program for this machine ----

// The running program with one thing of its ELF header changed.
enum class Change { None, Aarch64, Bits32, BigEndian, OtherOsAbi, TypeExec, TypeDyn, TypeRel, TypeCore, Cut };

std::string changed_program(Change change) {
  std::string program = qv::test::runnable_program(" a program");
  const auto set_half = [&](std::size_t at, unsigned value) {  // little-endian, as the running one is
    program[at] = static_cast<char>(value & 0xFF);
    program[at + 1] = static_cast<char>(value >> 8);
  };
  switch (change) {
    case Change::None: break;
    case Change::Aarch64: set_half(18, 183); break;  // EM_AARCH64
    case Change::Bits32:  // ELFCLASS32 for EM_386: a 32-bit x86 program
      program[4] = 1;
      set_half(18, 3);
      break;
    case Change::BigEndian:  // the same type and machine, written big-endian
      program[5] = 2;
      std::swap(program[16], program[17]);
      std::swap(program[18], program[19]);
      break;
    case Change::OtherOsAbi: program[7] = 9; break;  // ELFOSABI_FREEBSD
    case Change::TypeExec: set_half(16, 2); break;
    case Change::TypeDyn: set_half(16, 3); break;
    case Change::TypeRel: set_half(16, 1); break;
    case Change::TypeCore: set_half(16, 4); break;
    case Change::Cut: program.resize(19); break;
  }
  return program;
}

TEST(RunsHere, ClassByteOrderMachineOsAbiAndType) {
#if defined(__x86_64__)
  auto running = fw::update::running_elf_header();
  ASSERT_TRUE(running.has_value()) << running.error();
  struct Case {
    const char* name;
    Change change;
    bool runs;
  };
  const Case cases[] = {
      {"the running program's header", Change::None, true},
      {"an executable", Change::TypeExec, true},
      {"a position-independent executable", Change::TypeDyn, true},
      {"aarch64", Change::Aarch64, false},
      {"32-bit", Change::Bits32, false},
      {"big-endian", Change::BigEndian, false},
      {"another OS ABI", Change::OtherOsAbi, false},
      {"a relocatable object", Change::TypeRel, false},
      {"a core file", Change::TypeCore, false},
      {"a header cut short", Change::Cut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = fw::update::check_runs_here(bytes_of(changed_program(c.change)), *running);
    if (c.runs) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), "invalid updater binary format");
    }
  }
  EXPECT_FALSE(fw::update::check_runs_here(bytes_of("#!/bin/sh\n"), *running).has_value());
#else
  GTEST_SKIP() << "the fixtures are made from an x86-64 header";
#endif
}

TEST_F(UpdaterTest, ASignedProgramForAnotherMachineLeavesTheExecutableAlone) {
#if defined(__x86_64__)
  struct Case {
    const char* name;
    std::string package;
  };
  const Case cases[] = {
      {"aarch64", changed_program(Change::Aarch64)},
      {"32-bit", changed_program(Change::Bits32)},
      {"another OS ABI", changed_program(Change::OtherOsAbi)},
      {"a relocatable object", changed_program(Change::TypeRel)},
      {"aarch64 in a zip", make_zip({{"quorvel", changed_program(Change::Aarch64)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install(offer_for(c.package));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "invalid updater binary format");
    EXPECT_EQ(qv::test::read_file(target_), "the running program");
    EXPECT_THAT(folder_listing(folder_.path()), ElementsAre("quorvel"));
  }
#else
  GTEST_SKIP() << "the fixtures are made from an x86-64 header";
#endif
}

}  // namespace
