// The local store. Every call resolves app_data_dir again and goes to the disk; nothing
// is cached. JSON files are replaced by rename, so a reader sees the old or the new
// content, never part of a write.
#include "src/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "fw/utf8.hpp"
#include "src/log.hpp"

namespace qv {
namespace {

std::string os_error(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a late write error on some file systems).
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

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

// Writers of one target take the same lock, so they never share its temporary file.
// Paths are spread over a fixed set of locks; two targets that meet in one only wait.
std::mutex& write_lock(const std::filesystem::path& target) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(target.lexically_normal().string()) % locks.size()];
}

// Makes the rename itself survive a power cut. A folder that cannot be synced (some
// file systems refuse) does not undo a replacement that has happened.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fw::Result<std::filesystem::path> data_file_path(const fw::AppHandle& app, std::string_view name) {
  auto dir = app.app_data_dir();
  if (!dir) return fw::fail(dir.error());
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return fw::fail(os_error(*dir, error.value()));
  // One more component, appended as written.
  std::string path = dir->string();
  if (!path.ends_with('/')) path += '/';
  path += name;
  return std::filesystem::path(std::move(path));
}

fw::Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  // Non-blocking open: a pipe in place of the file must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::optional<std::string>();
    return fw::fail(os_error(path, error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fw::fail(os_error(path, errno));
  if (S_ISDIR(info.st_mode)) return fw::fail(os_error(path, EISDIR));
  if (!S_ISREG(info.st_mode)) return fw::fail(path.string() + ": not a regular file");

  std::string text;
  // One byte more than the size, so a file that has not grown ends in one read.
  text.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == text.size()) text.resize(text.size() * 2);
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

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}

fw::Result<> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = atomic_temp_path(target);
  std::lock_guard lock(write_lock(target));

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd.get() < 0) return fw::fail(os_error(temp, errno));
  if (int error = write_all(fd.get(), bytes)) return fw::fail(os_error(temp, error));
  // The bytes reach the disk before the rename can, or a power cut could leave an
  // empty target behind.
  if (::fsync(fd.get()) != 0) return fw::fail(os_error(temp, errno));
  if (int error = fd.close()) return fw::fail(os_error(temp, error));

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    return fw::fail("cannot rename " + temp.string() + " to " + os_error(target, error));
  }
  sync_folder(target.parent_path());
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

  Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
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
