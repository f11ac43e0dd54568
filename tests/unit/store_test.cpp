// The local store on a temporary user data folder. Failures are made in ways that hold
// for root too: a file where a folder must be, a folder where a file must be, links into
// /proc (where nothing can be created).
#include "src/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "fw/fake.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::names_in;
using qv::test::read_file;
using qv::test::TempFolder;
using qv::test::write_file;
using ::testing::HasSubstr;

constexpr const char* kIdentifier = "com.quorvel.desktop";

// A file of `size` bytes that takes no room on the disk (it reads as NUL bytes).
void sparse_file(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

// ---- the calls this test program stands in front of --------------------------------------
// Defined here, these come before the C library's for the store linked into this program.
// They pass every call on unchanged; on a test's asking they also record the store's
// writes, syncs and renames in one folder, refuse flock as a file system without it does,
// or make a file grow as soon as it is read.
namespace seam {

std::atomic<bool> no_flock{false};

std::atomic<bool> recording{false};
std::mutex mutex;
fs::path recorded_folder;         // guarded by mutex
std::vector<std::string> noted;  // guarded by mutex

std::atomic<bool> grow_armed{false};
std::atomic<bool> grew{false};
struct stat grow_file {};
std::string grow_path;
off_t grow_to = 0;

std::string fd_path(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// `path` relative to the recorded folder ("." for the folder itself), or nothing.
std::optional<std::string> in_folder(const fs::path& path) {
  const fs::path relative = path.lexically_relative(recorded_folder);
  if (relative.empty() || relative.string().starts_with("..")) return std::nullopt;
  return relative.string();
}

fs::path at(int dir, const char* name) {
  if (name[0] == '/') return name;
  return fs::path(dir == AT_FDCWD ? fs::current_path().string() : fd_path(dir)) / name;
}

// One operation on a file of the folder; a run of writes to one file counts once.
void note(const std::string& what, const fs::path& path, const std::optional<fs::path>& to = std::nullopt) {
  std::lock_guard lock(mutex);
  auto name = in_folder(path);
  if (!name) return;
  std::string entry = what + " " + *name;
  if (to) entry += " " + in_folder(*to).value_or(to->string());
  if (what == "write" && !noted.empty() && noted.back() == entry) return;
  noted.push_back(std::move(entry));
}

void note_fd(const char* what, int fd) {
  if (recording) note(what, fd_path(fd));
}

// What the store did to the files of `folder` while this lives.
class Recording {
 public:
  explicit Recording(const fs::path& folder) {
    std::lock_guard lock(mutex);
    recorded_folder = fs::canonical(folder);
    noted.clear();
    recording = true;
  }
  ~Recording() { recording = false; }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex);
    return noted;
  }
};

// The file at `path` grows to `size` bytes (reading as NUL bytes) at its first read.
class GrowOnFirstRead {
 public:
  GrowOnFirstRead(const fs::path& path, off_t size) {
    grow_path = path.string();
    grow_to = size;
    grew = false;
    if (::stat(path.c_str(), &grow_file) == 0) grow_armed = true;
  }
  ~GrowOnFirstRead() { grow_armed = false; }
  bool happened() const { return grew; }
};

// A file system without flock, while this lives.
class NoFlock {
 public:
  NoFlock() { no_flock = true; }
  ~NoFlock() { no_flock = false; }
};

}  // namespace seam
}  // namespace

extern "C" {

int flock(int fd, int operation) noexcept {
  if (seam::no_flock) {
    errno = ENOLCK;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (seam::grow_armed) {
    struct stat info {};
    if (::syscall(SYS_fstat, fd, &info) == 0 && info.st_dev == seam::grow_file.st_dev &&
        info.st_ino == seam::grow_file.st_ino && seam::grow_armed.exchange(false))
      seam::grew = ::syscall(SYS_truncate, seam::grow_path.c_str(), seam::grow_to) == 0;
  }
  return ::syscall(SYS_read, fd, buffer, size);
}

ssize_t write(int fd, const void* bytes, size_t size) {
  seam::note_fd("write", fd);
  return ::syscall(SYS_write, fd, bytes, size);
}

int fsync(int fd) {
  seam::note_fd("fsync", fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  seam::note_fd("fdatasync", fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) noexcept {
  if (seam::recording) seam::note("rename", seam::at(old_dir, old_name), seam::at(new_dir, new_name));
  return static_cast<int>(::syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, flags));
}

int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) noexcept {
  return renameat2(old_dir, old_name, new_dir, new_name, 0);
}

int rename(const char* old_name, const char* new_name) noexcept {
  return renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, 0);
}

}  // extern "C"

namespace {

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

// A file longer than its size says (the kernel's own files say 0) is read on in growing
// room, and every byte read before the room grew is kept.
TEST(ReadTextFile, KeepsEveryByteOfAFileLongerThanItsSizeSays) {
  for (const char* path : {"/proc/version", "/proc/self/cmdline"}) {
    SCOPED_TRACE(path);
    struct stat info {};
    ASSERT_EQ(::stat(path, &info), 0);
    ASSERT_EQ(info.st_size, 0);
    std::ifstream in(path, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(expected.size(), 16u);
    auto text = qv::read_text_file(path);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(*text);
    EXPECT_EQ(**text, expected);
  }
}

TEST(ReadTextFile, ReadsUpToItsLimitAndRefusesLargerFilesWithoutReadingThem) {
  TempFolder temp;
  // Well above what the host writes: the page's 8 MiB store and the 10 MiB snapshot.
  static_assert(qv::DATA_FILE_LIMIT >= 3 * 10'485'760);
  struct Case {
    const char* name;
    off_t size;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a snapshot of 10 MiB", 10'485'760, true},
      {"at the limit", static_cast<off_t>(qv::DATA_FILE_LIMIT), true},
      {"one byte over", static_cast<off_t>(qv::DATA_FILE_LIMIT) + 1, false},
      {"100 GB, sparse", 100'000'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = temp.path() / "local.json";
    sparse_file(path, c.size);
    auto text = qv::read_text_file(path);
    if (c.read) {
      ASSERT_TRUE(text) << text.error();
      ASSERT_TRUE(*text);
      EXPECT_EQ((*text)->size(), static_cast<std::size_t>(c.size));
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), path.string() + ": 파일이 너무 큽니다 (" + std::to_string(qv::DATA_FILE_LIMIT) + "바이트 초과)");
    }
    fs::remove(path);
  }
}

// The size the file had when it was opened is no bound: a file that grows while it is read
// is read up to the limit and one byte more, and refused when it has that byte.
TEST(ReadTextFile, AFileThatGrowsPastTheLimitWhileItIsReadIsRefused) {
  TempFolder temp;
  const fs::path path = temp.path() / "local.json";
  for (const off_t grown : {static_cast<off_t>(qv::DATA_FILE_LIMIT), static_cast<off_t>(qv::DATA_FILE_LIMIT) + 1,
                            static_cast<off_t>(qv::DATA_FILE_LIMIT) * 4}) {
    SCOPED_TRACE(grown);
    write_file(path, "{}");
    seam::GrowOnFirstRead grow(path, grown);
    auto text = qv::read_text_file(path);
    ASSERT_TRUE(grow.happened());
    if (grown <= static_cast<off_t>(qv::DATA_FILE_LIMIT)) {
      ASSERT_TRUE(text) << text.error();
      ASSERT_TRUE(*text);
      EXPECT_EQ((*text)->size(), static_cast<std::size_t>(grown));
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), path.string() + ": 파일이 너무 큽니다 (" + std::to_string(qv::DATA_FILE_LIMIT) + "바이트 초과)");
    }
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
      {"a number beyond the double range", R"({"x":1e400})", std::nullopt},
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
  sparse_file(dir() / "huge.json", 100'000'000'000);
  EXPECT_FALSE(qv::read_json_file(app(), "huge.json"));
}

TEST_F(Store, WriteJsonFileWritesTheCompactSortedFormAndLeavesNoTemporaryFile) {
  qv::Json value = qv::Json::object();
  value["b"] = 1;
  value["a"] = qv::Json{{"y", "다온비"}, {"x", nullptr}};
  value["B"] = qv::Json::array({true, "a/b"});
  ASSERT_TRUE(qv::write_json_file(app(), "noti-seen.json", value));
  EXPECT_EQ(read_file(dir() / "noti-seen.json"), R"({"B":[true,"a/b"],"a":{"x":null,"y":"다온비"},"b":1})");
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"noti-seen.json"});
  EXPECT_EQ(qv::read_json_file(app(), "noti-seen.json"), value);

  t->backend().fail_next("user_data_dir", "no roaming folder");
  auto failed = qv::write_json_file(app(), "noti-seen.json", value);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no roaming folder");
}

// ---- write_atomic -----------------------------------------------------------------------

TEST_F(Store, WriteAtomicStoresTheBytesExactlyOverTheOldContent) {
  auto target = qv::data_file_path(app(), "local.json");
  ASSERT_TRUE(target);
  write_file(*target, "old content that is longer than the new one");
  const std::string bytes("{\r\n \"a\" : 1\t}\n\0", 16);
  ASSERT_TRUE(qv::write_atomic(*target, bytes));
  EXPECT_EQ(read_file(*target), bytes);
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"local.json"});
}

// Also on a file system without flock, where writers hold their temporaries with an fcntl
// lock instead.
TEST(WriteAtomic, LeftoversOfKilledWritesAreNeverReadAndGoWithTheNextWrite) {
  for (const bool has_flock : {true, false}) {
    SCOPED_TRACE(has_flock ? "with flock" : "without flock");
    std::optional<seam::NoFlock> no_flock;
    if (!has_flock) no_flock.emplace();
    TempFolder dir;
    const fs::path target = dir.path() / "local.json";
    TempFolder outside;
    const fs::path victim = outside.path() / "victim";
    write_file(victim, "not ours");
    const std::string left = std::string(10'000, 'x') + "\"left by a killed write\"";
    // Leftovers of this target: the one name of earlier versions, one of ours, a link.
    write_file(dir.path() / "local.json.tmp", left);
    write_file(dir.path() / "local.0123456789abcdef.json.tmp", left);
    fs::create_symlink(victim, dir.path() / "local.fedcba9876543210.json.tmp");
    // Not leftovers of this target: a write in progress (its writer holds the lock of the
    // kind there is), another target's temporary, names that only look alike, a folder.
    write_file(dir.path() / "local.00000000000000ff.json.tmp", left);
    const int busy = ::open((dir.path() / "local.00000000000000ff.json.tmp").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(has_flock ? ::flock(busy, LOCK_EX) : ::fcntl(busy, F_OFD_SETLK, &whole), 0);
    write_file(dir.path() / "bootstrap.0123456789abcdef.json.tmp", left);
    write_file(dir.path() / "local.0123456789ABCDEF.json.tmp", left);
    write_file(dir.path() / "local.json.tmp.bak", left);
    fs::create_directory(dir.path() / "local.0000000000000000.json.tmp");

    auto before = qv::read_text_file(target);
    ASSERT_TRUE(before);
    EXPECT_FALSE(*before) << "a temporary file was read in place of the target";

    ASSERT_TRUE(qv::write_atomic(target, "{\"version\":1}"));
    ::close(busy);
    EXPECT_EQ(read_file(target), "{\"version\":1}");
    EXPECT_EQ(read_file(victim), "not ours");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"local.json", "local.00000000000000ff.json.tmp",
                                                            "bootstrap.0123456789abcdef.json.tmp",
                                                            "local.0123456789ABCDEF.json.tmp", "local.json.tmp.bak",
                                                            "local.0000000000000000.json.tmp"}));
  }
}

// What survives a power cut: the temporary's bytes reach the disk before the rename can
// put them in the target's place, and the rename reaches it before the write is done.
TEST(WriteAtomic, SyncsTheTemporaryThenRenamesItThenSyncsTheFolder) {
  TempFolder dir;
  const fs::path target = dir.path() / "local.json";
  write_file(target, "{\"old\":true}");
  std::vector<std::string> operations;
  {
    seam::Recording recording(dir.path());
    ASSERT_TRUE(qv::write_atomic(target, std::string(300'000, ' ') + "{\"new\":true}"));
    operations = recording.operations();
  }
  ASSERT_FALSE(operations.empty());
  std::smatch temp;
  ASSERT_TRUE(std::regex_match(operations.front(), temp, std::regex("write (local\\.[0-9a-f]{16}\\.json\\.tmp)")))
      << operations.front();
  const std::string name = temp[1];
  EXPECT_EQ(operations, (std::vector<std::string>{"write " + name, "fsync " + name, "rename " + name + " local.json",
                                                  "fsync ."}));
}

TEST_F(Store, AFailedWriteRemovesItsTemporaryAndKeepsTheOldTargetWhole) {
  auto target = qv::data_file_path(app(), "local.json");
  ASSERT_TRUE(target);
  write_file(*target, "{\"old\":true}");

  {
    SCOPED_TRACE("the bytes cannot all be written");
    auto written = [&] {
      qv::test::FileSizeLimit small(1000);
      return qv::write_atomic(*target, std::string(5000, ' ') + "{}");
    }();
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr(dir().string() + "/local."));
    EXPECT_THAT(written.error(), HasSubstr(".json.tmp"));
    EXPECT_THAT(written.error(), HasSubstr("too large"));
    EXPECT_EQ(read_file(*target), "{\"old\":true}");
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"local.json"});
  }
  {
    SCOPED_TRACE("the rename fails: a folder that is not empty cannot be replaced by a file");
    fs::remove(*target);
    fs::create_directory(*target);
    write_file(*target / "inside", "kept");
    auto written = qv::write_atomic(*target, "{\"new\":true}");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr("cannot rename " + dir().string() + "/local."));
    EXPECT_THAT(written.error(), HasSubstr(target->string()));
    EXPECT_EQ(read_file(*target / "inside"), "kept");
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"local.json"});
    fs::remove_all(*target);
  }
  {
    SCOPED_TRACE("nothing can be created in the folder");
    auto written = qv::write_atomic("/proc/local.json", "{\"new\":true}");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr("/proc/local."));
    EXPECT_THAT(written.error(), HasSubstr("os error"));
  }
  {
    SCOPED_TRACE("no folder");
    auto written = qv::write_atomic(dir() / "absent" / "local.json", "{}");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr((dir() / "absent").string() + ": "));
    EXPECT_FALSE(fs::exists(dir() / "absent"));
  }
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
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"local.json"});
}

// One of two processes that save one target: at each byte from `go` it writes its
// document and answers '1' when it was told the write succeeded, '0' when not.
[[noreturn]] void run_writer(int go, int done, const fs::path& target, const std::string& document) {
  char byte;
  while (::read(go, &byte, 1) == 1) {
    const char outcome = qv::write_atomic(target, document) ? '1' : '0';
    if (::write(done, &outcome, 1) != 1) break;
  }
  ::_exit(0);
}

// Two processes saving one target at the same moment, many times over: each is told it
// saved, and the target is always one whole document. The one name earlier versions
// wrote through is a link to a file elsewhere each time; it is never followed.
TEST(WriteAtomic, TwoProcessesSavingAtOnceEachLeaveAWholeDocument) {
  // In memory where there is such a folder: the disk's syncs would only slow the trials.
  const fs::path memory = "/dev/shm";
  TempFolder temp(fs::is_directory(memory) ? memory : fs::temp_directory_path());
  const fs::path target = temp.path() / "local.json";
  const fs::path victim = temp.path() / "victim";
  write_file(victim, "not ours");
  const std::array<std::string, 2> documents = {"[\"" + std::string(150'000, 'a') + "\"]",
                                                "{\"b\":\"" + std::string(220'000, 'b') + "\"}"};
  struct Writer {
    pid_t pid = -1;
    int go = -1;    // our end: one byte starts one write
    int done = -1;  // our end: the outcome of each write
  };
  std::array<Writer, 2> writers;
  for (std::size_t w = 0; w < writers.size(); ++w) {
    int go[2], done[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    writers[w].pid = ::fork();
    ASSERT_GE(writers[w].pid, 0);
    if (writers[w].pid == 0) {
      // The other writer's ends would keep it from seeing the end of its `go`.
      for (std::size_t other = 0; other < w; ++other) {
        ::close(writers[other].go);
        ::close(writers[other].done);
      }
      ::close(go[1]);
      ::close(done[0]);
      run_writer(go[0], done[1], target, documents[w]);
    }
    ::close(go[0]);
    ::close(done[1]);
    writers[w].go = go[1];
    writers[w].done = done[0];
  }

  constexpr int kTrials = 300;
  int failed_writes = 0, torn = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    fs::create_symlink(victim, temp.path() / "local.json.tmp");
    for (const Writer& writer : writers) ASSERT_EQ(::write(writer.go, "g", 1), 1);
    for (const Writer& writer : writers) {
      char outcome = 0;
      ASSERT_EQ(::read(writer.done, &outcome, 1), 1);
      failed_writes += outcome != '1';
    }
    auto now = qv::read_text_file(target);
    ASSERT_TRUE(now && *now);
    torn += **now != documents[0] && **now != documents[1];
    ASSERT_EQ(names_in(temp.path()), (std::set<std::string>{"local.json", "victim"})) << "trial " << trial;
  }
  for (const Writer& writer : writers) {
    ::close(writer.go);
    ::close(writer.done);
    int status = 0;
    EXPECT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
  }
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(read_file(victim) == "not ours") << "the link was followed";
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
