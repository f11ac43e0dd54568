#include "fw/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using qv::test::HttpAnswer;
using qv::test::HttpServer;
using qv::test::Transport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::optional<std::string> response_header(const fw::http::Response& r, const std::string& name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

fw::http::Request get(std::string url) {
  fw::http::Request request;
  request.url = std::move(url);
  request.timeout = 5s;  // a backstop: no test may hang on a fault
  return request;
}

class HttpTest : public ::testing::Test {
 protected:
  HttpServer server;
};

TEST_F(HttpTest, StatusesFailOrComeBackAsAnswers) {
  struct Case {
    int status;
    bool error_status_fails;
    bool fails;
  };
  const Case cases[] = {
      {200, true, false}, {204, true, false}, {304, true, false}, {404, true, true},
      {500, true, true},  {503, true, true},  {200, false, false}, {204, false, false},
      {304, false, false}, {404, false, false}, {500, false, false}, {503, false, false},
      {401, true, true},  {599, true, true},  {399, true, false}, {600, true, false},
      {299, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " fails=" << c.error_status_fails);
    const std::string path = "/status/" + std::to_string(c.status);
    HttpAnswer answer;
    answer.status = c.status;
    answer.body = "body of " + std::to_string(c.status);
    answer.headers = {{"X-Answer", "yes"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    server.route("GET", path, answer);

    auto request = get(server.url(path));
    request.error_status_fails = c.error_status_fails;
    const auto result = fw::http::send(request);
    if (c.fails) {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error(), HasSubstr("returned error: " + std::to_string(c.status)));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, c.status);
    const bool bodyless = c.status == 204 || c.status == 304;
    ASSERT_TRUE(result->body.has_value()) << result->body.error();
    EXPECT_EQ(*result->body, bodyless ? "" : answer.body);
    EXPECT_EQ(response_header(*result, "x-answer"), "yes");
    std::vector<std::string> cookies;
    for (const auto& [name, value] : result->headers) {
      if (name == "set-cookie") cookies.push_back(value);
    }
    EXPECT_THAT(cookies, ::testing::ElementsAre("a=1", "b=2"));
  }
}

TEST_F(HttpTest, FollowsTenRedirectsButNotEleven) {
  HttpAnswer final_answer;
  final_answer.body = "arrived";
  final_answer.headers = {{"X-Final", "1"}};
  server.route("GET", "/final", final_answer);
  server.redirect_chain("/ten", 10, "/final");
  server.redirect_chain("/eleven", 11, "/final", 301);

  const auto ten = fw::http::send(get(server.url("/ten")));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  // Only the final answer's head is handed back.
  EXPECT_EQ(response_header(*ten, "x-final"), "1");
  EXPECT_EQ(response_header(*ten, "location"), std::nullopt);
  EXPECT_EQ(server.request_count(), 11u);

  const auto eleven = fw::http::send(get(server.url("/eleven")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_THAT(eleven.error(), HasSubstr("redirects"));
  EXPECT_EQ(server.requests().back().target, "/eleven/hop/10");
}

TEST_F(HttpTest, TimeOutBeforeTheHeadFailsTheRequest) {
  HttpAnswer slow;
  slow.head_delay = 3s;
  slow.body = "late";
  server.route("GET", "/slow", slow);

  auto request = get(server.url("/slow"));
  request.timeout = 300ms;
  const auto result = fw::http::send(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
}

TEST_F(HttpTest, TimeOutWhileReadingTheBodyIsABodyFailure) {
  HttpAnswer stalled;
  stalled.body = "first half|second half";
  stalled.stall_after = 10;
  stalled.stall = 3s;
  server.route("GET", "/stall", stalled);

  auto request = get(server.url("/stall"));
  request.timeout = 300ms;
  const auto result = fw::http::send(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, 200);
  ASSERT_FALSE(result->body.has_value());
  EXPECT_THAT(result->body.error(), HasSubstr("timed out"));
  EXPECT_EQ(result->text().error(), result->body.error());
}

TEST_F(HttpTest, ZeroTimeOutWaitsForASlowAnswer) {
  HttpAnswer slow;
  slow.head_delay = 400ms;
  slow.body = "patience";
  server.route("GET", "/slow", slow);

  auto request = get(server.url("/slow"));
  request.timeout = 0ms;
  const auto result = fw::http::send(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->body, "patience");
}

TEST_F(HttpTest, BodyLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool chunked;
    bool gzip;
    bool within;
  };
  // A stored gzip member of 100 bytes takes 123: the limit counts the bytes as received.
  const Case cases[] = {
      {10, 10, false, false, true},   {11, 10, false, false, false},
      {10, 10, true, false, true},    {11, 10, true, false, false},
      {100, 123, false, true, true},  {100, 122, false, true, false},
      {5000, 0, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " limit " << c.limit << " chunked "
                                    << c.chunked << " gzip " << c.gzip);
    const std::string path = "/limit/" + std::to_string(n++);
    HttpAnswer answer;
    answer.body = std::string(c.size, 'x');
    answer.chunked = c.chunked;
    answer.gzip = c.gzip;
    // Delivered in two pieces, so the limit is crossed by a later piece, not the first.
    if (!c.gzip) answer.stall_after = c.size / 2;
    answer.stall = 20ms;
    server.route("GET", path, answer);

    auto request = get(server.url(path));
    request.body_limit = c.limit;
    const auto result = fw::http::send(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 200);
    if (c.within) {
      ASSERT_TRUE(result->body.has_value()) << result->body.error();
      EXPECT_EQ(*result->body, c.gzip ? qv::test::gzip_stored(answer.body) : answer.body);
    } else {
      ASSERT_FALSE(result->body.has_value());
      EXPECT_EQ(result->body.error(), "answer body exceeds " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST_F(HttpTest, BrokenTransferIsABodyFailure) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    const std::string path = chunked ? "/cut/chunked" : "/cut/plain";
    HttpAnswer cut;
    cut.body = std::string(100, 'y');
    cut.cut_after = 40;
    cut.chunked = chunked;
    server.route("GET", path, cut);

    const auto result = fw::http::send(get(server.url(path)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 200);
    ASSERT_FALSE(result->body.has_value());
    EXPECT_FALSE(result->body.error().empty());
  }
}

TEST_F(HttpTest, WithoutBodyTheExchangeEndsAtTheHead) {
  HttpAnswer endless;
  endless.body = std::string(1000, 'z');
  endless.stall_after = 0;
  endless.stall = 30s;  // the body would never come
  endless.headers = {{"X-Head", "here"}};
  server.route("GET", "/head-only", endless);
  HttpAnswer missing = endless;
  missing.status = 404;
  server.route("GET", "/missing", missing);

  auto request = get(server.url("/head-only"));
  request.read_body = false;
  request.timeout = 3s;
  const auto result = fw::http::send(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body.has_value()) << result->body.error();
  EXPECT_EQ(*result->body, "");
  EXPECT_EQ(response_header(*result, "x-head"), "here");

  // An error status still fails before the body question arises.
  request.url = server.url("/missing");
  const auto failed = fw::http::send(request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("404"));
}

TEST_F(HttpTest, SendsExactlyTheNamedHeaders) {
  server.route("GET", "/echo", HttpAnswer{});
  server.route("POST", "/echo", HttpAnswer{});
  auto named = get(server.url("/echo"));
  named.headers = {{"Cookie", "a=1; b=\"x y\""},
                   {"Origin", "https://site.example"},
                   {"X-CSRF-Token", ""},  // sent even when empty
                   {"Accept", "application/json"}};
  auto agent = get(server.url("/echo"));
  agent.user_agent = "qv-updater/1.0";
  const auto bare = get(server.url("/echo"));
  auto bare_post = bare;
  bare_post.method = "POST";
  bare_post.body = "x=1";
  auto typed_post = bare_post;
  typed_post.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  for (const auto& request : std::vector<fw::http::Request>{named, agent, bare, bare_post, typed_post}) {
    ASSERT_TRUE(fw::http::send(request).has_value());
  }

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 5u);
  // Nothing of libcurl's own: no Accept, Accept-Encoding, Content-Type or Expect.
  EXPECT_THAT(log[0].header_names(), ElementsAre("host", "cookie", "origin", "x-csrf-token", "accept"));
  EXPECT_EQ(log[0].header("Cookie"), "a=1; b=\"x y\"");
  EXPECT_EQ(log[0].header("X-CSRF-Token"), "");
  EXPECT_EQ(log[0].header("Accept"), "application/json");
  EXPECT_THAT(log[1].header_names(), ElementsAre("host", "user-agent"));
  EXPECT_EQ(log[1].header("User-Agent"), "qv-updater/1.0");
  EXPECT_THAT(log[2].header_names(), ElementsAre("host"));
  EXPECT_THAT(log[3].header_names(), ElementsAre("host", "content-length"));
  EXPECT_THAT(log[4].header_names(), ElementsAre("host", "content-type", "content-length"));
  EXPECT_EQ(log[4].header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(HttpTest, RefusesHeadersThatWouldSplitTheRequest) {
  server.route("GET", "/echo", HttpAnswer{});
  const std::vector<std::pair<std::string, std::string>> bad[] = {
      {{"Cookie", "a=1\r\nX-Evil: 1"}},
      {{"X-Token", std::string("a\0b", 3)}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
      {{"A:B", "v"}},
  };
  for (const auto& headers : bad) {
    SCOPED_TRACE(headers[0].first);
    auto request = get(server.url("/echo"));
    request.headers = headers;
    const auto result = fw::http::send(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, PostSendsTheBodyAndHandsBackRefusals) {
  server.route("POST", "/import", [](const qv::test::LoggedRequest& r) {
    HttpAnswer answer;
    answer.status = r.body.empty() ? 400 : 200;
    answer.body = r.body.empty() ? R"({"message":"빈 요청"})" : R"({"imported":1})";
    return answer;
  });
  const std::string body = std::string("{\"saved\":[\"셈\"]}") + std::string(1, '\0') + "tail";

  fw::http::Request request = get(server.url("/import"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json"}};
  request.body = body;
  request.error_status_fails = false;
  const auto stored = fw::http::send(request);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, R"({"imported":1})");

  request.body.clear();
  const auto refused = fw::http::send(request);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->text(), R"({"message":"빈 요청"})");

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, body);
  EXPECT_EQ(log[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(log[1].body, "");
}

TEST_F(HttpTest, LargePostGoesWithoutExpectAndPassesAnInterimAnswer) {
  // Above about 1 MiB libcurl would ask for "100 Continue" first; an interim head that
  // comes anyway is not the answer.
  server.route("POST", "/big", [](const qv::test::LoggedRequest& r) {
    HttpAnswer answer;
    answer.interim = 103;
    answer.status = 201;
    answer.body = std::to_string(r.body.size());
    return answer;
  });
  auto request = get(server.url("/big"));
  request.method = "POST";
  request.body = std::string(1'200'000, 'b');
  const auto result = fw::http::send(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "1200000");
  EXPECT_THAT(server.requests().at(0).header_names(), ElementsAre("host", "content-length"));
}

TEST_F(HttpTest, CompressedAnswersAreHandedBackAsSent) {
  // No coding is asked for, so none is undone: a server that compresses anyway is seen as is.
  const std::string text = "기준값 스냅샷 " + std::string(70'000, 'k');  // more than one stored block
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    const std::string path = chunked ? "/gzip/chunked" : "/gzip/plain";
    HttpAnswer answer;
    answer.body = text;
    answer.gzip = true;
    answer.chunked = chunked;
    server.route("GET", path, answer);

    const auto result = fw::http::send(get(server.url(path)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(response_header(*result, "content-encoding"), "gzip");
    EXPECT_EQ(result->body, qv::test::gzip_stored(text));
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
}

TEST_F(HttpTest, TransportFailuresAndBadRequests) {
  std::string closed_port_url;
  {
    HttpServer gone;
    closed_port_url = gone.url("/healthz");
  }
  struct Case {
    std::string name;
    fw::http::Request request;
  };
  std::vector<Case> cases;
  cases.push_back({"nobody listening", get(closed_port_url)});
  cases.push_back({"not a URL", get("no scheme here")});
  cases.push_back({"other protocol", get("file:///etc/hostname")});
  auto put = get(server.url("/x"));
  put.method = "PUT";
  cases.push_back({"unsupported method", put});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = fw::http::send(c.request);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
  }
}

TEST(HttpResponse, TextChecksUtf8) {
  struct Case {
    fw::Result<std::string> body;
    bool ok;
    std::string expected;  // the text, or a part of the error
  };
  const Case cases[] = {
      {std::string("기준값 {\"ok\":true}"), true, "기준값 {\"ok\":true}"},
      {std::string(), true, ""},
      {std::string("ab\xff"), false, "invalid UTF-8"},
      {std::string("\xed\xa0\x80"), false, "invalid UTF-8"},  // an encoded surrogate
      {std::string("\xea\xb8"), false, "invalid UTF-8"},      // cut inside a character
      {fw::fail("transfer closed"), false, "transfer closed"},
  };
  for (const auto& c : cases) {
    fw::http::Response response;
    response.status = 200;
    response.body = c.body;
    const auto text = response.text();
    SCOPED_TRACE(c.expected);
    if (c.ok) {
      ASSERT_TRUE(text.has_value()) << text.error();
      EXPECT_EQ(*text, c.expected);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_THAT(text.error(), HasSubstr(c.expected));
    }
  }
}

TEST(HttpStatus, ReasonPhrases) {
  struct Case {
    long status;
    std::string phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {204, "No Content"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      // no standard phrase: unassigned, marked unused, or outside the registry
      {0, "<unknown status code>"},
      {-1, "<unknown status code>"},
      {104, "<unknown status code>"},
      {299, "<unknown status code>"},
      {306, "<unknown status code>"},
      {418, "<unknown status code>"},
      {509, "<unknown status code>"},
      {512, "<unknown status code>"},
      {600, "<unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::http::reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_EQ(fw::http::status_text(c.status), std::to_string(c.status) + " " + c.phrase);
  }
  EXPECT_EQ(fw::http::status_text(404), "404 Not Found");
  EXPECT_EQ(fw::http::status_text(299), "299 <unknown status code>");
}

TEST_F(HttpTest, ClientsOnSeveralThreadsShareNothing) {
  for (int i = 0; i < 8; ++i) {
    HttpAnswer answer;
    answer.body = "answer " + std::to_string(i);
    answer.head_delay = 50ms;
    server.route("GET", "/t/" + std::to_string(i), answer);
  }
  std::vector<fw::Result<fw::http::Response>> results(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { results[i] = fw::http::send(get(server.url("/t/" + std::to_string(i)))); });
    }
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    EXPECT_EQ(results[i]->body, "answer " + std::to_string(i));
  }
}

// ---- https and where redirects may go ---------------------------------------------------

class HttpsTest : public ::testing::Test {
 protected:
  fw::http::Request https(std::string url) const {
    auto request = get(std::move(url));
    request.ca_file = HttpServer::ca_file();
    return request;
  }
  // The request that the site's /start answers with `status` and `location`.
  fw::http::Request redirected(int status, const std::string& location, const std::string& method = "GET") {
    HttpAnswer moved;
    moved.status = status;
    moved.headers = {{"Location", location}};
    site.route("*", "/start", moved);
    auto request = https(site.url("/start"));
    request.method = method;
    return request;
  }
  std::string port(const HttpServer& server) const { return std::to_string(server.port()); }

  HttpServer site{Transport::Tls};
  HttpServer other{Transport::Tls};
  HttpServer plain;
};

TEST_F(HttpsTest, TrustsOnlyTheGivenAuthority) {
  site.route("GET", "/x", HttpAnswer{});
  auto request = https(site.url("/x"));
  ASSERT_TRUE(fw::http::send(request).has_value());
  request.ca_file.clear();  // the system's authorities do not know the test's
  const auto refused = fw::http::send(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("certificate"));
  EXPECT_EQ(site.request_count(), 1u);
}

TEST_F(HttpsTest, ARedirectOffTheOriginFailsAndNothingGoesThere) {
  for (auto* server : {&site, &other, &plain}) server->route("*", "/x", HttpAnswer{});
  struct Target {
    std::string location;
    std::string error;
  };
  const Target targets[] = {
      {other.url("/x"), "redirect to another site refused: https://127.0.0.1:" + port(other)},
      {"https://localhost:" + port(site) + "/x", "redirect to another site refused: https://localhost:" + port(site)},
      {plain.url("/x"), "redirect to an unencrypted address refused: http://127.0.0.1:" + port(plain)},
      {"http://127.0.0.1:" + port(site) + "/x",
       "redirect to an unencrypted address refused: http://127.0.0.1:" + port(site)},
      {"ftp://127.0.0.1/x", "redirect to an unencrypted address refused: ftp://127.0.0.1"},
      {"https://[bad/x", "redirect to an unreadable address refused: "},
  };
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const std::string method : {"GET", "POST"}) {
      for (const auto& target : targets) {
        SCOPED_TRACE(testing::Message() << status << " " << method << " to " << target.location);
        auto request = redirected(status, target.location, method);
        request.headers = {{"Cookie", "sid=secret"}, {"X-CSRF-Token", "token"}};
        request.body = method == "POST" ? "{\"saved\":[]}" : "";
        const auto before = site.request_count();
        const auto result = fw::http::send(request);
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error(), testing::StartsWith(target.error));
        EXPECT_EQ(site.request_count(), before + 1);  // /start only
      }
    }
  }
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(plain.request_count(), 0u);
  for (const auto& request : site.requests()) EXPECT_EQ(request.target, "/start");
}

// One request as a server saw it: method, target, every header as sent, in order, and the body.
std::string seen(const qv::test::LoggedRequest& r) {
  std::string text = r.method + " " + r.target + "\n";
  for (const auto& [name, value] : r.headers) text += name + ": " + value + "\n";
  return text + "\n" + r.body;
}

// The same in the form a test writes it.
std::string hop(const std::string& line, const std::vector<std::string>& headers, const std::string& body = "") {
  std::string text = line + "\n";
  for (const auto& header : headers) text += header + "\n";
  return text + "\n" + body;
}

std::vector<std::string> seen_all(const std::vector<qv::test::LoggedRequest>& log, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < log.size(); ++i) out.push_back(seen(log[i]));
  return out;
}

TEST_F(HttpsTest, SameOriginRedirectsKeepTheHeadersAndTheBodyTakesItsOwnAlong) {
  site.route("*", "/moved", [](const qv::test::LoggedRequest& r) {
    HttpAnswer answer;
    answer.body = r.method + " " + r.body;
    return answer;
  });
  struct Case {
    int status;
    std::string location;
    bool keeps_post;
  };
  const std::string absolute = site.url("/moved");
  const Case cases[] = {
      {301, "/moved", false}, {302, absolute, false},
      {303, "moved", false},  {307, "/moved", true},
      {308, absolute, true},  {307, "HTTPS://127.0.0.1:" + port(site) + "/moved", true},
  };
  const std::string body = "{\"saved\":[\"셈\"]}";
  const std::string host = "Host: 127.0.0.1:" + port(site);
  const std::vector<std::string> caller = {"Cookie: sid=secret", "Origin: " + site.url(), "X-CSRF-Token: token",
                                           "Accept: application/json"};
  const auto with_body = [&] {
    auto headers = caller;
    headers.insert(headers.begin(), host);
    headers.push_back("Content-Type: application/json; charset=utf-8");
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    return headers;
  }();
  auto without_body = caller;
  without_body.insert(without_body.begin(), host);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " to " << c.location);
    auto request = redirected(c.status, c.location, "POST");
    request.headers = {{"Cookie", "sid=secret"},
                       {"Origin", site.url()},
                       {"X-CSRF-Token", "token"},
                       {"Accept", "application/json"},
                       {"Content-Type", "application/json; charset=utf-8"}};
    request.body = body;
    const auto before = site.request_count();
    const auto result = fw::http::send(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.keeps_post ? "POST " + body : "GET ");
    // The same origin gets the caller's headers again; the body's own go only with the body.
    EXPECT_THAT(seen_all(site.requests(), before),
                ElementsAre(hop("POST /start", with_body, body),
                            c.keeps_post ? hop("POST /moved", with_body, body) : hop("GET /moved", without_body)));
  }
}

TEST_F(HttpsTest, OnlyTheFiveRedirectStatusesAreFollowed) {
  HttpAnswer arrived;
  arrived.body = "arrived";
  site.route("GET", "/moved", arrived);
  struct Case {
    int status;
    bool followed;
  };
  const Case cases[] = {{300, false}, {301, true},  {302, true},  {303, true},  {304, false},
                        {305, false}, {306, false}, {307, true},  {308, true},  {399, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpAnswer answer;
    answer.status = c.status;
    answer.headers = {{"Location", "/moved"}};
    answer.body = "the answer of " + std::to_string(c.status);
    site.route("GET", "/start", answer);
    const auto before = site.request_count();
    const auto result = fw::http::send(https(site.url("/start")));
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<std::string> targets;
    for (const auto& request : site.requests()) targets.push_back(request.target);
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.followed) {
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, "arrived");
      EXPECT_THAT(targets, ElementsAre("/start", "/moved"));
    } else {
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(result->body, c.status == 304 ? "" : answer.body);
      EXPECT_EQ(response_header(*result, "location"), "/moved");
      EXPECT_THAT(targets, ElementsAre("/start"));
    }
  }
}

TEST_F(HttpsTest, ALocationCarryingUserInformationIsRefused) {
  site.route("*", "/ok", HttpAnswer{});
  other.route("*", "/ok", HttpAnswer{});
  const std::string here = "127.0.0.1:" + port(site);
  struct Case {
    std::string location;
    std::string origin;  // of the refusal
  };
  const Case cases[] = {
      {"https://evil.example\\@" + here + "/ok", "https://" + here},
      {"https://user:secret@" + here + "/ok", "https://" + here},
      {"https://user@" + here + "/ok", "https://" + here},
      {"https://:@" + here + "/ok", "https://" + here},
      {"https://@" + here + "/ok", "https://" + here},
      {"//user@" + here + "/ok", "https://" + here},
      {"https://user:secret@localhost:" + port(site) + "/ok", "https://localhost:" + port(site)},
      {"https://user@127.0.0.1:" + port(other) + "/ok", "https://127.0.0.1:" + port(other)},
  };
  for (const auto reach : {fw::http::Reach::Origin, fw::http::Reach::Https}) {
    for (const int status : {302, 307}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << status << " to " << c.location);
        auto request = redirected(status, c.location);
        request.reach = reach;
        const auto before = site.request_count();
        const auto result = fw::http::send(request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "redirect with credentials refused: " + c.origin);
        EXPECT_THAT(seen_all(site.requests(), before), ElementsAre(hop("GET /start", {"Host: " + here})));
      }
    }
  }
  EXPECT_EQ(other.request_count(), 0u);

  // The request's own address may name them: they go to its first hop, and no further.
  auto named = redirected(302, "/ok");
  named.url = "https://user:secret@" + here + "/start";
  const auto before = site.request_count();
  const auto result = fw::http::send(named);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_THAT(seen_all(site.requests(), before),
              ElementsAre(hop("GET /start", {"Host: " + here, "Authorization: Basic dXNlcjpzZWNyZXQ="}),
                          hop("GET /ok", {"Host: " + here})));
}

TEST_F(HttpsTest, OnlyHeadersThatTellNothingAboutTheUserCrossToAnotherSite) {
  const auto echo = [](const qv::test::LoggedRequest& r) {
    HttpAnswer answer;
    answer.body = r.method + " " + r.body;
    return answer;
  };
  site.route("*", "/ok", echo);
  other.route("*", "/ok", echo);
  HttpAnswer back;
  back.status = 302;
  back.headers = {{"Location", site.url("/ok")}};
  other.route("*", "/back", back);

  const std::string body = "{\"x\":1}";
  const std::string site_host = "Host: 127.0.0.1:" + port(site);
  const std::string agent = "User-Agent: qv-test/1";
  const std::vector<std::string> everything = {site_host,
                                               agent,
                                               "Cookie: sid=secret",
                                               "Origin: " + site.url(),
                                               "X-CSRF-Token: token",
                                               "Authorization: Bearer secret",
                                               "Accept: application/octet-stream",
                                               "X-Other: other"};
  const auto posted = [&](std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    return headers;
  };
  const std::string plain_accept = "Accept: application/octet-stream";
  const std::string localhost = "Host: localhost:" + port(site);
  const std::string other_host = "Host: 127.0.0.1:" + port(other);

  struct Case {
    std::string name;
    int status;
    std::string method;
    std::string location;
    std::string arrived;                   // the final answer's body
    std::vector<std::string> site_hops;    // every request the site saw, as `hop` writes it
    std::vector<std::string> other_hops;   // every request the other server saw
  };
  const Case cases[] = {
      {"another host name, same server", 302, "GET", "https://localhost:" + port(site) + "/ok", "GET ",
       {hop("GET /start", everything), hop("GET /ok", {localhost, agent, plain_accept})},
       {}},
      {"another port", 302, "GET", other.url("/ok"), "GET ",
       {hop("GET /start", everything)},
       {hop("GET /ok", {other_host, agent, plain_accept})}},
      {"a POST kept by 307", 307, "POST", other.url("/ok"), "POST " + body,
       {hop("POST /start", posted(everything), body)},
       {hop("POST /ok", posted({other_host, agent, plain_accept}), body)}},
      {"a POST turned into a GET by 303", 303, "POST", other.url("/ok"), "GET ",
       {hop("POST /start", posted(everything), body)},
       {hop("GET /ok", {other_host, agent, plain_accept})}},
      {"away and back to the site", 302, "GET", other.url("/back"), "GET ",
       {hop("GET /start", everything), hop("GET /ok", {site_host, agent, plain_accept})},
       {hop("GET /back", {other_host, agent, plain_accept})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = redirected(c.status, c.location, c.method);
    request.reach = fw::http::Reach::Https;
    request.user_agent = "qv-test/1";
    request.headers = {{"Cookie", "sid=secret"},         {"Origin", site.url()},
                       {"X-CSRF-Token", "token"},        {"Authorization", "Bearer secret"},
                       {"Accept", "application/octet-stream"}, {"X-Other", "other"}};
    if (c.method == "POST") {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body;
    }
    const auto site_before = site.request_count();
    const auto other_before = other.request_count();
    const auto result = fw::http::send(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body, c.arrived);
    EXPECT_EQ(seen_all(site.requests(), site_before), c.site_hops);
    EXPECT_EQ(seen_all(other.requests(), other_before), c.other_hops);
  }
}

TEST_F(HttpsTest, TheTimeOutCoversTheWholeChain) {
  for (int i = 1; i <= 4; ++i) {
    HttpAnswer hop;
    hop.status = i < 4 ? 302 : 200;
    hop.head_delay = 200ms;
    if (i < 4) hop.headers = {{"Location", "/slow/" + std::to_string(i + 1)}};
    site.route("GET", "/slow/" + std::to_string(i), hop);
  }
  auto request = https(site.url("/slow/1"));
  request.timeout = 500ms;  // each hop alone would fit
  const auto result = fw::http::send(request);
  ASSERT_FALSE(result.has_value());
  // libcurl's own text when the time runs out inside a hop (in a slow TLS handshake, say),
  // or the client's when it runs out between hops: both begin alike.
  EXPECT_THAT(result.error(), testing::StartsWith("Timeout was reached"));
  request.timeout = 5s;
  EXPECT_TRUE(fw::http::send(request).has_value());
}

TEST_F(HttpsTest, HttpsReachGoesToAnyHostButNeverUnencrypted) {
  other.route("GET", "/pkg", [](const qv::test::LoggedRequest&) {
    HttpAnswer answer;
    answer.body = "package";
    return answer;
  });
  plain.route("GET", "/pkg", HttpAnswer{});

  auto elsewhere = redirected(302, other.url("/pkg"));
  elsewhere.reach = fw::http::Reach::Https;
  const auto followed = fw::http::send(elsewhere);
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->body, "package");
  EXPECT_EQ(other.request_count(), 1u);

  auto down = redirected(307, plain.url("/pkg"));
  down.reach = fw::http::Reach::Https;
  const auto refused = fw::http::send(down);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "redirect to an unencrypted address refused: http://127.0.0.1:" + port(plain));

  auto direct = https(plain.url("/pkg"));
  direct.reach = fw::http::Reach::Https;
  const auto unencrypted = fw::http::send(direct);
  ASSERT_FALSE(unencrypted.has_value());
  EXPECT_EQ(unencrypted.error(), "unencrypted address refused: " + plain.url("/pkg"));
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpAddress, RequireHttps) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted; else the start of the refusal
  };
  const Case cases[] = {
      {"https://www.quorvel.com/desktop/latest.json", ""},
      {"HTTPS://www.quorvel.com/", ""},
      {"http://www.quorvel.com/desktop/latest.json", "unencrypted address refused: http://www.quorvel.com/desktop/"},
      {"ftp://www.quorvel.com/x", "unencrypted address refused: ftp://"},
      {"no scheme here", "invalid address \"no scheme here\": "},
      {"", "invalid address \"\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = fw::http::require_https(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_THAT(checked.error(), testing::StartsWith(c.error));
    }
  }
}

}  // namespace
