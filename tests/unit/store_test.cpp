// The local store on a temporary user data folder. Failures are made in ways that hold
// for root too: a file where a folder must be, a folder where a file must be, links into
// /proc (where nothing can be created).
#include "src/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "fw/fake.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::TempFolder;
using qv::test::write_file;
using ::testing::HasSubstr;

constexpr const char* kIdentifier = "com.quorvel.desktop";

std::unique_ptr<fw::fake::TestApp> make_app(std::optional<fs::path> data_home = std::nullopt) {
  return std::make_unique<fw::fake::TestApp>(fw::fake::test_context(kIdentifier),
                                             fw::fake::TestAppOptions{.data_home = std::move(data_home)});
}

class Store : public ::testing::Test {
 protected:
  std::unique_ptr<fw::fake::TestApp> t = make_app();
  fw::AppHandle app() const { return t->handle(); }
  fs::path dir() const { return t->data_home() / kIdentifier; }
};

// ---- data_file_path ---------------------------------------------------------------------

TEST_F(Store, AReadOnAFreshProfileFindsNothingAndLeavesTheFolder) {
  TempFolder temp;
  // Not even the user data folder exists yet: every parent is created.
  auto fresh = make_app(temp.path() / "home" / ".local" / "share");
  const fs::path folder = temp.path() / "home" / ".local" / "share" / kIdentifier;
  ASSERT_FALSE(fs::exists(folder));
  auto path = qv::data_file_path(fresh->handle(), "local.json");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, folder / "local.json");
  EXPECT_TRUE(fs::is_directory(folder));
  auto text = qv::read_text_file(*path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(*text);
}

TEST_F(Store, DataFilePathReportsTheResolverAndTheFolderFailures) {
  t->backend().fail_next("user_data_dir", "no roaming folder");
  auto unresolved = qv::data_file_path(app(), "local.json");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "no roaming folder");

  write_file(dir(), "a file where the folder belongs");
  auto blocked = qv::data_file_path(app(), "local.json");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), HasSubstr(dir().string()));
  EXPECT_THAT(blocked.error(), HasSubstr("os error"));
  EXPECT_EQ(read_file(dir()), "a file where the folder belongs");
}

// ---- read_text_file ---------------------------------------------------------------------

TEST(ReadTextFile, MissingIsNothingAndEveryOtherFailureIsAnErrorNamingThePath) {
  TempFolder temp;
  const fs::path base = temp.path();
  write_file(base / "plain", "a regular file");
  fs::create_directory(base / "folder");
  fs::create_symlink(base / "nowhere", base / "dangling");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  write_file(base / "latin1", "caf\xE9");
  write_file(base / "truncated", "\xED\x95");

  struct Case {
    const char* name;
    fs::path path;
    const char* error;  // nullptr: nothing
  };
  const std::vector<Case> cases = {
      {"missing file", base / "absent.json", nullptr},
      {"missing folder", base / "absent" / "local.json", nullptr},
      {"a file as the folder", base / "plain" / "local.json", nullptr},
      {"dangling link", base / "dangling", nullptr},
      {"folder", base / "folder", "directory"},
      {"pipe (must not hang)", base / "fifo", "not a regular file"},
      {"not UTF-8", base / "latin1", "UTF-8"},
      {"cut-off UTF-8", base / "truncated", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = qv::read_text_file(c.path);
    if (!c.error) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_FALSE(*text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_THAT(text.error(), HasSubstr(c.path.string()));
      EXPECT_THAT(text.error(), HasSubstr(c.error));
    }
  }
}

TEST(ReadTextFile, GivesTheWholeTextUnchanged) {
  TempFolder temp;
  std::string big;
  while (big.size() < 3'000'000) big += "{\"이름\":\"월급 계산\",\"v\":123456789}\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"byte-order mark kept", "\xEF\xBB\xBF{}"},
      {"line ends kept", "{\r\n  \"a\": 1\r\n}\n"},
      {"hangul", "\"다온비\""},
      {"several megabytes", big},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path path = temp.path() / "text";
    write_file(path, bytes);
    auto text = qv::read_text_file(path);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(*text);
    EXPECT_EQ(**text, bytes);
  }
}

// ---- read_json_file and write_json_file ---------------------------------------------------

TEST_F(Store, ReadJsonFileGivesAnyValueAndNothingOnAnyFailure) {
  ASSERT_TRUE(qv::data_file_path(app(), "x"));
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    std::optional<qv::Json> expected;  // nothing: nothing
  };
  const std::vector<Case> cases = {
      {"object", R"({"seen":["1","2"]})", qv::Json{{"seen", {"1", "2"}}}},
      {"array", "[1,2]", qv::Json::array({1, 2})},
      {"number", " 5 ", qv::Json(5)},
      {"null is a value", "null", qv::Json(nullptr)},
      {"missing", std::nullopt, std::nullopt},
      {"corrupt", "{\"seen\":", std::nullopt},
      {"trailing garbage", "{} x", std::nullopt},
      {"not UTF-8", "\"\xFF\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir() / "noti-seen.json");
    if (c.bytes) write_file(dir() / "noti-seen.json", *c.bytes);
    auto value = qv::read_json_file(app(), "noti-seen.json");
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*value, *c.expected);
    }
  }
  fs::create_directory(dir() / "folder.json");
  EXPECT_FALSE(qv::read_json_file(app(), "folder.json"));
}

TEST_F(Store, WriteJsonFileWritesTheCompactSortedFormAndLeavesNoTemporaryFile) {
  qv::Json value = qv::Json::object();
  value["b"] = 1;
  value["a"] = qv::Json{{"y", "다온비"}, {"x", nullptr}};
  value["B"] = qv::Json::array({true, "a/b"});
  ASSERT_TRUE(qv::write_json_file(app(), "noti-seen.json", value));
  EXPECT_EQ(read_file(dir() / "noti-seen.json"), R"({"B":[true,"a/b"],"a":{"x":null,"y":"다온비"},"b":1})");
  EXPECT_FALSE(fs::exists(dir() / "noti-seen.json.tmp"));
  EXPECT_EQ(qv::read_json_file(app(), "noti-seen.json"), value);

  t->backend().fail_next("user_data_dir", "no roaming folder");
  auto failed = qv::write_json_file(app(), "noti-seen.json", value);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no roaming folder");
}

// ---- write_atomic -----------------------------------------------------------------------

TEST(AtomicTempPath, ReplacesTheExtensionOfTheFileName) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/d/local.json", "/d/local.json.tmp"},
      {"/d/bootstrap.json", "/d/bootstrap.json.tmp"},
      {"/d/noti-seen.json", "/d/noti-seen.json.tmp"},
      {"/d/marker", "/d/marker.json.tmp"},
      {"/d/a.b.c", "/d/a.b.json.tmp"},
      {"/d.x/name", "/d.x/name.json.tmp"},  // a dot in a folder name does not count
  };
  for (const auto& [target, temp] : cases) {
    EXPECT_EQ(qv::atomic_temp_path(target), temp) << target;
  }
}

TEST_F(Store, AStaleTemporaryFileIsNeverReadAndIsOverwritten) {
  auto target = qv::data_file_path(app(), "local.json");
  ASSERT_TRUE(target);
  write_file(dir() / "local.json.tmp", std::string(10'000, 'x') + "\"left by an interrupted write\"");
  auto before = qv::read_text_file(*target);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before) << "the temporary file was read in place of the target";

  ASSERT_TRUE(qv::write_atomic(*target, "{\"version\":1}"));
  EXPECT_EQ(read_file(*target), "{\"version\":1}");
  EXPECT_FALSE(fs::exists(dir() / "local.json.tmp"));
}

TEST_F(Store, WriteAtomicStoresTheBytesExactlyOverTheOldContent) {
  auto target = qv::data_file_path(app(), "local.json");
  ASSERT_TRUE(target);
  write_file(*target, "old content that is longer than the new one");
  const std::string bytes("{\r\n \"a\" : 1\t}\n\0", 16);
  ASSERT_TRUE(qv::write_atomic(*target, bytes));
  EXPECT_EQ(read_file(*target), bytes);
  EXPECT_FALSE(fs::exists(dir() / "local.json.tmp"));
}

TEST_F(Store, AFailedWriteKeepsTheOldTargetWhole) {
  auto target = qv::data_file_path(app(), "local.json");
  ASSERT_TRUE(target);
  const fs::path temp = dir() / "local.json.tmp";
  struct Case {
    const char* name;
    std::function<void()> block;
    fs::path named;  // the path the error names
  };
  const std::vector<Case> cases = {
      {"a folder at the temporary path", [&] { fs::create_directory(temp); }, temp},
      {"a link from the temporary path into /proc", [&] { fs::create_symlink("/proc/qv-none/x", temp); }, temp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(*target, "{\"old\":true}");
    c.block();
    auto written = qv::write_atomic(*target, "{\"new\":true}");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr(c.named.string()));
    EXPECT_EQ(read_file(*target), "{\"old\":true}");
    fs::remove_all(temp);
  }
}

TEST_F(Store, AFailedRenameKeepsTheTargetAndTheTemporaryFile) {
  auto target = qv::data_file_path(app(), "local.json");
  ASSERT_TRUE(target);
  // A folder that is not empty cannot be replaced by a file.
  fs::create_directory(*target);
  write_file(*target / "inside", "kept");
  auto written = qv::write_atomic(*target, "{\"new\":true}");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), HasSubstr(target->string()));
  EXPECT_EQ(read_file(*target / "inside"), "kept");
  EXPECT_EQ(read_file(dir() / "local.json.tmp"), "{\"new\":true}");

  // The next write of the same target, once the way is clear, takes the temporary file's place.
  fs::remove_all(*target);
  ASSERT_TRUE(qv::write_atomic(*target, "{\"newer\":true}"));
  EXPECT_EQ(read_file(*target), "{\"newer\":true}");
  EXPECT_FALSE(fs::exists(dir() / "local.json.tmp"));
}

TEST_F(Store, ConcurrentWritesOfOneTargetNeverMixTheirBytes) {
  // Documents of different lengths and letters: any two writes sharing the temporary file
  // would leave a text of the wrong length or with mixed letters.
  std::vector<qv::Json> documents;
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    documents.push_back(qv::Json{{"version", 1}, {"fill", std::string(40'000 + 3'000 * i, char('a' + i))}});
    texts.push_back(qv::render_json(documents.back()));
  }
  auto target = qv::data_file_path(app(), "local.json");
  ASSERT_TRUE(target);
  auto known = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, torn_reads{0};
  std::thread reader([&] {
    while (writing) {
      auto text = qv::read_text_file(*target);
      if (text && *text && !known(**text)) ++torn_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int round = 0; round < 15; ++round)
        if (!qv::write_json_file(app(), "local.json", documents[i])) ++failures;
    });
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_TRUE(known(read_file(*target)));
  EXPECT_FALSE(fs::exists(dir() / "local.json.tmp"));
}

// ---- once_flag ----------------------------------------------------------------------------

TEST_F(Store, OnceFlagIsTrueOnceAndStaysFalseAcrossRuns) {
  EXPECT_TRUE(qv::once_flag(app(), "tray-hint"));
  EXPECT_EQ(read_file(dir() / "once-tray-hint"), "1");
  EXPECT_FALSE(qv::once_flag(app(), "tray-hint"));
  EXPECT_TRUE(qv::once_flag(app(), "other-key")) << "each key has its own marker";

  // A later run on the same folder.
  auto later = make_app(t->data_home());
  EXPECT_FALSE(qv::once_flag(later->handle(), "tray-hint"));

  fs::remove(dir() / "once-tray-hint");
  EXPECT_TRUE(qv::once_flag(app(), "tray-hint")) << "deleting the marker brings the hint back";
}

TEST_F(Store, OnceFlagCountsAnythingAtThePathAsTheMarker) {
  ASSERT_TRUE(qv::data_file_path(app(), "x"));
  write_file(dir() / "once-empty", "");
  fs::create_directory(dir() / "once-folder");
  fs::create_symlink("/proc/qv-none/x", dir() / "once-link");
  for (const char* key : {"empty", "folder", "link"}) {
    EXPECT_FALSE(qv::once_flag(app(), key)) << key;
  }
  EXPECT_EQ(read_file(dir() / "once-empty"), "") << "an existing marker is not rewritten";
}

TEST_F(Store, OnceFlagIsFalseWhileTheFolderCannotBeWrittenAndTrueOnceItCan) {
  fs::create_directories(t->data_home());
  // app_data_dir resolves to /proc: it exists, but nothing can be created in it.
  fs::create_directory_symlink("/proc", dir());
  EXPECT_FALSE(qv::once_flag(app(), "tray-hint"));
  EXPECT_FALSE(qv::once_flag(app(), "tray-hint"));

  fs::remove(dir());
  EXPECT_TRUE(qv::once_flag(app(), "tray-hint"));
  EXPECT_FALSE(qv::once_flag(app(), "tray-hint"));

  t->backend().fail_next("user_data_dir", "no roaming folder");
  EXPECT_FALSE(qv::once_flag(app(), "new-key"));
  EXPECT_FALSE(fs::exists(dir() / "once-new-key"));
}

}  // namespace
