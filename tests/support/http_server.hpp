// A small HTTP/1.1 server for tests: plain TCP or TLS (see test_tls.hpp) on 127.0.0.1 with a
// port chosen by the system, one thread per connection, answers set per method and path,
// and a log of every request it read. It stops (and joins every thread) in its destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  int status = 200;
  HeaderList headers;  // sent after the server's own; a Content-Length here replaces the server's
  std::string body;
  // Wait before anything of the answer is sent.
  std::chrono::milliseconds head_delay{0};
  // Non-zero: an interim answer with this status (1xx) goes before the real one.
  int interim = 0;
  // After this many bytes of the body (as sent, so after compression), wait `stall`.
  std::size_t stall_after = kNever;
  std::chrono::milliseconds stall{0};
  // Close the connection after this many bytes of the body: a broken transfer.
  std::size_t cut_after = kNever;
  bool chunked = false;
  // Sent with "Content-Encoding: gzip".
  bool gzip = false;
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;  // as sent, in order
  std::string body;

  // The first value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The names of the headers in the order sent, lower case.
  std::vector<std::string> header_names() const;
};

using HttpHandler = std::function<HttpAnswer(const LoggedRequest&)>;

class Connection;

// A gzip member holding `data` (stored, not compressed); libcurl decodes it like any other.
std::string gzip_stored(std::string_view data);

enum class Transport { Plain, Tls };

class HttpServer {
 public:
  explicit HttpServer(Transport transport = Transport::Plain);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers for `method` and `path`. A route for the whole target (path with query) wins
  // over one for its path. Anything unrouted gets 404 "no route".
  void route(std::string method, std::string path, HttpAnswer answer);
  void route(std::string method, std::string path, HttpHandler handler);

  // `from` answers `status` with a Location to `from` + "/hop/1", …, the last hop pointing
  // to `to`: `hops` redirects in all. `to` needs its own route.
  void redirect_chain(std::string_view from, int hops, std::string_view to, int status = 302);

  // "http://127.0.0.1:<port>" ("https://" with TLS), and the same followed by `path`.
  std::string url() const;
  std::string url(std::string_view path) const;
  int port() const { return port_; }
  // The authority a client must trust to reach a TLS server.
  static std::string ca_file();

  std::vector<LoggedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests were read, at most `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<LoggedRequest> read_request(Connection& connection);
  void answer(Connection& connection, const LoggedRequest& request, const HttpAnswer& answer);
  HttpAnswer find_answer(const LoggedRequest& request) const;
  // Sleeps for `duration`, returning early (false) once the server stops.
  bool pause(std::chrono::milliseconds duration);

  Transport transport_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, HttpHandler> routes_;  // key: method + ' ' + path
  std::vector<LoggedRequest> log_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace qv::test
