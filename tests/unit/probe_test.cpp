// The site probe and the snapshot refresh against a local HTTP server, with the exact log
// lines and the bytes of bootstrap.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/constants.hpp"
#include "fw/fake.hpp"
#include "src/json.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::HttpAnswer;
using qv::test::HttpServer;
using qv::test::answer;
using qv::test::read_if_exists;
using qv::test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 10 × 1024 × 1024 bytes. The "exactly 10 MiB" body is two quotes plus kLimit − 2 letters, kLimit
// bytes in all; one more letter goes over.
constexpr std::size_t kLimit = 10'485'760;

// ---- site_reachable -----------------------------------------------------------------------

class Probe : public ::testing::Test {
 protected:
  // One local server per test. Each origin_answering call mounts its route under a fresh /siteN
  // prefix, so cases never share a route.
  HttpServer server;
  int next = 0;

  // A fresh origin whose /healthz answers `a`.
  std::string origin_answering(HttpAnswer a) {
    const std::string prefix = "/site" + std::to_string(next++);
    server.route("GET", prefix + "/healthz", std::move(a));
    return server.url(prefix);
  }
};

// Only statuses 200 to 299 count as reachable; 199, 304, 600 and a redirect without a target do
// not.
TEST_F(Probe, OnlyA2xxAnswerIsReachable) {
  HttpAnswer moved = answer(301);  // a redirect without a Location is not followed
  HttpAnswer endless = answer(200, std::string(1'000'000, 'x'));
  // The head decides: a body that stalls past the time-out does not undo a 2xx.
  endless.stall_after = 10;
  endless.stall = 10s;
  struct Case {
    const char* name;
    HttpAnswer answer;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"200", answer(200, "ok"), true},   {"204", answer(204), true},      {"299", answer(299), true},
      {"stalled body", endless, true}, {"304", answer(304), false},     {"301 without Location", moved, false},
      {"404", answer(404), false},        {"500", answer(500), false},     {"503", answer(503), false},
      {"600", answer(600), false},        {"199 alone", answer(199), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::site_reachable_at(origin_answering(c.answer)), c.reachable);
  }
  // Every probe was one bare GET of /healthz under its origin.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_THAT(request.target, testing::EndsWith("/healthz"));
    // The probe sends no header but host.
    EXPECT_THAT(request.header_names(), testing::ElementsAre("host"));
    EXPECT_TRUE(request.body.empty());
  }
}

// redirect_chain builds a chain of N hops ending at /up. Ten hops are followed and eleven are
// refused, whether the status is the default or 307.
TEST_F(Probe, FollowsTenRedirectsWithinItsOriginButNotEleven) {
  server.route("GET", "/up", answer(204));
  server.redirect_chain("/ten/healthz", 10, "/up");
  server.redirect_chain("/eleven/healthz", 11, "/up", 307);
  EXPECT_TRUE(qv::site_reachable_at(server.url("/ten")));
  EXPECT_FALSE(qv::site_reachable_at(server.url("/eleven")));
}

// Both another server and the same server named "localhost" count as another site. The other
// server is never contacted, and this server only ever sees /healthz requests.
TEST_F(Probe, ARedirectToAnotherSiteIsUnreachable) {
  HttpServer elsewhere;
  elsewhere.route("GET", "/up", answer(204));
  server.route("GET", "/up", answer(204));
  for (const int status : {302, 307}) {
    for (const std::string& target : {elsewhere.url("/up"), "http://localhost:" + std::to_string(server.port()) + "/up"}) {
      SCOPED_TRACE(testing::Message() << status << " to " << target);
      HttpAnswer moved = answer(status);
      moved.headers = {{"Location", target}};
      EXPECT_FALSE(qv::site_reachable_at(origin_answering(moved)));
    }
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  for (const auto& request : server.requests()) EXPECT_THAT(request.target, testing::EndsWith("/healthz"));
}

TEST_F(Probe, NobodyListeningOrTooSlowIsUnreachable) {
  // Nothing is expected to listen on this port, so the connection fails.
  EXPECT_FALSE(qv::site_reachable_at("http://127.0.0.1:9"));
  EXPECT_FALSE(qv::site_reachable_at("http://127.0.0.1:9/"));  // "/healthz" appended: "//healthz"
  HttpAnswer slow = answer(204);
  slow.head_delay = 4s;  // beyond the 3 s time-out
  EXPECT_FALSE(qv::site_reachable_at(origin_answering(slow)));
}

// ---- fetch_snapshot -----------------------------------------------------------------------

class Refresh : public ::testing::Test {
 protected:
  HttpServer server;
  fw::fake::TestApp t{fw::fake::test_context(std::string(qv::IDENTIFIER))};
  int next = 0;

  // The snapshot file under the fake data home, in the app's identifier folder.
  fs::path bootstrap() const { return t.data_home() / qv::IDENTIFIER / "bootstrap.json"; }

  std::string origin_answering(HttpAnswer a) {
    const std::string prefix = "/site" + std::to_string(next++);
    server.route("GET", prefix + "/api/public/bootstrap", std::move(a));
    return server.url(prefix);
  }
};

struct RefreshCase {
  const char* name;
  HttpAnswer answer;
  bool stored;
  spdlog::level::level_enum level;
  // With prefix_only, the line must also run longer than line, since the client's error text
  // follows it.
  std::string line;  // the whole log text, or its start when `prefix_only`
  bool prefix_only = false;
  std::string also = {};  // further text the line must hold
};

// Every case logs exactly one record. A usable body replaces bootstrap.json byte for byte; any
// failure leaves the previous bytes in place.
TEST_F(Refresh, StoresUsableSnapshotsByteForByteAndLogsEachOutcomeOnce) {
  using spdlog::level::info;
  using spdlog::level::warn;
  const std::string saved = "기준값 스냅샷 저장";
  const std::string save_failed = "기준값 스냅샷 저장 실패: ";
  const std::string not_received = "기준값 스냅샷을 받지 못함: ";
  const std::string html = "<!doctype html><html><body>점검 중</body></html>";

  // The connection is cut after 1000 of the roughly 50 000 body bytes.
  HttpAnswer cut = answer(200, "{\"ok\":true,\"rates\":[" + std::string(50'000, '1') + "]}");
  cut.cut_after = 1000;
  // No Accept-Encoding is sent, so the compressed bytes are kept as they are and fail the UTF-8
  // check.
  HttpAnswer zipped = answer(200, "{\"ok\":true, \"압축\": \"gzip\"}");
  zipped.gzip = true;
  HttpAnswer chunked = answer(200, "[\n1,\n2\n]");
  chunked.chunked = true;

  // Only an "ok" of false at the top level refuses. With two "ok" members, the last one, false,
  // decides.
  const std::vector<RefreshCase> cases = {
      {"ok true, spacing and member order kept", answer(200, "{ \"ok\" : true,\n\t\"b\":1, \"a\":[1.50] }\r\n"), true,
       info, saved},
      {"no ok", answer(200, "{\"rates\":{\"minWage\":10030}}"), true, info, saved},
      {"ok null", answer(200, "{\"ok\":null}"), true, info, saved},
      {"ok 0", answer(200, "{\"ok\":0}"), true, info, saved},
      {"ok as text", answer(200, "{\"ok\":\"false\"}"), true, info, saved},
      {"an array", answer(200, "[{\"ok\":false}]"), true, info, saved},
      {"ok false only counts at the top", answer(200, "{\"data\":{\"ok\":false}}"), true, info, saved},
      {"201", answer(201, "{}"), true, info, saved},
      {"gzip never asked for, not undone", zipped, false, warn, save_failed, true, "UTF-8"},
      {"chunked transfer", chunked, true, info, saved},
      {"exactly 10 MiB", answer(200, "\"" + std::string(kLimit - 2, 'a') + "\""), true, info, saved},
      {"ok false", answer(200, "{\"message\":\"점검\",\"ok\":false}"), false, warn,
       save_failed + "서버가 실패 응답을 돌려줌"},
      {"ok false, last of two", answer(200, "{\"ok\":true,\"ok\":false}"), false, warn,
       save_failed + "서버가 실패 응답을 돌려줌"},
      {"html page", answer(200, html), false, warn, save_failed + qv::read_json_text(html).error()},
      {"empty body", answer(200, ""), false, warn, save_failed + qv::read_json_text("").error()},
      {"not UTF-8", answer(200, "\"caf\xE9\""), false, warn, save_failed, true, "UTF-8"},
      {"one byte over 10 MiB", answer(200, "\"" + std::string(kLimit - 1, 'a') + "\""), false, warn, save_failed,
       true, "10485760"},
      {"broken transfer", cut, false, warn, save_failed, true},
      {"503", answer(503, "{\"ok\":true}"), false, warn, not_received, true, "503"},
      {"404", answer(404, "{\"ok\":true}"), false, warn, not_received, true, "404"},
      {"304", answer(304), false, warn, "기준값 스냅샷 응답 304 Not Modified"},
      {"600", answer(600, "{}"), false, warn, "기준값 스냅샷 응답 600 <unknown status code>"},
  };
  // Rewritten before each case, so a refused body can be told apart from an unchanged file.
  const std::string previous = "{\"ok\":true,\"previous\":1}";
  // Must create the folder, so it must not exist yet.
  ASSERT_TRUE(fs::create_directories(bootstrap().parent_path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(bootstrap(), previous);
    const std::string origin = origin_answering(c.answer);
    auto seen = qv::log::capture();
    qv::fetch_snapshot_from(t.handle(), origin);

    const auto records = seen.records();
    ASSERT_EQ(records.size(), 1u) << testing::PrintToString(seen.lines());
    EXPECT_EQ(records[0].logger, "quorvel_desktop_lib");
    EXPECT_EQ(records[0].level, c.level);
    if (c.prefix_only) {
      EXPECT_THAT(records[0].text, StartsWith(c.line));
    } else {
      EXPECT_EQ(records[0].text, c.line);
    }
    if (!c.also.empty()) {
      EXPECT_THAT(records[0].text, HasSubstr(c.also));
    }
    if (c.prefix_only) {
      EXPECT_GT(records[0].text.size(), c.line.size()) << "the client's text is missing";
    }

    const auto stored = read_if_exists(bootstrap());
    ASSERT_TRUE(stored);
    // Compared as whole strings, so spacing, member order and line endings must survive storage.
    EXPECT_TRUE(*stored == (c.stored ? c.answer.body : previous)) << "bootstrap.json: " << stored->substr(0, 200);
    // The store leaves no other file, such as a temporary one, next to bootstrap.json.
    EXPECT_EQ(qv::test::names_in(bootstrap().parent_path()), std::set<std::string>{"bootstrap.json"});
  }
}

// No file is written beforehand here, so each failed refresh must leave no bootstrap.json at all.
TEST_F(Refresh, RedirectsAndUnreachableServers) {
  const std::string body = "{\"ok\":true,\"hops\":10}";
  server.route("GET", "/snapshot", answer(200, body));
  server.redirect_chain("/ten/api/public/bootstrap", 10, "/snapshot", 301);
  server.redirect_chain("/eleven/api/public/bootstrap", 11, "/snapshot", 302);

  {
    auto seen = qv::log::capture();
    qv::fetch_snapshot_from(t.handle(), server.url("/eleven"));
    ASSERT_EQ(seen.records().size(), 1u);
    EXPECT_THAT(seen.records()[0].text, StartsWith("기준값 스냅샷을 받지 못함: "));
    EXPECT_FALSE(fs::exists(bootstrap())) << "a failed refresh leaves no file behind";
  }
  {
    auto seen = qv::log::capture();
    qv::fetch_snapshot_from(t.handle(), "http://127.0.0.1:9");
    ASSERT_EQ(seen.records().size(), 1u);
    EXPECT_THAT(seen.records()[0].text, StartsWith("기준값 스냅샷을 받지 못함: "));
    EXPECT_GT(seen.records()[0].text.size(), std::string("기준값 스냅샷을 받지 못함: ").size());
    EXPECT_FALSE(fs::exists(bootstrap()));
  }
  {
    auto seen = qv::log::capture();
    qv::fetch_snapshot_from(t.handle(), server.url("/ten"));
    // The ten-hop chain ends at /snapshot, and its body is stored as is.
    EXPECT_EQ(seen.lines(), std::vector<std::string>{"[info] [quorvel_desktop_lib] 기준값 스냅샷 저장"});
    EXPECT_EQ(read_if_exists(bootstrap()), body);
  }
}

TEST_F(Refresh, ARedirectToAnotherSiteIsAFailedRequest) {
  HttpServer elsewhere;
  elsewhere.route("GET", "/snapshot", answer(200, "{\"ok\":true,\"from\":\"elsewhere\"}"));
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    HttpAnswer moved = answer(status);
    moved.headers = {{"Location", elsewhere.url("/snapshot")}};
    auto seen = qv::log::capture();
    qv::fetch_snapshot_from(t.handle(), origin_answering(moved));
    // The log names the refused redirect target's origin, and the other server receives no
    // request.
    EXPECT_EQ(seen.lines(), std::vector<std::string>{"[warning] [quorvel_desktop_lib] 기준값 스냅샷을 받지 못함: "
                                                     "redirect to another site refused: " +
                                                     elsewhere.url()});
    EXPECT_FALSE(fs::exists(bootstrap()));
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// A plain file sits where the data folder belongs, so the folder cannot be created. The warning
// must carry the error, which includes the identifier.
TEST_F(Refresh, AStoreThatCannotBeWrittenIsLoggedWithItsError) {
  // The data folder cannot be made: a file holds its place.
  write_file(t.data_home() / qv::IDENTIFIER, "a file where the folder belongs");
  auto seen = qv::log::capture();
  qv::fetch_snapshot_from(t.handle(), origin_answering(answer(200, "{\"ok\":true}")));
  ASSERT_EQ(seen.records().size(), 1u);
  EXPECT_EQ(seen.records()[0].level, spdlog::level::warn);
  EXPECT_THAT(seen.records()[0].text, StartsWith("기준값 스냅샷 저장 실패: "));
  EXPECT_THAT(seen.records()[0].text, HasSubstr(qv::IDENTIFIER));
}

TEST_F(Refresh, AsksOnceWithAPlainGet) {
  qv::fetch_snapshot_from(t.handle(), origin_answering(answer(200, "{}")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // /site0 because this fresh fixture's counter starts at 0.
  EXPECT_EQ(requests[0].target, "/site0/api/public/bootstrap");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_THAT(requests[0].header_names(), testing::ElementsAre("host")) << "the refresh sends no header of its own";
}

}  // namespace
