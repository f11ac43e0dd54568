// The session cookie header from the web view, the account call against a local server,
// and one poll of the account thread from the window's address to the import offer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "config/constants.hpp"
#include "fw/fake.hpp"
#include "src/account.hpp"
#include "src/json.hpp"
#include "src/log.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::fake::TestApp;
using qv::Json;
using qv::test::HttpAnswer;
using qv::test::HttpServer;
using qv::test::LoggedRequest;
using qv::test::answer;
using qv::test::url;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSite = "https://www.quorvel.com/";
// The exact Cookie header one sid cookie must produce; its "s3cr3t" part is searched for in the
// log lines.
constexpr const char* kSecretCookie = "sid=s3cr3t-session";
// Equal to the csrf in Poll's default account answer; it must never appear in a log line.
constexpr const char* kSecretCsrf = "csrf-t0ken-xyz";

// Runs `body` off the test thread, which the fake counts as the event loop: the cookie
// lookup and the dialogs wait for an answer and must not run there.
template <class F>
auto off_loop(F body) {
  // launch::async starts a new thread; get() blocks the test thread until the body ends, gives
  // back its value and rethrows any exception it threw.
  return std::async(std::launch::async, std::move(body)).get();
}

// Each test gets a fresh TestApp with the identifier "com.quorvel.desktop", and data_dir joins
// that identifier under the fake's data home, so put and get reach the files the account code
// reads and writes.
class AppFixture : public ::testing::Test {
 protected:
  void make_main(const std::string& address = kSite) {
    fw::WindowSettings settings;
    settings.label = "main";
    settings.start = url(address);
    // A failed ASSERT returns only from this helper; the calling test keeps running.
    ASSERT_TRUE(app().create_window(std::move(settings)));
  }
  fw::AppHandle app() const { return t->handle(); }
  fw::fake::Backend& fake() const { return t->backend(); }
  fs::path data_dir() const { return t->data_home() / "com.quorvel.desktop"; }
  void put(const std::string& name, std::string_view bytes) const { qv::test::put_file(data_dir() / name, bytes); }
  std::optional<std::string> get(const std::string& name) const { return qv::test::read_if_exists(data_dir() / name); }

  std::unique_ptr<TestApp> t = std::make_unique<TestApp>(fw::fake::test_context("com.quorvel.desktop"));
};

// ---- cookies ------------------------------------------------------------------------------

TEST(CookiePair, NameEqualsValueUnchanged) {
  // Only name and value are joined with '=', as they are, with no quoting or escaping; domain and
  // path never show up, and an empty value gives "empty=".
  EXPECT_EQ(qv::cookie_pair({"a", "1", ".quorvel.com", "/"}), "a=1");
  EXPECT_EQ(qv::cookie_pair({"q", "\"x y\" ; z", "", ""}), "q=\"x y\" ; z");
  EXPECT_EQ(qv::cookie_pair({"empty", "", "", ""}), "empty=");
}

struct HeaderCase {
  std::string name;
  std::vector<fw::Cookie> cookies;
  // std::nullopt means no header at all, which differs from an empty string.
  std::optional<std::string> expected;
};

class CookieHeader : public AppFixture, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(CookieHeader, JoinsTheSiteCookiesInWebViewOrder) {
  make_main();
  fake().set_cookies("main", GetParam().cookies);
  auto seen = qv::log::capture();
  // Runs off the test thread because the cookie lookup waits for an answer.
  const auto header = off_loop([&] { return qv::session_cookie_header(app()); });
  EXPECT_EQ(header, GetParam().expected);
  EXPECT_THAT(seen.records(), IsEmpty());
  EXPECT_THAT(fake().violations(), IsEmpty());
  // Asked for the site origin.
  const auto lookups = fake().calls("cookies_for_url");
  ASSERT_EQ(lookups.size(), 1u);
  // The lookup is for the origin alone, with no path or trailing slash.
  EXPECT_EQ(url(lookups[0].detail).origin(), "https://www.quorvel.com");
}

// The case name becomes the test name, so each name must be letters, digits and underscores only.
// Cookies whose domain is not the site are dropped; when nothing is left, the result is
// std::nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookieHeader,
    ::testing::Values(
        HeaderCase{"TwoInOrder", {{"a", "1", ".quorvel.com", "/"}, {"b", "2", "www.quorvel.com", "/"}}, "a=1; b=2"},
        HeaderCase{"OrderKeptNotSorted", {{"z", "9", "", ""}, {"a", "1", "", ""}}, "z=9; a=1"},
        HeaderCase{"BlanksAndQuotesUnchanged", {{"s", "\"a b\"", "", ""}}, "s=\"a b\""},
        HeaderCase{"OtherSitesLeftOut",
                   {{"x", "1", "other.example", "/"}, {"sid", "v", ".quorvel.com", "/"}},
                   "sid=v"},
        HeaderCase{"NoCookie", {}, std::nullopt},
        HeaderCase{"OnlyOtherSites", {{"x", "1", "other.example", "/"}}, std::nullopt}),
    [](const auto& test_case) { return test_case.param.name; });

// First call: no window, so nothing. fail_next fails only the next lookup, and that failure is not
// logged. The third call returns "a=1" again, so a failure does not stay.
TEST_F(AppFixture, CookieHeaderIsNothingWithoutWindowOrWhenTheLookupFails) {
  EXPECT_EQ(off_loop([&] { return qv::session_cookie_header(app()); }), std::nullopt);
  make_main();
  fake().set_cookies("main", {{"a", "1", "", ""}});
  fake().fail_next("cookies_for_url", "web view went away");
  auto seen = qv::log::capture();
  EXPECT_EQ(off_loop([&] { return qv::session_cookie_header(app()); }), std::nullopt);
  EXPECT_THAT(seen.records(), IsEmpty());
  EXPECT_EQ(off_loop([&] { return qv::session_cookie_header(app()); }), "a=1");
}

// ---- the account call ---------------------------------------------------------------------

struct MeCase {
  std::string name;
  HttpAnswer answer;
  // Signed in: the user and csrf; signed out: nothing; error: its text.
  std::optional<Json> user;
  std::string csrf;
  std::optional<std::string> error;
};

class FetchMe : public ::testing::TestWithParam<MeCase> {};

TEST_P(FetchMe, Outcome) {
  const auto& c = GetParam();
  HttpServer server;
  server.route("GET", "/api/me", c.answer);
  // Takes the origin and a ready Cookie header; the request goes to /api/me under that origin.
  const auto outcome = qv::fetch_me_at(server.url(), "a=1; b=2");

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/me");
  EXPECT_EQ(request.header("Cookie"), "a=1; b=2");
  EXPECT_EQ(request.header("Accept"), "application/json");
  // The names are lower case and must match exactly in this order, so any extra request header
  // makes this fail.
  EXPECT_THAT(request.header_names(), ElementsAre("host", "cookie", "accept"));
  EXPECT_EQ(request.body, "");

  if (c.error) {
    ASSERT_FALSE(outcome) << "expected the error " << *c.error;
    EXPECT_EQ(outcome.error(), *c.error);
    return;
  }
  ASSERT_TRUE(outcome) << outcome.error();
  // The outcome has two layers: a failed outer layer is an error, and an empty inner optional
  // means signed out.
  if (!c.user) {
    EXPECT_FALSE(outcome->has_value()) << "expected signed out";
    return;
  }
  ASSERT_TRUE(outcome->has_value()) << "expected signed in";
  EXPECT_EQ((*outcome)->user, *c.user);
  EXPECT_EQ((*outcome)->csrf, c.csrf);
}

// The expected parse errors are whatever the JSON reader says about the same body, so no reader
// message is written out here.
std::string reader_error(std::string_view text) { return qv::read_json_text(text).error(); }

// A csrf that is not a string gives an empty csrf but still counts as signed in, and 201 is a
// success. A user that is null, missing or text, or a body that is an array, means signed out. 204
// gives the reader's error for "". Any other status, 304 included, gives "/api/me <code>
// <reason>".
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchMe,
    ::testing::Values(
        MeCase{"UserAndCsrf",
               answer(200, R"({"csrf":"tok","user":{"id":"u1","nick":"하나","noti":[]},"x":1})"),
               Json::parse(R"({"id":"u1","nick":"하나","noti":[]})"), "tok", std::nullopt},
        MeCase{"CsrfNumber", answer(200, R"({"csrf":5,"user":{"id":"u1"}})"), Json::parse(R"({"id":"u1"})"), "",
               std::nullopt},
        MeCase{"CsrfNull", answer(200, R"({"csrf":null,"user":{}})"), Json::object(), "", std::nullopt},
        MeCase{"CsrfMissing", answer(201, R"({"user":{"id":7}})"), Json::parse(R"({"id":7})"), "", std::nullopt},
        MeCase{"UserNull", answer(200, R"({"csrf":"tok","user":null})"), std::nullopt, "", std::nullopt},
        MeCase{"UserMissing", answer(200, R"({"csrf":"tok"})"), std::nullopt, "", std::nullopt},
        MeCase{"UserText", answer(200, R"({"user":"u1"})"), std::nullopt, "", std::nullopt},
        MeCase{"ArrayBody", answer(200, R"([{"user":{"id":"u1"}}])"), std::nullopt, "", std::nullopt},
        MeCase{"NoContent", answer(204), std::nullopt, "", reader_error("")},
        MeCase{"NotJson", answer(200, "<html>hi</html>"), std::nullopt, "", reader_error("<html>hi</html>")},
        MeCase{"Unauthorized", answer(401, R"({"user":{"id":"u1"}})"), std::nullopt, "", "/api/me 401 Unauthorized"},
        MeCase{"NotFound", answer(404), std::nullopt, "", "/api/me 404 Not Found"},
        MeCase{"UnknownStatus", answer(599, "{}"), std::nullopt, "", "/api/me 599 <unknown status code>"},
        MeCase{"Redirect304IsNoSuccess", answer(304), std::nullopt, "", "/api/me 304 Not Modified"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(FetchMeLimits, BodyOverTenMebibytesIsTheLimitError) {
  HttpServer server;
  // The padding alone is 10 × 1024 × 1024 = 10485760 bytes, and the JSON around it pushes the body
  // past that limit; the error must name the number.
  std::string big = R"({"user":{"id":"u1"},"pad":")" + std::string(10'485'760, 'x') + "\"}";
  server.route("GET", "/api/me", answer(200, std::move(big)));
  const auto outcome = qv::fetch_me_at(server.url(), "a=1");
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr("10485760"));
}

TEST(FetchMeLimits, NoAnswerInTimeIsTheClientsError) {
  HttpServer server;
  HttpAnswer slow = answer(200, R"({"user":{"id":"u1"}})");
  // A 3 s delay before the head, against a 200 ms client timeout. The error comes from the client,
  // so it has no "/api/me" prefix.
  slow.head_delay = 3s;
  server.route("GET", "/api/me", slow);
  const auto outcome = qv::fetch_me_at(server.url(), "a=1", 200ms);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr("Timeout"));
  EXPECT_THAT(outcome.error(), Not(StartsWith("/api/me")));
}

TEST(FetchMeLimits, NoServerIsTheClientsError) {
  std::string origin;
  {
    HttpServer gone;
    origin = gone.url();
  }
  const auto outcome = qv::fetch_me_at(origin, "a=1");
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_THAT(outcome.error(), Not(StartsWith("/api/me")));
}

// ---- one poll -----------------------------------------------------------------------------

class Poll : public AppFixture {
 protected:
  void SetUp() override {
    // The lambda reads me_answer when each request arrives, so a test can change it after SetUp.
    // The import route always answers 200.
    server.route("GET", "/api/me", [this](const LoggedRequest&) { return me_answer; });
    server.route("POST", "/api/me/calcs/import",
                 [](const LoggedRequest&) { return answer(200, R"({"imported":1})"); });
  }
  void poll() {
    // declined is passed by reference, so what one poll records holds for the next.
    off_loop([&] { qv::account_poll(app(), declined, server.url()); });
  }
  std::size_t me_requests() const {
    std::size_t count = 0;
    // Counts only account checks and leaves out import posts.
    for (auto& request : server.requests()) count += request.target == "/api/me";
    return count;
  }
  void expect_no_secret_logged(const qv::log::Capture& seen) const {
    for (auto& line : seen.lines()) {
      // "s3cr3t" covers both the session cookie value and the 401 body used in one test.
      EXPECT_THAT(line, Not(HasSubstr("s3cr3t"))) << line;
      EXPECT_THAT(line, Not(HasSubstr(kSecretCsrf))) << line;
    }
  }

  HttpServer server;
  // Signed out, but it still carries the csrf that must stay out of the logs.
  HttpAnswer me_answer = answer(200, R"({"csrf":"csrf-t0ken-xyz","user":null})");
  qv::DeclinedImports declined;
};

// No window, then the bundle's address, then the bare host: none of them sends a request or looks
// up cookies, so the address check comes before the cookie lookup.
TEST_F(Poll, NothingIsSentWhileTheWindowShowsTheBundleOrNothing) {
  poll();  // no window at all
  make_main("qvapp://localhost/index.html");
  fake().set_cookies("main", {{"sid", "s3cr3t-session", "", ""}});
  poll();
  // The bare host is not the website either.
  ASSERT_TRUE(fake().set_url("main", url("https://quorvel.com/")));
  poll();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_THAT(fake().calls("cookies_for_url"), IsEmpty());
}

TEST_F(Poll, NoCookieNoRequestNoLog) {
  make_main();
  auto seen = qv::log::capture();
  poll();
  // On the site with no cookie, nothing is sent and nothing is logged.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_THAT(seen.records(), IsEmpty());
}

TEST_F(Poll, FailedAccountCallIsOneWarningWithoutSecrets) {
  make_main();
  fake().set_cookies("main", {{"sid", "s3cr3t-session", "", ""}});
  me_answer = answer(401, R"({"message":"s3cr3t"})");
  auto seen = qv::log::capture();
  poll();
  poll();
  const auto records = seen.records();
  // Two failed polls give two warnings, one each. Only the path and status are logged, never the
  // body's "s3cr3t".
  ASSERT_EQ(records.size(), 2u);
  for (auto& record : records) {
    EXPECT_EQ(record.logger, "quorvel_desktop_lib::account");
    EXPECT_EQ(record.level, spdlog::level::warn);
    EXPECT_EQ(record.text, "계정 확인 실패: /api/me 401 Unauthorized");
  }
  EXPECT_EQ(me_requests(), 2u);
  EXPECT_EQ(server.requests()[0].header("Cookie"), kSecretCookie);
  EXPECT_THAT(fake().dialogs(), IsEmpty());
  EXPECT_THAT(fake().notifications(), IsEmpty());
}

TEST_F(Poll, ARedirectToAnotherSiteIsAFailedCallThatCarriesNothingThere) {
  HttpServer elsewhere;
  elsewhere.route("GET", "/api/me", answer(200, R"({"csrf":"x","user":{"id":"u1"}})"));
  make_main();
  fake().set_cookies("main", {{"sid", "s3cr3t-session", "", ""}});
  put("local.json", R"({"saved":[{"id":"L1"}],"version":1})");
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    me_answer = answer(status);
    // An absolute URL on another local server, which is another origin; 302 and 307 must both be
    // refused.
    me_answer.headers = {{"Location", elsewhere.url("/api/me")}};
    auto seen = qv::log::capture();
    poll();
    EXPECT_EQ(seen.lines(), std::vector<std::string>{"[warning] [quorvel_desktop_lib::account] 계정 확인 실패: "
                                                     "redirect to another site refused: " +
                                                     elsewhere.url()});
  }
  // The refused redirect is never followed, and each of the two statuses makes one account
  // request. The saved local data brings up no dialog, because the call failed.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(me_requests(), 2u);
  EXPECT_THAT(fake().dialogs(), IsEmpty());
}

TEST_F(Poll, SignedOutIsSilent) {
  make_main();
  fake().set_cookies("main", {{"sid", "s3cr3t-session", "", ""}});
  put("local.json", R"({"saved":[{"id":"L1"}],"version":1})");
  auto seen = qv::log::capture();
  poll();
  EXPECT_EQ(me_requests(), 1u);
  EXPECT_THAT(seen.records(), IsEmpty());
  EXPECT_THAT(fake().dialogs(), IsEmpty());
  EXPECT_THAT(fake().notifications(), IsEmpty());
  // A signed-out user with local data gets no dialog or notice, and noti-seen.json is never
  // created.
  EXPECT_FALSE(get("noti-seen.json").has_value());
}

TEST_F(Poll, SignedInShowsNoticesThenOffersTheImportWithTheSameSecrets) {
  make_main("https://www.quorvel.com/c/salary?x=1");
  fake().set_cookies("main", {{"sid", "s3cr3t-session", "", ""}, {"lang", "ko", "", ""}});
  me_answer = answer(200, R"({"csrf":"csrf-t0ken-xyz","user":{"id":"u1","nick":"하나",
      "noti":[{"id":"11","title":"금리 변경","body":"새 기준금리"}]}})");
  // The last notice seen by u1 is 10, so notice "11" is newer and gets shown. Afterwards the
  // stored value becomes 11.
  put("noti-seen.json", R"({"u1":10})");
  put("local.json", R"({"saved":[{"id":"L1","calcId":"bmi","name":"내 BMI","v":{}}],"seq":1,"version":1})");
  fake().queue_dialog_answer(true);
  auto seen = qv::log::capture();
  poll();

  EXPECT_THAT(fake().notifications(), ElementsAre(fw::fake::Notification{"금리 변경", "새 기준금리"}));
  // The notice comes before the question.
  std::vector<std::string> order;
  // Picks the notify and dialog calls out of every recorded fake call, in the order they happened.
  for (auto& call : fake().calls())
    if (call.op == "notify" || call.op == "show_message_blocking") order.push_back(call.op);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "notify");
  EXPECT_EQ(order[1], "show_message_blocking");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/me/calcs/import");
  // The import reuses the same Cookie header, in the web view's order, along with the csrf from
  // the account answer and an Origin equal to the server's origin.
  EXPECT_EQ(requests[1].header("Cookie"), "sid=s3cr3t-session; lang=ko");
  EXPECT_EQ(requests[1].header("X-CSRF-Token"), kSecretCsrf);
  EXPECT_EQ(requests[1].header("Origin"), server.url());
  EXPECT_EQ(get("noti-seen.json"), R"({"u1":11})");
  // After the accepted import, the saved list is emptied while seq and version stay.
  EXPECT_EQ(get("local.json"), R"({"saved":[],"seq":1,"version":1})");
  EXPECT_THAT(seen.records(), IsEmpty());
  expect_no_secret_logged(seen);
  EXPECT_THAT(fake().violations(), IsEmpty());
}

// One false answer records u1 as declined; the second poll still checks the account but asks no
// second question.
TEST_F(Poll, DeclinedStaysDeclinedAcrossPolls) {
  make_main();
  fake().set_cookies("main", {{"sid", "s3cr3t-session", "", ""}});
  me_answer = answer(200, R"({"user":{"id":"u1"}})");
  put("local.json", R"({"saved":[{"id":"L1"}]})");
  fake().queue_dialog_answer(false);
  poll();
  poll();
  EXPECT_EQ(fake().dialogs().size(), 1u);
  EXPECT_TRUE(declined.contains("u1"));
  EXPECT_EQ(me_requests(), 2u);
}

}  // namespace
