// Single instance: a lock file held with flock and a UNIX stream socket beside it, both
// named after the identifier, in the user's runtime folder (or a private folder under
// /tmp). The first start holds the lock and listens; a later start finds the lock taken,
// sends its working directory and arguments, waits for the one-byte acknowledgement and
// ends with code 0.
//
// The runtime folder differs between login sessions, sandboxes and terminals with another
// environment, while the data folder may be the same. So the running instance also holds
// a lock on a file in its data folder, for its whole life, and writes its socket's path
// into that file: a later start on the same data folder hands over through that path,
// whatever its runtime folder, or ends with an error when it cannot reach the running
// instance. Two processes never run on one data folder.
//
// The hand-over message (working folder, arguments, activation token) is the framework's
// own: fw/hand_over.hpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fw/hand_over.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

// The file in the data folder that the running instance holds locked.
constexpr const char* kDataLockName = "instance.lock";
// How long a later start waits for the running instance to listen, then to answer.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kAnswerPatienceMs = 30'000;

std::string errno_text(int error) { return std::strerror(error); }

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

// A later start: hands over to the running instance, whose socket path `where` gives
// (asked again at every try: nothing yet, or not yet listening, while the running
// instance is still starting), and ends this process with code 0. Comes back only with
// an error.
Result<> hand_over(const std::function<std::optional<std::string>()>& where, const std::string& holder) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  std::string last_path;
  int last_error = ENOENT;
  while (true) {
    if (auto path = where()) {
      last_path = *path;
      if (int fd = connect_to(*path, last_error); fd >= 0) return send_hand_over(fd);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("another instance holds " + holder + " but does not listen" +
                  (last_path.empty() ? std::string() : " on " + last_path) + ": " + errno_text(last_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- the data folder's lock ----

// The socket path that the holder of the data lock wrote, once it has written it whole.
std::optional<std::string> recorded_socket_path(int lock_fd) {
  char buffer[sizeof(sockaddr_un::sun_path) + 1];
  ssize_t n = 0;
  do n = ::pread(lock_fd, buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  if (n < 2 || buffer[0] != '/' || buffer[n - 1] != '\n') return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n - 1));
}

// Whether these fail does not matter much: a later start that finds no path (or a stale
// one) waits for its patience and then ends with its error.
bool clear_recorded_path(int lock_fd) { return ::ftruncate(lock_fd, 0) == 0; }

bool record_socket_path(int lock_fd, const std::string& socket_path) {
  const std::string line = socket_path + "\n";
  return clear_recorded_path(lock_fd) &&
         ::pwrite(lock_fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

enum class DataLock { Held, Taken, None };

// Takes the lock on the data folder's lock file. Taken: another process holds it, and
// `fd` stays open for reading its socket path. None: the data folder or the file cannot
// be had; then no file of the host can be written there either, so there is nothing to
// share and the start goes on.
DataLock lock_data_folder(const std::shared_ptr<AppCore>& app, int& fd, std::string& lock_path) {
  auto dir = AppHandle(app).app_data_dir();
  if (!dir) return DataLock::None;
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return DataLock::None;
  lock_path = (*dir / kDataLockName).string();
  fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return DataLock::None;
  int locked = 0;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    // What an earlier holder wrote is stale: a later start waits for our own path.
    clear_recorded_path(fd);
    return DataLock::Held;
  }
  if (errno == EWOULDBLOCK) return DataLock::Taken;
  ::close(fd);
  fd = -1;
  return DataLock::None;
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

  // The data folder first: a start on the data of a running instance goes to that one,
  // whichever runtime folder it has.
  int data_fd = -1;
  std::string data_lock_path;
  const DataLock data = lock_data_folder(app, data_fd, data_lock_path);
  if (data == DataLock::Taken) {
    auto handed = hand_over([data_fd] { return recorded_socket_path(data_fd); },
                            "the data folder's lock " + data_lock_path);
    ::close(data_fd);
    return handed;
  }
  if (data == DataLock::Held) data_lock_fd = data_fd;

  auto folder = instance_folder(identifier);
  if (!folder) {
    release_single_instance();
    return fail(folder.error());
  }
  const std::string lock_path = *folder + "/" + identifier + ".lock";
  const std::string sock_path = *folder + "/" + identifier + ".sock";

  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    release_single_instance();
    return fail("cannot open the single-instance lock " + lock_path + ": " + errno_text(error));
  }
  int locked = 0;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    release_single_instance();
    if (error != EWOULDBLOCK) return fail("cannot take the single-instance lock " + lock_path + ": " + errno_text(error));
    return hand_over([&sock_path] { return std::optional<std::string>(sock_path); },
                     "the single-instance lock " + lock_path);
  }
  lock_fd = fd;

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
  if (data_lock_fd >= 0) record_socket_path(data_lock_fd, sock_path);
  return {};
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
  if (data_lock_fd >= 0) {
    // The path goes with us: a later start waits for its holder's own.
    clear_recorded_path(data_lock_fd);
    ::close(data_lock_fd);
  }
  data_lock_fd = -1;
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
