// A blocking HTTP client (libcurl): one new client per request, one overall time-out,
// certificates always verified, and exactly the headers a request names. Redirects (301,
// 302, 303, 307 and 308 only) are followed by hand, at most 10, only where the request's
// reach allows, never to an address that carries user information.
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
inline constexpr int kMaxRedirects = 10;

// Where a request may go.
enum class Reach {
  // Its own origin only (scheme, host and port): a redirect elsewhere fails the request, so
  // nothing it carries (cookies, tokens) reaches another site.
  Origin,
  // Any host, but only over https: the address itself and every redirect. Once a redirect
  // has left the request's origin, only Accept and the user agent go on (and the body's
  // own headers with a body): nothing else the request names crosses to another site.
  Https,
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Besides them only Host, Content-Length (POST) and the user agent
  // (when set) go out: libcurl's own Accept, Content-Type and Expect are turned off. A
  // redirect that turns the POST into a GET leaves the Content-* headers behind with the body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero: no time-out. Otherwise it covers the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{0};
  // True: a status from 400 to 599 fails the request with the client's text.
  bool error_status_fails = true;
  // False: the exchange ends once the answer's head has arrived.
  bool read_body = true;
  // Zero: no limit. Otherwise a longer body is a read failure.
  std::size_t body_limit = kDefaultBodyLimit;
  std::string user_agent;  // empty: none
  Reach reach = Reach::Origin;
  // Empty: the system's certificate authorities. Otherwise only those in this PEM file.
  std::string ca_file;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The body as received (no content coding is asked for, none is undone), or the text of
  // what broke while reading it.
  Result<std::string> body = std::string();

  // The body as UTF-8 text, or the read failure / "invalid UTF-8" text.
  Result<std::string> text() const;
};

// Transport failures, refused redirects (and error statuses when they fail) give the
// client's text; a failure after the answer's head arrived gives a Response whose body
// holds the error.
Result<Response> send(const Request& request);

// Done for an https address; otherwise "unencrypted address refused: <url>", or the
// parser's text for something that is no address.
Result<> require_https(std::string_view url);

// "Not Found" for 404; "<unknown status code>" for a code without a standard phrase.
std::string_view reason_phrase(long status);
// "404 Not Found".
std::string status_text(long status);

}  // namespace fw::http
