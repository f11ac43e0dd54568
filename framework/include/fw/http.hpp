// A blocking HTTP client (libcurl): one new client per request, one overall time-out,
// redirects followed up to 10, certificates always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fw/types.hpp"

namespace fw::http {

inline constexpr std::size_t kDefaultBodyLimit = 10'485'760;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // Zero: no time-out. Otherwise it covers the whole exchange, body included.
  std::chrono::milliseconds timeout{0};
  // True: a status from 400 to 599 fails the request with the client's text.
  bool error_status_fails = true;
  // False: the exchange ends once the answer's head has arrived.
  bool read_body = true;
  // Zero: no limit. Otherwise a longer body is a read failure.
  std::size_t body_limit = kDefaultBodyLimit;
  std::string user_agent;  // empty: the client's default
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The body as received (decompressed when the transfer was compressed), or the
  // text of what broke while reading it.
  Result<std::string> body = std::string();

  // The body as UTF-8 text, or the read failure / "invalid UTF-8" text.
  Result<std::string> text() const;
};

// Transport failures (and error statuses when they fail) give the client's text; a
// failure after the answer's head arrived gives a Response whose body holds the error.
Result<Response> send(const Request& request);

// "Not Found" for 404; "<unknown status code>" for a code without a standard phrase.
std::string_view reason_phrase(long status);
// "404 Not Found".
std::string status_text(long status);

}  // namespace fw::http
