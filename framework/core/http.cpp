#include "fw/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include "curl_lib.hpp"
#include "fw/utf8.hpp"

namespace fw::http {
namespace {

// The library's functions; only called once an entry point below has opened it.
const CurlLib& lib() { return **curl_lib(); }

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- addresses ----------------------------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* url) const { lib().url_cleanup(url); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (lib().url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  lib().free(text);
  return out;
}

// An address read as libcurl reads it.
Result<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl url(lib().url());
  if (!url) return fail("out of memory while reading an address");
  const std::string owned(text);
  if (const CURLUcode code = lib().url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return fail(std::string(lib().url_strerror(code)));
  }
  return url;
}

// A Location resolved against the address it came from. That address's own user
// information is left out first: what the result holds came from the Location.
Result<ParsedUrl> resolve_location(const std::string& from, std::string_view location) {
  auto url = parse_url(from);
  if (!url) return url;
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    lib().url_set(url->get(), part, nullptr, 0);
  }
  const std::string owned(location);
  if (const CURLUcode code = lib().url_set(url->get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return fail(std::string(lib().url_strerror(code)));
  }
  return url;
}

bool has_user_info(CURLU* url) {
  return std::ranges::any_of(std::array{CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}, [url](CURLUPart part) {
    char* text = nullptr;
    const bool present = lib().url_get(url, part, &text, 0) == CURLUE_OK;
    lib().free(text);
    return present;
  });
}

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // always given, the scheme's own when the address names none
  std::string shown;   // for texts: the port only when it is not the scheme's own

  bool operator==(const Origin& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

Origin origin_of(CURLU* url) {
  Origin origin;
  origin.scheme = lower(url_part(url, CURLUPART_SCHEME));
  origin.host = lower(url_part(url, CURLUPART_HOST));
  origin.port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin.shown = origin.scheme + "://" + origin.host;
  if (auto port = url_part(url, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT); !port.empty()) origin.shown += ":" + port;
  return origin;
}

// The origin of an address; nothing for one that cannot be read.
std::optional<Origin> origin_of(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  return origin_of(parsed->get());
}

// The address a redirect from `from` leads to, or why it is not followed. Nothing has been
// sent there yet. `own` is the origin of the request's own address.
Result<std::string> redirect_target(const Request& request, const Origin& own, const std::string& from,
                                    const std::string& location) {
  auto target = resolve_location(from, location);
  if (!target) return fail("redirect to an unreadable address refused: " + target.error());
  const Origin to = origin_of(target->get());
  // libcurl would turn them into an Authorization header that nobody asked for.
  if (has_user_info(target->get())) return fail("redirect with credentials refused: " + to.shown);
  if (to.scheme != "https" && (request.reach == Reach::Https || own.scheme == "https")) {
    return fail("redirect to an unencrypted address refused: " + to.shown);
  }
  if (request.reach == Reach::Origin && !(to == own)) return fail("redirect to another site refused: " + to.shown);
  return url_part(target->get(), CURLUPART_URL);
}

// The statuses that send the request elsewhere; any other answer, Location or not, is the
// answer itself (a 304 included).
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The headers one hop carries. The body's own headers go only where the body goes; once
// the chain has left the request's origin, only those that tell nothing about the user
// do (cookies, tokens, Origin and Authorization stay behind, whatever the caller named).
Headers hop_headers(const Request& request, bool with_body, bool left_origin) {
  Headers headers;
  for (const auto& header : request.headers) {
    const std::string name = lower(header.first);
    const bool about_body = name.starts_with("content-");
    if (about_body && !with_body) continue;
    if (left_origin && !about_body && name != "accept" && name != "user-agent") continue;
    headers.push_back(header);
  }
  return headers;
}

// ---- one exchange -------------------------------------------------------------------------

// What the callbacks learn during one exchange (one hop of a redirect chain).
struct Transfer {
  bool read_body = true;
  bool error_status_fails = true;
  std::size_t body_limit = 0;

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string location;  // the answer's first Location
  // The head of a redirect has arrived; the exchange stopped there.
  bool redirect = false;
  // The final answer's head has arrived: a failure from here on belongs to the body.
  bool head_complete = false;
  bool stopped_after_head = false;
  bool error_status = false;
  bool over_limit = false;
  std::string body;
};

long parse_status(std::string_view status_line) {
  // "HTTP/1.1 200 OK", "HTTP/2 204"
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < status_line.size() && i < space + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// The end of an answer's head: stop at a redirect or an error status, go on otherwise.
std::size_t on_head_end(Transfer& t, std::size_t length) {
  if (t.status >= 100 && t.status < 200) return length;  // an interim answer: the real one follows
  if (is_followed_redirect(t.status) && !t.location.empty()) {
    // A redirect is looked at before anything goes to its address; its body is not wanted.
    t.redirect = true;
    return 0;
  }
  t.head_complete = true;
  // Checked here rather than by libcurl, which would also fail 600 and above.
  if (t.error_status_fails && t.status >= 400 && t.status <= 599) {
    t.error_status = true;
    return 0;
  }
  if (!t.read_body) {
    t.stopped_after_head = true;
    return 0;  // ends the exchange here
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.head_complete) return length;  // trailers after the body are not the answer's head
  const std::string_view raw(data, length);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim answer): only the last one counts.
    t.status = parse_status(line);
    t.headers.clear();
    t.location.clear();
    return length;
  }
  if (line.empty()) return on_head_end(t, length);
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    // obsolete line folding: the line continues the previous value
    auto& value = t.headers.back().second;
    const auto more = trim(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name = lower(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (name == "location" && t.location.empty()) t.location = value;
  t.headers.emplace_back(std::move(name), std::move(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!t.head_complete) return length;  // the body of an answer that is not handed back
  if (!t.read_body) {
    t.stopped_after_head = true;
    return 0;
  }
  if (t.body_limit != 0 && length > t.body_limit - t.body.size()) {
    t.over_limit = true;
    return 0;
  }
  t.body.append(data, length);
  return length;
}

std::string error_text(CURLcode code, std::string_view detail) {
  std::string text = lib().easy_strerror(code);
  std::string_view extra = trim(detail);
  if (extra.find(text) != std::string_view::npos) return std::string(extra);  // already says it
  if (!extra.empty()) {
    text += ": ";
    text += extra;
  }
  return text;
}

// A header line that could smuggle further lines into the request is refused.
Result<> check_header(const std::string& name, const std::string& value) {
  const auto bad_char = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::ranges::any_of(name, bad_char) || name.find(':') != std::string::npos ||
      std::ranges::any_of(name, [](char c) { return c == ' ' || c == '\t'; })) {
    return fail("invalid request header name \"" + name + "\"");
  }
  if (std::ranges::any_of(value, bad_char)) {
    return fail("request header " + name + " holds a line break or NUL");
  }
  return {};
}

struct CurlDeleter {
  void operator()(CURL* handle) const { lib().easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { lib().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

Result<> append(HeaderList& list, const std::string& line) {
  curl_slist* grown = lib().slist_append(list.get(), line.c_str());
  if (!grown) return fail("out of memory while building the request headers");
  if (!list) list.reset(grown);  // later appends keep the same head
  return {};
}

// The hop's headers, then "Name:" for each header libcurl would add by itself and the
// hop does not name: that is how libcurl is told to leave it out.
Result<HeaderList> header_list(const Headers& headers) {
  HeaderList list;
  const auto named = [&headers](std::string_view wanted) {
    return std::ranges::any_of(headers, [&](const auto& header) { return lower(header.first) == lower(wanted); });
  };
  for (const auto& [name, value] : headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    if (auto ok = append(list, value.empty() ? name + ";" : name + ": " + value); !ok) return fail(ok.error());
  }
  for (const std::string_view own : {"Accept", "Content-Type", "Expect"}) {
    if (named(own)) continue;
    if (auto ok = append(list, std::string(own) + ":"); !ok) return fail(ok.error());
  }
  return list;
}

// What stays the same for every hop.
void configure(CURL* h, const Request& request, char* detail) {
  lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, after a look at the address
  // A proxy's answer to CONNECT is not the site's answer head.
  lib().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    lib().easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    lib().easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!request.user_agent.empty()) lib().easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
}

void set_method(CURL* h, bool post, const std::string& body) {
  if (post) {
    lib().easy_setopt(h, CURLOPT_POST, 1L);
    lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    lib().easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

// What is left of the overall time-out; nothing when the request has none.
Result<std::optional<std::chrono::milliseconds>> time_left(const Request& request,
                                                           std::chrono::steady_clock::time_point started) {
  if (request.timeout.count() <= 0) return std::optional<std::chrono::milliseconds>();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (spent >= request.timeout) {
    return fail(error_text(CURLE_OPERATION_TIMEDOUT,
                           "Operation timed out after " + std::to_string(spent.count()) + " milliseconds"));
  }
  return std::optional<std::chrono::milliseconds>(request.timeout - spent);
}

// The outcome of the exchange that brought the final answer (or broke before it).
Result<Response> outcome(CURL* h, Transfer& t, CURLcode code, const Request& request, std::string_view detail) {
  const auto response = [&](Result<std::string> body) {
    Response r;
    r.status = t.status;
    if (!t.head_complete || r.status == 0) lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.headers = std::move(t.headers);
    r.body = std::move(body);
    return r;
  };

  if (t.error_status) {
    // the same text as libcurl's own error-status failure
    return fail(std::string(lib().easy_strerror(CURLE_HTTP_RETURNED_ERROR)) +
                ": The requested URL returned error: " + std::to_string(t.status));
  }
  if (code == CURLE_OK) return response(std::move(t.body));
  if (t.stopped_after_head) return response(std::string());
  if (!t.head_complete) return fail(error_text(code, detail));
  if (t.over_limit) {
    return response(fail("answer body exceeds " + std::to_string(request.body_limit) + " bytes"));
  }
  return response(fail(error_text(code, detail)));
}

}  // namespace

Result<std::string> Response::text() const {
  if (!body) return fail(body.error());
  const std::size_t valid = valid_utf8_prefix(*body);
  if (valid != body->size()) {
    return fail("invalid UTF-8 in the answer body at byte " + std::to_string(valid));
  }
  return *body;
}

Result<> require_https(std::string_view url) {
  if (auto opened = curl_lib(); !opened) return fail(opened.error());
  auto parsed = parse_url(url);
  if (!parsed) return fail("invalid address \"" + std::string(url) + "\": " + parsed.error());
  if (lower(url_part(parsed->get(), CURLUPART_SCHEME)) != "https") {
    return fail("unencrypted address refused: " + std::string(url));
  }
  return {};
}

Result<Response> send(const Request& request) {
  bool post = request.method == "POST";
  if (!post && request.method != "GET") return fail("unsupported HTTP method \"" + request.method + "\"");
  if (request.reach == Reach::Https) {
    if (auto ok = require_https(request.url); !ok) return fail(ok.error());
  }

  for (const auto& [name, value] : request.headers) {
    if (auto ok = check_header(name, value); !ok) return fail(ok.error());
  }

  if (auto opened = curl_lib(); !opened) return fail(opened.error());
  std::unique_ptr<CURL, CurlDeleter> curl(lib().easy_init());
  if (!curl) return fail("could not create an HTTP client");
  CURL* h = curl.get();
  std::array<char, CURL_ERROR_SIZE> detail{};
  configure(h, request, detail.data());

  const auto started = std::chrono::steady_clock::now();
  const Origin own = origin_of(request.url).value_or(Origin{});
  // Once left, the origin stays left: a foreign host that sends the chain back to the
  // site does not get the user's headers sent on its behalf.
  bool left_origin = false;
  std::string url = request.url;
  for (int followed = 0;; ++followed) {
    auto left = time_left(request, started);
    if (!left) return fail(left.error());
    if (*left) lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((*left)->count()));
    auto headers = header_list(hop_headers(request, post, left_origin));
    if (!headers) return fail(headers.error());
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    lib().easy_setopt(h, CURLOPT_URL, url.c_str());
    set_method(h, post, request.body);
    Transfer t;
    t.read_body = request.read_body;
    t.error_status_fails = request.error_status_fails;
    t.body_limit = request.body_limit;
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &t);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &t);
    detail[0] = '\0';

    const CURLcode code = lib().easy_perform(h);
    if (!t.redirect) return outcome(h, t, code, request, detail.data());
    if (followed == kMaxRedirects) {
      return fail(error_text(CURLE_TOO_MANY_REDIRECTS,
                             "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
    }
    auto next = redirect_target(request, own, url, t.location);
    if (!next) return fail(next.error());
    // As libcurl and browsers do: 301, 302 and 303 turn a POST into a GET; 307 and 308 keep it.
    if (t.status == 301 || t.status == 302 || t.status == 303) post = false;
    if (origin_of(*next) != own) left_origin = true;
    url = std::move(*next);
  }
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  return text;
}

}  // namespace fw::http
