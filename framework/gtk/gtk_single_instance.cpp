// Single instance: a lock file held with flock and a UNIX stream socket beside it, both
// named after the identifier, in the user's runtime folder (or a private folder under
// /tmp). The first start holds the lock and listens; a later start finds the lock taken,
// sends its working directory, arguments and activation token, waits for the one-byte
// acknowledgement and ends with code 0.
//
// The runtime folder differs between login sessions, sandboxes and terminals with another
// environment, while the data folder may be the same. So the running instance also holds
// its data folder, for its whole life: a lock on the open folder itself, which no file
// placed in it or taken from it can undo, and a lock on its record file instance.lock in
// it, which is what holds where the file system has no flock (NFS). The record file tells
// where its socket is: a later start on the same data folder hands over through that
// path, whatever its runtime folder, or ends with an error when it cannot reach the
// running instance. Two processes never run on one data folder; a start that can take no
// lock of any kind there ends.
//
// The hand-over message (working folder, arguments, activation token) is the framework's
// own: fw/hand_over.hpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fw/file_lock.hpp"
#include "fw/hand_over.hpp"
#include "fw/unique_fd.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

// The running instance's record file in the data folder: its socket path, one line.
constexpr const char* kRecordName = "instance.lock";
// How long a later start waits for the running instance to listen, then to answer.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kAnswerPatienceMs = 30'000;

std::string errno_text(int error) { return std::strerror(error); }

// Why neither kind of lock could be had.
std::string lock_errors(const LockAttempt& attempt) {
  if (attempt.flock_error == attempt.fcntl_error) return errno_text(attempt.flock_error);
  return "flock: " + errno_text(attempt.flock_error) + ", fcntl: " + errno_text(attempt.fcntl_error);
}

// The identifier becomes a file name; it is compiled in, but a slash or a leading dot in
// it would put the files somewhere else.
bool safe_identifier(const std::string& identifier) {
  if (identifier.empty() || identifier.front() == '.') return false;
  for (char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// True when `dir` is a real folder (no link) of this user that nobody else may enter.
bool private_folder(const std::string& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is the private folder
// it should be, else /tmp/<identifier>-<uid>, made (or tightened) to 0700.
Result<std::string> instance_folder(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/' && private_folder(runtime))
    return std::string(runtime);
  const std::string dir = "/tmp/" + identifier + "-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create the single-instance folder " + dir + ": " + errno_text(errno));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail("cannot read the single-instance folder " + dir + ": " + errno_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return fail("the single-instance folder " + dir + " is not a folder of this user");
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail("cannot make the single-instance folder " + dir + " private: " + errno_text(errno));
  return dir;
}

std::string own_cwd() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return fail("the single-instance socket path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// True when whoever listens at the other end of `fd` is this user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

// A connected socket to `socket_path`, or -1 with `error` set.
int connect_to(const std::string& socket_path, int& error) {
  auto address = socket_address(socket_path);
  if (!address) {
    error = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  // The path may come from a file; only our own instance gets our arguments.
  if (!same_user(fd)) {
    error = EPERM;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the hand-over on a connected socket and ends this process with code 0 once the
// running instance has acknowledged it. Comes back only with an error.
Result<> send_hand_over(int fd) {
  const bool sent = write_all(fd, encode_hand_over({own_cwd(), own_command_line(), own_activation_token()}));
  char ack = 0;
  bool acknowledged = false;
  if (sent) {
    pollfd wait{fd, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&wait, 1, kAnswerPatienceMs);
    while (ready < 0 && errno == EINTR);
    acknowledged = ready > 0 && ::recv(fd, &ack, 1, 0) == 1;
  }
  ::close(fd);
  if (!sent) return fail("cannot hand the start over to the running instance");
  if (!acknowledged) return fail("the running instance did not acknowledge the start");
  std::fflush(nullptr);
  ::_exit(0);
}

// One try of a later start to hand over to the instance listening at `path`: ends this
// process with code 0 once the running instance has acknowledged the start, else comes
// back with why not (the next try may find the instance listening, or gone).
std::string try_hand_over(const std::string& path) {
  int error = 0;
  const int fd = connect_to(path, error);
  if (fd < 0) {
    if (error == EPERM) return "the listener on " + path + " is another user's";
    return "nothing listens on " + path + ": " + errno_text(error);
  }
  auto sent = send_hand_over(fd);
  return sent ? std::string() : sent.error() + " on " + path;
}

// ---- the data folder ----

bool is_regular(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// True while `name` in `dir` is still the file open as `fd`.
bool still_named(int dir, const char* name, int fd) {
  struct stat named {}, open {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The socket path that the holder of the data folder recorded, once it has written it
// whole; nothing while there is none.
std::optional<std::string> recorded_socket_path(int dir) {
  UniqueFd fd(::openat(dir, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || !is_regular(fd.get())) return std::nullopt;
  char buffer[sizeof(sockaddr_un::sun_path) + 1];
  ssize_t n = 0;
  do n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  if (n < 2 || buffer[0] != '/' || buffer[n - 1] != '\n') return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n - 1));
}

std::string record_line(const std::string& socket_path) { return socket_path + "\n"; }

bool clear_record(int record) { return ::ftruncate(record, 0) == 0; }

bool write_record(int record, const std::string& line) {
  return clear_record(record) && ::pwrite(record, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

bool record_holds(int record, const std::string& line) {
  std::string now(line.size() + 1, '\0');
  ssize_t n = 0;
  do n = ::pread(record, now.data(), now.size(), 0);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size()) && now.compare(0, line.size(), line) == 0;
}

// What taking the record file came to. Ours: `record` is the file at its name, locked
// with every kind the file system offers (`lock`). Busy: another process holds the file
// there. Retry: someone changed the name meanwhile. Failed: nothing of ours can be put
// there (`error`).
enum class Claim { Ours, Busy, Retry, Failed };

// Puts a new record file in place of what is at its name: a folder, a link, a file that
// cannot be opened or locked (only while it is still that). The new file is locked before
// it gets the name, so the name never shows it unlocked; it takes the name only where
// nothing else took it meanwhile.
Claim install_record(int dir, UniqueFd& record, LockAttempt& lock, int& error) {
  struct stat seen {};
  const bool present = ::fstatat(dir, kRecordName, &seen, AT_SYMLINK_NOFOLLOW) == 0;
  // Named after this process, so no other start shares it.
  const std::string temp = std::string(kRecordName) + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(dir, temp.c_str(), 0);
  UniqueFd fresh(::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fresh.get() < 0) {
    error = errno;
    return Claim::Failed;
  }
  auto give_up = [&](Claim claim, int why) {
    ::unlinkat(dir, temp.c_str(), 0);
    error = why;
    return claim;
  };
  const LockAttempt fresh_lock = try_lock_exclusive(fresh.get());
  if (present) {
    struct stat now {};
    if (::fstatat(dir, kRecordName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != seen.st_dev ||
        now.st_ino != seen.st_ino)
      return give_up(Claim::Retry, 0);
    // A folder goes only when it is empty; nothing inside it is ever removed.
    if (::unlinkat(dir, kRecordName, S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return give_up(Claim::Failed, errno);
  }
  if (::linkat(dir, temp.c_str(), dir, kRecordName, 0) != 0) {
    const int link_error = errno;
    if (link_error == EEXIST) return give_up(Claim::Retry, 0);
    // A file system without hard links: the rename takes the name whatever is there.
    if (::renameat(dir, temp.c_str(), dir, kRecordName) != 0) return give_up(Claim::Failed, errno);
  } else {
    ::unlinkat(dir, temp.c_str(), 0);
  }
  record = std::move(fresh);
  lock = fresh_lock;
  return Claim::Ours;
}

// Takes the record file: the one at its name when it is a plain file that nobody holds,
// else a new one in its place.
Claim claim_record(int dir, UniqueFd& record, LockAttempt& lock, int& error) {
  UniqueFd found(::openat(dir, kRecordName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (found.get() >= 0 && is_regular(found.get())) {
    const LockAttempt found_lock = try_lock_exclusive(found.get());
    if (found_lock.state == LockState::Busy) return Claim::Busy;
    if (!still_named(dir, kRecordName, found.get())) return Claim::Retry;
    ::fchmod(found.get(), 0600);
    record = std::move(found);
    lock = found_lock;
    return Claim::Ours;
  }
  found.reset();
  return install_record(dir, record, lock, error);
}

// One look at the data folder by a start.
struct FolderLook {
  enum State { Held, Taken, Retry } state = Retry;
  UniqueFd dir;
  UniqueFd record;  // Held: our record file, when one could be put in place
};

// Held when this process holds every lock the data folder offers it and at least one;
// Taken when another holds one; a start that can have none there ends with the error.
Result<FolderLook> look_at_data_folder(const std::string& path) {
  FolderLook look;
  look.dir = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (look.dir.get() < 0) return fail("cannot open the data folder " + path + ": " + errno_text(errno));
  const LockAttempt folder = try_lock_exclusive(look.dir.get());
  if (folder.state == LockState::Busy) {
    look.state = FolderLook::Taken;
    return look;
  }
  LockAttempt file;
  int error = 0;
  switch (claim_record(look.dir.get(), look.record, file, error)) {
    case Claim::Busy: look.state = FolderLook::Taken; return look;
    case Claim::Retry: look.state = FolderLook::Retry; return look;
    case Claim::Failed: file = {LockState::Unavailable, error, error}; break;
    case Claim::Ours: break;
  }
  if (folder.state != LockState::Held && file.state != LockState::Held)
    return fail("no lock of any kind can be taken on the data folder " + path + " (the folder: " +
                lock_errors(folder) + "; its file " + kRecordName + ": " + lock_errors(file) +
                "), so it cannot be kept to one instance");
  look.state = FolderLook::Held;
  return look;
}

// The watch on the data folder: whatever happens to the record file's name, the running
// instance puts its record back.
gboolean on_data_folder_event(gint fd, GIOCondition, gpointer data) {
  alignas(inotify_event) char buffer[4096];
  bool touched = false;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_Q_OVERFLOW) touched = true;
      if (event->len > 0 && std::strcmp(event->name, kRecordName) == 0) touched = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (touched) static_cast<GtkState*>(data)->keep_data_record();
  return G_SOURCE_CONTINUE;
}

// One connected later start, read without blocking the loop.
struct Client {
  GtkState* impl = nullptr;
  int fd = -1;
  std::string buffer;
};

gboolean on_client_readable(gint fd, GIOCondition, gpointer data) {
  auto* client = static_cast<Client*>(data);
  char chunk[4096];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      client->buffer.append(chunk, static_cast<std::size_t>(n));
      if (client->buffer.size() > kMaxHandOver + 4) return G_SOURCE_REMOVE;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return G_SOURCE_REMOVE;  // hung up (or failed) before a whole message came
  }
  auto read = read_hand_over(client->buffer);
  if (read.state == HandOverRead::State::Incomplete) return G_SOURCE_CONTINUE;
  if (read.state == HandOverRead::State::Invalid) return G_SOURCE_REMOVE;
  client->impl->deliver_second_instance(std::move(read.message));
  // The acknowledgement comes after the handler ran, so the later start ends only once
  // the running instance has taken its hand-over.
  const std::string ack(1, '\1');
  write_all(fd, ack);
  return G_SOURCE_REMOVE;
}

void drop_client(gpointer data) {
  auto* client = static_cast<Client*>(data);
  ::close(client->fd);
  delete client;
}

gboolean on_incoming(gint listen_fd, GIOCondition, gpointer data) {
  auto* impl = static_cast<GtkState*>(data);
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: nothing more waiting; other errors: try again on the next wake-up
    }
    if (!same_user(fd)) {
      ::close(fd);
      continue;
    }
    auto* client = new Client{impl, fd, {}};
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                       on_client_readable, client, drop_client);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<> GtkState::start_single_instance() {
  auto app = core();
  if (!app) return fail("no application");
  const std::string& identifier = app->context.config.identifier;
  if (!safe_identifier(identifier))
    return fail("the application identifier cannot name the single-instance files: " + identifier);
  auto data_dir = AppHandle(app).app_data_dir();
  if (!data_dir) return fail("cannot find the data folder: " + data_dir.error());
  std::error_code made;
  std::filesystem::create_directories(*data_dir, made);
  if (made) return fail("cannot create the data folder " + data_dir->string() + ": " + made.message());
  const std::string data_path = data_dir->string();
  auto folder = instance_folder(identifier);
  if (!folder) return fail(folder.error());
  const std::string lock_path = *folder + "/" + identifier + ".lock";
  const std::string sock_path = *folder + "/" + identifier + ".sock";

  // The data folder first: a start on the data of a running instance goes to that one,
  // whichever runtime folder it has; then the runtime folder, whose instance takes a
  // start on other data. While a start waits for the running instance to answer, it
  // keeps trying the locks: once that instance has ended, this start runs in its place.
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  std::optional<std::string> recorded;
  bool runtime_taken = false;  // else the data folder is (or keeps changing)
  std::string why;
  while (true) {
    auto look = look_at_data_folder(data_path);
    if (!look) return fail(look.error());
    if (look->state == FolderLook::Held) {
      UniqueFd run(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (run.get() < 0) return fail("cannot open the single-instance lock " + lock_path + ": " + errno_text(errno));
      const LockAttempt taken = try_lock_exclusive(run.get());
      if (taken.state == LockState::Held) {
        data_dir_fd = look->dir.release();
        data_record_fd = look->record.release();
        lock_fd = run.release();
        // What an earlier holder recorded is stale: a later start waits for our own path.
        if (data_record_fd >= 0) clear_record(data_record_fd);
        break;
      }
      if (taken.state == LockState::Unavailable)
        return fail("cannot take the single-instance lock " + lock_path + ": " + lock_errors(taken));
      // Not held while this start waits: the data folder is not this start's yet.
      look->record.reset();
      look->dir.reset();
      runtime_taken = true;
      why = try_hand_over(sock_path);
    } else if (look->state == FolderLook::Taken) {
      runtime_taken = false;
      recorded = recorded_socket_path(look->dir.get());
      look->dir.reset();
      why = recorded ? try_hand_over(*recorded) : "no socket is recorded in " + data_path + "/" + kRecordName;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The holder of the data folder may be the instance of this runtime folder that
      // could not record its socket (something it may not replace sits at the name).
      if (!runtime_taken && recorded != sock_path) (void)try_hand_over(sock_path);
      if (why.empty()) why = data_path + "/" + kRecordName + " keeps changing";
      const std::string holder =
          runtime_taken ? "the single-instance lock " + lock_path : "the data folder " + data_path;
      return fail("another instance holds " + holder + " but cannot be reached: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // We hold the lock, so a socket file left there is stale: its owner is gone.
  if (::unlink(sock_path.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    release_single_instance();
    return fail("cannot remove the stale single-instance socket " + sock_path + ": " + errno_text(error));
  }
  auto address = socket_address(sock_path);
  if (!address) {
    release_single_instance();
    return fail(address.error());
  }
  listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    const int error = errno;
    release_single_instance();
    return fail("cannot create the single-instance socket: " + errno_text(error));
  }
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd, 8) != 0) {
    const int error = bound != 0 ? bind_error : errno;
    release_single_instance();
    return fail("cannot listen on the single-instance socket " + sock_path + ": " + errno_text(error));
  }
  socket_path = sock_path;
  listen_source = g_unix_fd_add(listen_fd, G_IO_IN, on_incoming, this);

  keep_data_record();
  // Watched through our own descriptor: the folder we hold, whatever its path names later.
  data_watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const std::string watched = "/proc/self/fd/" + std::to_string(data_dir_fd);
  if (data_watch_fd >= 0 &&
      ::inotify_add_watch(data_watch_fd, watched.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR) >= 0)
    data_watch_source = g_unix_fd_add(data_watch_fd, G_IO_IN, on_data_folder_event, this);
  return {};
}

// Puts our record back in place when the file at its name is no longer ours or no longer
// says where we listen: removed, replaced, written over.
void GtkState::keep_data_record() {
  if (data_dir_fd < 0 || socket_path.empty()) return;
  const std::string line = record_line(socket_path);
  if (data_record_fd >= 0 && still_named(data_dir_fd, kRecordName, data_record_fd)) {
    if (!record_holds(data_record_fd, line)) write_record(data_record_fd, line);
    return;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd record;
    LockAttempt lock;
    int error = 0;
    const Claim claim = claim_record(data_dir_fd, record, lock, error);
    if (claim == Claim::Retry) continue;
    // Busy: a file that another process holds; Failed: nothing can be put there now.
    if (claim != Claim::Ours) return;
    // The new file is locked before the old one lets go.
    if (data_record_fd >= 0) ::close(data_record_fd);
    data_record_fd = record.release();
    write_record(data_record_fd, line);
    return;
  }
}

void GtkState::release_single_instance() {
  if (listen_source) g_source_remove(listen_source);
  listen_source = 0;
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
  if (!socket_path.empty()) ::unlink(socket_path.c_str());
  socket_path.clear();
  if (lock_fd >= 0) ::close(lock_fd);  // closing the only descriptor releases the lock
  lock_fd = -1;
  if (data_watch_source) g_source_remove(data_watch_source);
  data_watch_source = 0;
  if (data_watch_fd >= 0) ::close(data_watch_fd);
  data_watch_fd = -1;
  // The path goes with us: a later start waits for its holder's own.
  if (data_record_fd >= 0) {
    clear_record(data_record_fd);
    ::close(data_record_fd);
  }
  data_record_fd = -1;
  if (data_dir_fd >= 0) ::close(data_dir_fd);
  data_dir_fd = -1;
}

void GtkState::deliver_second_instance(HandOver hand_over) {
  auto app = core();
  if (!app || !app->on_second_instance) return;
  // The token is good for the window the handler brings forward, and for nothing later.
  activation_token = std::move(hand_over.activation_token);
  app->on_second_instance(AppHandle(app), std::move(hand_over.args), std::move(hand_over.cwd));
  activation_token.clear();
}

}  // namespace fw::gtk
