/*
 * Serves HTTP/1.1 test requests, one request per connection. An acceptor thread polls the
 * listening socket together with a wake pipe and starts one thread per accepted socket. Each
 * connection thread does the TLS handshake if needed, reads a request through Reader, logs it and
 * wakes waiters, picks a handler from the routes and writes the answer with its configured delays,
 * interim status, stall or cut. The destructor sets `stopping_`, wakes the acceptor through the
 * pipe, joins it, shuts down the open sockets and joins every connection thread. `mutex_` guards
 * the routes, log, open descriptors, thread list and `stopping_`.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/ssl.h>

#include "fw/http.hpp"
#include "tests/support/test_tls.hpp"

namespace qv::test {
// One accepted connection, plain or TLS.
class Connection {
 public:
  // Owns neither the descriptor nor the SSL object: serve closes and frees them. A null `ssl`
  // means a plain connection.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Bytes read (more than 0), or 0 once the peer went away or the read failed.
  std::size_t receive(char* buffer, std::size_t size) {
    for (;;) {
      if (ssl_) {
        // TLS reads are not retried: any non-positive SSL_read result, a clean close included,
        // becomes 0.
        const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }

  // Loops over partial writes and returns false on any failed or zero-byte write. MSG_NOSIGNAL
  // turns a write to a closed peer into an error instead of SIGPIPE.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

namespace {

// Caps the buffered bytes searched for a line end, so a head without CRLF cannot grow the buffer
// without bound.
constexpr std::size_t kMaxHead = 1 << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The reflected CRC-32 that gzip's trailer needs. `0u - (crc & 1u)` is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Little-endian, low byte first: 0x1234 in 2 bytes gives 0x34 then 0x12.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string("test HTTP server: ") + what + ": " + std::strerror(errno));
}

// Buffered reading of one connection.
class Reader {
 public:
  explicit Reader(Connection& connection) : connection_(connection) {}

  // One line without its CRLF; nothing when the peer went away or the line is too long.
  std::optional<std::string> line() {
    for (;;) {
      const auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      // The size check runs before each fill, so the buffer can reach kMaxHead plus one 16 KiB
      // chunk before giving up.
      if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
    }
  }

  // Appends exactly `count` bytes and keeps any surplus for later reads. On failure `out` is left
  // untouched.
  bool take(std::size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

 private:
  bool fill();

  Connection& connection_;
  std::string buffer_;
};

bool Reader::fill() {
  char chunk[16384];
  const std::size_t n = connection_.receive(chunk, sizeof chunk);
  if (n == 0) return false;
  buffer_.append(chunk, n);
  return true;
}

// Sizes are hex, so "1a" means 26 bytes. stoul stops at the first non-hex character, so a line
// like "1a;x=y" still parses. The CRLF after each chunk's data is consumed but not checked, and
// trailers are skipped.
bool read_chunked(Reader& reader, std::string& body) {
  for (;;) {
    auto size_line = reader.line();
    if (!size_line) return false;
    std::size_t size = 0;
    try {
      // Both invalid_argument (no digits) and out_of_range are caught as a malformed body.
      size = std::stoul(*size_line, nullptr, 16);
    } catch (const std::exception&) {
      return false;
    }
    if (size == 0) break;
    std::string crlf;
    if (!reader.take(size, body) || !reader.take(2, crlf)) return false;
  }
  for (;;) {  // trailers up to the empty line
    auto trailer = reader.line();
    if (!trailer) return false;
    if (trailer->empty()) return true;
  }
}

}  // namespace

// Returns the first match in send order, so a repeated header yields its earliest value.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::vector<std::string> LoggedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(lower(header.first));
  return names;
}

// A fixed 10-byte gzip header, then stored deflate blocks of at most 65535 bytes, each with LEN
// and its ones' complement, then CRC-32 and the size. For 70000 bytes that is a non-final block of
// 65535 and a final one of 4465. The do-while makes empty data give one empty final block.
std::string gzip_stored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
    const bool last = at + n == data.size();
    out.push_back(last ? '\x01' : '\x00');  // stored block, final flag
    put_le(out, static_cast<std::uint32_t>(n), 2);
    put_le(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  put_le(out, crc32(data), 4);
  // The cast keeps the size modulo 2^32, as the gzip size field holds.
  put_le(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

HttpServer::HttpServer(Transport transport) : transport_(transport) {
  if (transport_ == Transport::Tls) TestTls::get();  // made before any connection needs it
  // The destructor writes to this pipe to break the acceptor out of its unbounded poll.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) die("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the chosen port back into `port_`.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. `stopping_` set under the lock plus the notify ends any pause. The pipe write
// ends the acceptor, and joining it first freezes `connections_` before the shutdowns and joins
// below.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const char wake = 'x';
  [[maybe_unused]] const auto written = ::write(wake_pipe_[1], &wake, 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Unblocks connection threads waiting in recv or send; each closes its own socket.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void HttpServer::route(std::string method, std::string path, HttpAnswer answer) {
  route(std::move(method), std::move(path), [answer](const LoggedRequest&) { return answer; });
}

void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  // A second route with the same method and path replaces the first.
  routes_[method + ' ' + path] = std::move(handler);
}

// For from "/r", hops 2, to "/end": "/r" points to url("/r/hop/1"), which points to url("/end").
// Routes use method "*", and hops of 0 or less registers nothing.
void HttpServer::redirect_chain(std::string_view from, int hops, std::string_view to, int status) {
  const std::string base(from);
  const auto hop_path = [&](int i) { return i == 0 ? base : base + "/hop/" + std::to_string(i); };
  const std::string target =
      to.starts_with("http://") || to.starts_with("https://") ? std::string(to) : url(to);
  for (int i = 0; i < hops; ++i) {
    HttpAnswer hop;
    hop.status = status;
    hop.headers = {{"Location", i + 1 < hops ? url(hop_path(i + 1)) : target}};
    route("*", hop_path(i), hop);
  }
}

std::string HttpServer::url() const {
  return (transport_ == Transport::Tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string HttpServer::ca_file() { return TestTls::get().ca_file(); }

std::string HttpServer::url(std::string_view path) const { return url() + std::string(path); }

// Returns a copy, so callers can read it while connections keep logging.
std::vector<LoggedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

// The predicate is checked before waiting, so an already reached count returns true at once. False
// means the timeout passed.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is never drained, so once written it stays readable and the acceptor exits at its
    // next poll.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is ignored and the loop polls again.
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Checked under the same lock the destructor uses to set `stopping_`, so no thread starts
    // after shutdown begins.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL, SslFree> ssl;
  bool ready = true;
  if (transport_ == Transport::Tls) {
    ssl.reset(SSL_new(TestTls::get().server_context()));
    // A failed handshake leaves `ready` false: nothing is read and the socket is just closed.
    ready = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
  }
  Connection connection(fd, ssl.get());
  if (ready) {
    if (auto request = read_request(connection)) {
      {
        std::lock_guard lock(mutex_);
        // Logged before answering, so wait_for_requests sees the request even while the answer is
        // delayed or stalled.
        log_.push_back(*request);
      }
      changed_.notify_all();
      answer(connection, *request, find_answer(*request));
    }
    if (ssl) SSL_shutdown(ssl.get());
  }
  {
    std::lock_guard lock(mutex_);
    // Removed under the lock before close, so the destructor never shuts down a descriptor number
    // that the system already reused.
    std::erase(open_fds_, fd);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// For "GET /a?b HTTP/1.1" the method is "GET" and the target "/a?b"; the version is ignored.
// Header lines without a colon are skipped. Chunked encoding wins over Content-Length, and with
// neither the body stays empty.
std::optional<LoggedRequest> HttpServer::read_request(Connection& connection) {
  Reader reader(connection);
  auto request_line = reader.line();
  if (!request_line) return std::nullopt;
  LoggedRequest request;
  const auto first = request_line->find(' ');
  const auto second = request_line->find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  request.method = request_line->substr(0, first);
  request.target = request_line->substr(first + 1, second - first - 1);

  for (;;) {
    auto line = reader.line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(std::string(trim(std::string_view(*line).substr(0, colon))),
                                 std::string(trim(std::string_view(*line).substr(colon + 1))));
  }

  // The 100 Continue goes out before the body is read, since such clients wait for it before
  // sending.
  if (lower(request.header("Expect").value_or("")) == "100-continue") {
    if (!connection.send_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  if (lower(request.header("Transfer-Encoding").value_or("")) == "chunked") {
    if (!read_chunked(reader, request.body)) return std::nullopt;
  } else if (auto length = request.header("Content-Length")) {
    std::size_t size = 0;
    try {
      size = std::stoul(*length);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!reader.take(size, request.body)) return std::nullopt;
  }
  return request;
}

// For GET "/a?x=1" the keys tried are "GET /a?x=1", "GET /a", "* /a?x=1", then "* /a". The handler
// is copied and called outside the lock, so it may block without holding up other connections.
HttpAnswer HttpServer::find_answer(const LoggedRequest& request) const {
  const std::string path = request.target.substr(0, request.target.find('?'));
  HttpHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& key : {request.method + ' ' + request.target, request.method + ' ' + path,
                            "* " + request.target, "* " + path}) {
      if (auto found = routes_.find(key); found != routes_.end()) {
        handler = found->second;
        break;
      }
    }
  }
  if (handler) return handler(request);
  HttpAnswer missing;
  missing.status = 404;
  missing.body = "no route";
  return missing;
}

bool HttpServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True when the whole duration passed, false as soon as the destructor sets `stopping_` and
  // notifies.
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void HttpServer::answer(Connection& connection, const LoggedRequest& request, const HttpAnswer& a) {
  if (a.head_delay.count() > 0 && !pause(a.head_delay)) return;
  if (a.interim != 0) {
    const std::string interim = "HTTP/1.1 " + std::to_string(a.interim) + " " +
                                std::string(fw::http::reason_phrase(a.interim)) + "\r\n\r\n";
    if (!connection.send_all(interim)) return;
  }

  // HEAD, 1xx, 204 and 304 answers carry no body, and so no length, transfer or content encoding
  // headers.
  const bool bodyless = request.method == "HEAD" || a.status < 200 || a.status == 204 || a.status == 304;
  const std::string payload = bodyless ? std::string() : a.gzip ? gzip_stored(a.body) : a.body;
  const bool own_length = std::ranges::none_of(
      a.headers, [](const auto& header) { return lower(header.first) == "content-length"; });

  std::string phrase(fw::http::reason_phrase(a.status));
  // A phrase starting with '<' is sent as "Unknown" instead.
  if (phrase.starts_with('<')) phrase = "Unknown";
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + ' ' + phrase + "\r\n";
  if (!bodyless) {
    if (a.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (own_length) {
      head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    }
    if (a.gzip) head += "Content-Encoding: gzip\r\n";
  }
  // Always sent, since each connection serves only one request.
  head += "Connection: close\r\n";
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!connection.send_all(head) || bodyless) return;

  // `cut_after` and `stall_after` count payload bytes after gzip, not the original body.
  const std::size_t end = std::min(payload.size(), a.cut_after);
  std::size_t sent = 0;
  const auto send_up_to = [&](std::size_t to) {
    const std::string_view piece = std::string_view(payload).substr(sent, to - sent);
    sent = to;
    if (!a.chunked) return connection.send_all(piece);
    // Empty pieces are skipped because a zero-size chunk would end the body early.
    if (piece.empty()) return true;
    char size[32];
    // A 300-byte piece is framed as "12c\r\n", then the data, then CRLF.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return connection.send_all(size) && connection.send_all(piece) && connection.send_all("\r\n");
  };
  // For a 1000-byte payload with stall_after 400: 400 bytes, the pause, then the remaining 600. A
  // `stall_after` at or past `end` never stalls.
  if (a.stall_after < end) {
    if (!send_up_to(a.stall_after) || !pause(a.stall)) return;
  }
  if (!send_up_to(end) || end < payload.size()) return;  // a cut leaves the body unfinished
  // Only reached for a complete body, so a cut chunked answer never gets its terminating chunk.
  if (a.chunked) connection.send_all("0\r\n\r\n");
}

}  // namespace qv::test
