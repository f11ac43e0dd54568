// The local store. Every call resolves app_data_dir again and goes to the disk; nothing
// is cached. JSON files are replaced by rename, so a reader sees the old or the new
// content, never part of a write; each write has a temporary of its own, so writers in
// any number of threads or processes never mix their bytes.
#include "src/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fw/file_lock.hpp"
#include "fw/unique_fd.hpp"
#include "fw/utf8.hpp"
#include "src/log.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A temporary is named after its target: "local.json" is written as
// "local.<16 hex digits>.json.tmp". Earlier versions used "local.json.tmp" for every
// write; a file of that name left by one is a leftover too.
constexpr std::string_view kTempSuffix = ".json.tmp";
constexpr std::size_t kTokenDigits = 16;
constexpr int kTempAttempts = 16;

std::string os_error(const fs::path& path, int error) {
  return path.string() + ": " + std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Lengthens `text` to `size` bytes without clearing the new ones: a read fills them.
// Exactly `size`: libstdc++ 12 may offer the operation more room than was asked for.
void make_room(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

std::string too_large(const fs::path& path) {
  return path.string() + ": 파일이 너무 큽니다 (" + std::to_string(DATA_FILE_LIMIT) + "바이트 초과)";
}

// ---- temporaries ----

// What a temporary's name starts with: the target's name without its extension, and a dot.
std::string temp_stem(const std::string& target_name) { return fs::path(target_name).stem().string() + "."; }

bool is_hex_token(std::string_view text) {
  return text.size() == kTokenDigits &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A temporary of this target, ours or an earlier version's.
bool is_temp_of(const std::string& target_name, std::string_view name) {
  const std::string stem = temp_stem(target_name);
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (name == kTempSuffix.substr(1)) return true;  // the earlier versions' one name
  return name.ends_with(kTempSuffix) && is_hex_token(name.substr(0, name.size() - kTempSuffix.size()));
}

std::string random_token() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) {
    // Uniqueness comes from O_EXCL; the token only makes a clash unlikely.
    static std::atomic<std::uint64_t> counter{0};
    value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::string token(kTokenDigits, '0');
  for (std::size_t i = 0; i < kTokenDigits; ++i) token[i] = "0123456789abcdef"[(value >> (4 * i)) & 0xF];
  return token;
}

// True while `name` in `dir` is still the file open as `fd`.
bool still_named(int dir, const char* name, int fd) {
  struct stat named {}, open {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// A temporary that no other writer shares: created exclusively, never through a link, and
// locked for as long as it is written, so that leftover removal passes it by.
struct Temp {
  fw::UniqueFd fd;
  std::string name;
};

fw::Result<Temp> create_temp(int dir, const fs::path& folder, const std::string& target_name) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = temp_stem(target_name) + random_token() + std::string(kTempSuffix);
    fw::UniqueFd fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.get() < 0) {
      error = errno;
      if (error == EEXIST) continue;
      return fw::fail(os_error(folder / name, error));
    }
    // Taken by a leftover removal in the moment between creating and locking: that one
    // removes it, and we try another name. Without locks of any kind on this file system
    // we go on unlocked, and nothing removes the file while we write it either.
    if (fw::try_lock_exclusive(fd.get()).state == fw::LockState::Busy) continue;
    if (!still_named(dir, name.c_str(), fd.get())) continue;
    return Temp{std::move(fd), std::move(name)};
  }
  return fw::fail(os_error(folder / (temp_stem(target_name) + "*" + std::string(kTempSuffix)), error));
}

// A leftover of a write that was killed: unlocked, so its writer is gone. A link at a
// temporary's name is no write of ours either. Anything else stays.
void remove_if_abandoned(int dir, const char* name) {
  fw::UniqueFd fd(::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) ::unlinkat(dir, name, 0);
    return;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // Being written, or no locks here.
  if (fw::try_lock_exclusive(fd.get()).state != fw::LockState::Held) return;
  if (still_named(dir, name, fd.get())) ::unlinkat(dir, name, 0);
}

// Leftovers never count as data (nothing reads them); this keeps them from piling up.
void remove_leftovers(int dir, const std::string& target_name) {
  DIR* listing = ::fdopendir(::dup(dir));
  if (!listing) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing))
    if (is_temp_of(target_name, entry->d_name)) found.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : found) remove_if_abandoned(dir, name.c_str());
}

}  // namespace

fw::Result<fs::path> data_file_path(const fw::AppHandle& app, std::string_view name) {
  auto dir = app.app_data_dir();
  if (!dir) return fw::fail(dir.error());
  std::error_code error;
  fs::create_directories(*dir, error);
  if (error) return fw::fail(os_error(*dir, error.value()));
  // One more component, appended as written.
  std::string path = dir->string();
  if (!path.ends_with('/')) path += '/';
  path += name;
  return fs::path(std::move(path));
}

fw::Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  // Non-blocking open: a pipe in place of the file must not hang the caller.
  fw::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::optional<std::string>();
    return fw::fail(os_error(path, error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fw::fail(os_error(path, errno));
  if (S_ISDIR(info.st_mode)) return fw::fail(os_error(path, EISDIR));
  if (!S_ISREG(info.st_mode)) return fw::fail(path.string() + ": not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > DATA_FILE_LIMIT) return fw::fail(too_large(path));

  std::string text;
  // One byte more than the size, so a file that has not grown ends in one read; a file
  // that grows meanwhile is read up to one byte past the limit, never further.
  make_room(text, static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == text.size()) {
      if (got > DATA_FILE_LIMIT) return fw::fail(too_large(path));
      make_room(text, std::min(text.size() * 2, DATA_FILE_LIMIT + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::fail(os_error(path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);

  const std::size_t valid = fw::valid_utf8_prefix(text);
  if (valid != text.size())
    return fw::fail(path.string() + ": stream did not contain valid UTF-8 (invalid byte at offset " +
                    std::to_string(valid) + ")");
  return std::optional<std::string>(std::move(text));
}

fw::Result<> write_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string();
  fw::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fw::fail(os_error(folder, errno));
  remove_leftovers(dir.get(), name);

  auto temp = create_temp(dir.get(), folder, name);
  if (!temp) return fw::fail(temp.error());
  const fs::path temp_path = folder / temp->name;
  // Every failure from here on takes its own temporary away; the target stays whole.
  auto failed = [&](std::string text) {
    ::unlinkat(dir.get(), temp->name.c_str(), 0);
    return fw::fail(std::move(text));
  };
  if (int error = write_all(temp->fd.get(), bytes)) return failed(os_error(temp_path, error));
  // The bytes reach the disk before the rename can, or a power cut could leave an
  // empty target behind.
  if (::fsync(temp->fd.get()) != 0) return failed(os_error(temp_path, errno));
  // Renamed while still locked; the descriptor closes (and unlocks) afterwards.
  if (::renameat(dir.get(), temp->name.c_str(), dir.get(), name.c_str()) != 0) {
    const int error = errno;
    return failed("cannot rename " + temp_path.string() + " to " + os_error(target, error));
  }
  // Makes the rename itself survive a power cut. A folder that cannot be synced (some
  // file systems refuse) does not undo a replacement that has happened.
  ::fsync(dir.get());
  return {};
}

std::optional<Json> read_json_file(const fw::AppHandle& app, std::string_view name) {
  auto path = data_file_path(app, name);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text || !*text) return std::nullopt;
  auto value = read_json_text(**text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

fw::Result<> write_json_file(const fw::AppHandle& app, std::string_view name, const Json& value) {
  auto path = data_file_path(app, name);
  if (!path) return fw::fail(path.error());
  return write_atomic(*path, render_json(value));
}

bool once_flag(const fw::AppHandle& app, std::string_view key) {
  auto path = data_file_path(app, "once-" + std::string(key));
  if (!path) return false;
  // Anything at the path, a file of any content, a folder or a link, is the marker.
  struct stat info {};
  if (::lstat(path->c_str(), &info) == 0) return false;

  fw::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd.get() < 0) return false;
  const bool written = write_all(fd.get(), "1") == 0;
  const bool closed = fd.close() == 0;
  if (written && closed) return true;
  // A failed write leaves no marker, so a later call tries again.
  ::unlink(path->c_str());
  return false;
}

}  // namespace qv

// ---- the bodies of the page's file commands and of the snapshot refresh -------------------

namespace qv {
namespace {

fw::Result<std::optional<std::string>> read_data_file(const fw::AppHandle& app, std::string_view name) {
  auto path = data_file_path(app, name);
  if (!path) return fw::fail(path.error());
  return read_text_file(*path);
}

}  // namespace

fw::Result<std::optional<std::string>> get_snapshot(const fw::AppHandle& app) {
  log::store().debug("오프라인 번들이 기준값 스냅샷을 요청함");
  return read_data_file(app, "bootstrap.json");
}

fw::Result<std::optional<std::string>> load_local(const fw::AppHandle& app) {
  return read_data_file(app, "local.json");
}

fw::Result<> save_local(const fw::AppHandle& app, std::string_view data) {
  // Before any parsing or disk work, so an oversized store costs nothing but the refusal.
  if (data.size() > LOCAL_DATA_LIMIT) return fw::fail("저장할 데이터가 너무 큽니다");
  if (auto valid = check_json_text(data); !valid) return fw::fail(valid.error());
  auto path = data_file_path(app, "local.json");
  if (!path) return fw::fail(path.error());
  // The page's bytes as they came: its spacing, member order and number forms stay.
  return write_atomic(*path, data);
}

fw::Result<> save_snapshot(const fw::AppHandle& app, std::string_view body) {
  auto value = read_json_text(body);
  if (!value) return fw::fail(value.error());
  if (value->is_object()) {
    auto ok = value->find("ok");
    if (ok != value->end() && ok->is_boolean() && !ok->get<bool>()) return fw::fail("서버가 실패 응답을 돌려줌");
  }
  auto path = data_file_path(app, "bootstrap.json");
  if (!path) return fw::fail(path.error());
  return write_atomic(*path, body);
}

}  // namespace qv
