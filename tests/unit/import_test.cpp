// Moving the calculations saved on this PC into the account: the question, the batches
// on the wire, the counting and stop rules, what stays in local.json (also when the page
// wrote it meanwhile or the site counted short), the result dialog and the reload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fw/fake.hpp"
#include "src/account.hpp"
#include "src/json.hpp"
#include "src/log.hpp"
#include "src/store.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using fw::fake::Call;
using fw::fake::TestApp;
using qv::Json;
using qv::test::HttpAnswer;
using qv::test::HttpServer;
using qv::test::LoggedRequest;
using qv::test::answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kTitle = "이 PC 셈 옮기기";

// Expected result text once every batch is answered. The total is the sum of the counts the site
// reported, not the number sent: one element answered with "imported":5 expects moved_text(5).
std::string moved_text(std::uint64_t total) {
  return "셈 " + std::to_string(total) + "개를 계정으로 옮겼습니다. 셈 보관함의 '가져온 셈' 폴더에서 볼 수 있습니다.";
}
// Expected result text after a stop. The total is what was counted before the failing step. The
// reason follows ": ", so an empty reason leaves the colon and space at the end.
std::string stopped_text(std::uint64_t total, const std::string& reason) {
  return "셈 " + std::to_string(total) + "개를 옮기고 멈췄습니다: " + reason + "\n남은 셈은 다음에 다시 옮길 수 있습니다.";
}
// Expected question text. The count is the number of entries in `saved`, and the nick is the
// account's nick or the fallback that NickInTheQuestion checks.
std::string question_text(std::size_t count, const std::string& nick) {
  return "로그인하기 전에 이 PC에 저장한 셈이 " + std::to_string(count) + "개 있습니다.\n" + nick +
         " 계정의 셈 보관함으로 옮길까요?\n\n옮긴 셈은 '가져온 셈' 폴더에 들어갑니다.";
}

// A saved calculation as the offline page writes it.
Json element(int number) {
  // Only calcId, name, folder, memo and v reach the request body. The id "L<n>" lets tests read
  // which entries stayed in local.json, and the name "셈 <n>" lets them check the order across
  // batches.
  return Json{{"id", "L" + std::to_string(number)},
              {"calcId", "salary"},
              {"name", "셈 " + std::to_string(number)},
              {"folder", ""},
              {"memo", "m"},
              {"v", {{"n", number}}},
              {"created", "2024-01-02"},
              {"updated", "2024-01-02"},
              {"pinned", false},
              {"tags", Json::array()},
              {"uploaded", false}};
}

// The local store with `count` calculations, L1 first.
Json store(int count) {
  // The trash and acts entries are fixed, so a test can compare everything but `saved` before and
  // after a rewrite. seq equals the count.
  Json saved = Json::array();
  for (int i = 1; i <= count; ++i) saved.push_back(element(i));
  return Json{{"version", 1},
              {"seq", count},
              {"saved", saved},
              {"trash", Json::array({Json{{"id", "L0"}, {"deletedAt", "2024-01-01"}}})},
              {"acts", Json::array({Json{{"at", "2024-01-02"}, {"type", "save"}, {"text", "t"}, {"go", "/"}}})}};
}

// Entries without an "id" key show as "-", so id-less entries still appear in order in the lists
// that are compared.
std::vector<std::string> ids(const Json& saved) {
  std::vector<std::string> out;
  for (auto& item : saved) out.push_back(item.contains("id") ? item["id"].get<std::string>() : "-");
  return out;
}
// Inclusive on both ends: ids_from(201, 450) gives L201 through L450, which is 250 ids.
std::vector<std::string> ids_from(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("L" + std::to_string(i));
  return out;
}

// Each test gets a fresh TestApp, a local HTTP server standing in for the site, and a log capture
// that must stay empty.
class Import : public ::testing::Test {
 protected:
  // The main window is created first, because scripts(), window_calls() and the reload checks all
  // look it up by the label "main".
  void SetUp() override {
    fw::WindowSettings settings;
    settings.label = "main";
    settings.start = *fw::Url::parse("https://www.quorvel.com/");
    ASSERT_TRUE(t->handle().create_window(std::move(settings)));
    // Every POST to the import path is numbered as it arrives, including a request that a redirect
    // sends back to the same path. answers[i] then answers the i-th such request.
    server.route("POST", "/api/me/calcs/import", [this](const LoggedRequest& request) {
      // The counter and the answer list are read and bumped under the fixture's mutex, so each
      // request takes one distinct index.
      std::lock_guard lock(mutex);
      // Post-increment, so the first request takes index 0 and answers[0] is the first batch's
      // answer.
      const std::size_t index = batches++;
      // An empty optional, or an index past the end of the list, falls through to the default
      // answer below.
      if (index < answers.size() && answers[index]) return *answers[index];
      // By default the site stores every record it got.
      auto body = Json::parse(request.body);
      // The default echoes back exactly the number of records received, so the result total equals
      // the number of elements sent.
      return answer(200, Json{{"imported", body["saved"].size()}}.dump());
    });
    // Window creation is dropped from the call log, so window_calls() only sees what the offer
    // did.
    fake().clear_calls();
  }
  void TearDown() override {
    // Every test, success or stop, must leave the log capture empty and the fake free of recorded
    // violations.
    EXPECT_THAT(seen.records(), IsEmpty()) << "the import logs nothing";
    EXPECT_THAT(fake().violations(), IsEmpty());
  }

  fw::fake::Backend& fake() const { return t->backend(); }
  // local.json lives under the data home in a folder named after the same app id that the TestApp
  // is built with.
  fs::path local_path() const { return t->data_home() / "com.quorvel.desktop" / "local.json"; }
  // Writes raw bytes, which tests use for torn, non-UTF-8 or non-store contents.
  void put_local(std::string_view bytes) const { qv::test::put_file(local_path(), bytes); }
  // Written spaced out, as a page could, so a rewrite shows.
  void put_store(const Json& document) const { put_local(document.dump(1)); }
  // Returns nothing when the file is missing. NothingToOffer relies on this to compare the absent
  // case to its parameter.
  std::optional<std::string> local() const { return qv::test::read_if_exists(local_path()); }
  // A missing file parses as JSON null, not as an error.
  Json local_json() const { return Json::parse(local().value_or("null")); }

  // The defaults are user u1 with a nick, CSRF "tok", and the test server as the target. A test
  // passes an origin to aim at a server that is no longer there.
  void offer(const std::string& user = R"({"id":"u1","nick":"하나"})", const std::string& csrf = "tok",
             std::optional<std::string> origin = std::nullopt) {
    // The default target is the test server's own origin, which the Origin header check compares
    // against.
    const std::string target = origin.value_or(server.url());
    // Off the test thread, which the fake counts as the event loop.
    std::thread([&] { qv::offer_pc_import_at(t->handle(), Json::parse(user), "sid=abc; b=2", csrf, declined, target); })
        .join();
  }
  // Records per request in arrival order. Every logged request body must be JSON with a `saved`
  // array.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (auto& request : server.requests()) sizes.push_back(Json::parse(request.body)["saved"].size());
    return sizes;
  }
  std::vector<std::string> dialog_texts() const {
    std::vector<std::string> texts;
    for (auto& dialog : fake().dialogs()) texts.push_back(dialog.text);
    return texts;
  }
  // Scripts run in the main window so far, in order. A reload shows as "location.reload()".
  std::vector<std::string> scripts() const { return fake().window("main")->scripts; }
  // Keeps only the calls that raise the window and show dialogs, so a test can check that the
  // window comes forward before the question.
  std::vector<Call> window_calls() const {
    std::vector<Call> calls;
    for (auto& call : fake().calls())
      if (call.op == "unminimize" || call.op == "show" || call.op == "set_focus" || call.op == "show_message_blocking")
        calls.push_back(call);
    return calls;
  }

  // Built with the same app id that local_path() uses for its folder.
  std::unique_ptr<TestApp> t = std::make_unique<TestApp>(fw::fake::test_context("com.quorvel.desktop"));
  HttpServer server;
  std::mutex mutex;
  // Index of the next import request. Tests that call offer() several times reset it, so
  // answers[0] again meets the first batch.
  std::size_t batches = 0;
  std::vector<std::optional<HttpAnswer>> answers;  // per batch; nothing: the default
  // Users who answered "later". It is passed to every offer and kept for the whole test, which is
  // what suppresses a second question.
  qv::DeclinedImports declined;
  qv::log::Capture seen;
};

// ---- the batches --------------------------------------------------------------------------

struct SizeCase {
  // Number of elements in the store.
  int count;
  // Expected record count of each request, in order.
  std::vector<std::size_t> sizes;
};

class ImportSizes : public Import, public ::testing::WithParamInterface<SizeCase> {};

// Traced for 450 elements: 200, then 200, then the remaining 50. All records go, and `saved` ends
// empty.
TEST_P(ImportSizes, EveryElementGoesInBatchesOf200) {
  const auto& c = GetParam();
  const Json before = store(c.count);
  put_store(before);
  fake().queue_dialog_answer(true);
  offer();

  // The batch size is checked at the boundaries given by the instantiation below.
  EXPECT_THAT(batch_sizes(), ElementsAreArray(c.sizes));
  // The records in list order, across the batches.
  std::vector<std::string> names;
  // Names from every request, concatenated, must read 셈 1, 셈 2, and so on, so order is kept within
  // and across batches.
  for (auto& request : server.requests()) {
    const Json body = Json::parse(request.body);
    for (auto& record : body["saved"]) names.push_back(record["name"]);
  }
  // ASSERT, not EXPECT, so the loop below never indexes past the collected names.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(c.count));
  for (int i = 0; i < c.count; ++i) EXPECT_EQ(names[i], "셈 " + std::to_string(i + 1));

  // Exactly two dialogs, the question and then the result.
  EXPECT_THAT(dialog_texts(), ElementsAre(question_text(c.count, "하나"), moved_text(c.count)));
  // Only `saved` changed; written compactly with sorted keys.
  Json expected = before;
  expected["saved"] = Json::array();
  EXPECT_EQ(local(), qv::render_json(expected));
  // One reload, after the result dialog.
  EXPECT_THAT(scripts(), ElementsAre("location.reload()"));
}

// 200 is one full batch and 201 spills a single record into a second one.
INSTANTIATE_TEST_SUITE_P(Cases, ImportSizes,
                         ::testing::Values(SizeCase{1, {1}}, SizeCase{200, {200}}, SizeCase{201, {200, 1}},
                                           SizeCase{450, {200, 200, 50}}));

// The body is one record with sorted keys. calcId becomes calc and v becomes inputs, and the empty
// folder becomes the default folder. id, dates, pinned, tags and uploaded are not sent.
TEST_F(Import, RequestHeadersInOrderAndSortedBody) {
  put_store(store(1));
  fake().queue_dialog_answer(true);
  offer(R"({"id":"u1"})", "tok-1");
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/me/calcs/import");
  // Header names are logged lowercased and in sending order, host first and content-length last.
  EXPECT_THAT(request.header_names(),
              ElementsAre("host", "cookie", "origin", "x-csrf-token", "accept", "content-type", "content-length"));
  EXPECT_EQ(request.header("Cookie"), "sid=abc; b=2");
  // Origin is the origin the offer was aimed at.
  EXPECT_EQ(request.header("Origin"), server.url());
  EXPECT_EQ(request.header("X-CSRF-Token"), "tok-1");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.body,
            R"({"saved":[{"calc":"salary","folder":"가져온 셈","inputs":{"n":1},"memo":"m","name":"셈 1"}]})");
}

// An empty token keeps the header in its usual place with an empty value rather than dropping it.
TEST_F(Import, EmptyCsrfIsStillSent) {
  put_store(store(1));
  fake().queue_dialog_answer(true);
  offer(R"({"id":"u1"})", "");
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_THAT(request.header_names(),
              ElementsAre("host", "cookie", "origin", "x-csrf-token", "accept", "content-type", "content-length"));
  EXPECT_EQ(request.header("X-CSRF-Token"), "");
}

// ---- counting and stopping ----------------------------------------------------------------

struct AnswerCase {
  // Used as the test name by the instantiation's name generator.
  std::string name;
  int count;
  std::vector<std::optional<HttpAnswer>> answers;
  // Expected number of import requests, which shows where a stop happened.
  std::size_t requests;
  // Expected text of the second, result dialog.
  std::string result;
  // The ids left in local.json; nothing: the file is untouched.
  std::optional<std::vector<std::string>> left;
  // Whether exactly one reload is expected.
  bool reload;
};

class ImportAnswers : public Import, public ::testing::WithParamInterface<AnswerCase> {};

// Covers how a batch's answer is counted, when the move stops, which entries leave local.json, and
// whether the page reloads.
TEST_P(ImportAnswers, CountsStopsAndKeeps) {
  const auto& c = GetParam();
  const Json before = store(c.count);
  put_store(before);
  // Snapshot of the exact bytes, used when the case expects the file untouched.
  const std::string bytes = *local();
  // Copied before the offer, so the route reads the case's answers.
  answers = c.answers;
  fake().queue_dialog_answer(true);
  offer();

  EXPECT_EQ(server.request_count(), c.requests);
  ASSERT_EQ(fake().dialogs().size(), 2u);
  EXPECT_EQ(fake().dialogs()[1].text, c.result);
  // When entries are expected to remain, every key but `saved` must equal what was written before.
  if (c.left) {
    const Json after = local_json();
    EXPECT_THAT(ids(after["saved"]), ElementsAreArray(*c.left));
    Json others = after;
    others.erase("saved");
    Json others_before = before;
    others_before.erase("saved");
    EXPECT_EQ(others, others_before);
  } else {
    EXPECT_EQ(local(), bytes) << "local.json untouched";
  }
  // An empty vector means no reload.
  EXPECT_EQ(scripts(), c.reload ? std::vector<std::string>{"location.reload()"} : std::vector<std::string>{});
}

// Stop reason used when the error body carries no text message.
const std::string kServerRefused = "서버가 요청을 받지 않았습니다";

// Traces: a count of 0 leaves the file and skips the reload. -1, non-integer, text, missing, empty
// or non-JSON bodies count the batch in full. For 201 elements answered 150 then the default 1,
// the total is 151: the short first batch stays whole and L201 goes. The same short count followed
// by a 500 stops at 150 and leaves the file untouched but still reloads. A count of 5 for one
// element totals 5 and keeps that element.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportAnswers,
    ::testing::Values(
        AnswerCase{"ImportedZero_NothingRemovedNoReload", 3, {answer(200, R"({"imported":0})")}, 1, moved_text(0),
                   std::nullopt, false},
        AnswerCase{"ImportedMinusOne_CountsInFull", 3, {answer(200, R"({"imported":-1})")}, 1, moved_text(3),
                   std::vector<std::string>{}, true},
        AnswerCase{"ImportedFloat_CountsInFull", 2, {answer(200, R"({"imported":3.0})")}, 1, moved_text(2),
                   std::vector<std::string>{}, true},
        AnswerCase{"ImportedText_CountsInFull", 2, {answer(200, R"({"imported":"3"})")}, 1, moved_text(2),
                   std::vector<std::string>{}, true},
        AnswerCase{"ImportedMissing_CountsInFull", 2, {answer(200, R"({"ok":true})")}, 1, moved_text(2),
                   std::vector<std::string>{}, true},
        AnswerCase{"NoBody_CountsInFull", 2, {answer(204)}, 1, moved_text(2), std::vector<std::string>{}, true},
        AnswerCase{"NotJson_CountsInFull", 2, {answer(200, "stored")}, 1, moved_text(2), std::vector<std::string>{},
                   true},
        AnswerCase{"Unauthorized_StopsWithTheMessage", 3,
                   {answer(401, R"({"message":"로그인이 필요합니다"})")}, 1, stopped_text(0, "로그인이 필요합니다"),
                   std::nullopt, false},
        AnswerCase{"EmptyMessage_EndsWithColonAndSpace", 3, {answer(403, R"({"message":""})")}, 1,
                   stopped_text(0, ""), std::nullopt, false},
        AnswerCase{"MessageNotText_DefaultReason", 3, {answer(422, R"({"message":5})")}, 1,
                   stopped_text(0, kServerRefused), std::nullopt, false},
        // The second batch fails: the first 200 are gone, the rest stay, the page reloads.
        AnswerCase{"SecondBatchFails", 450, {std::nullopt, answer(500)}, 2, stopped_text(200, kServerRefused),
                   ids_from(201, 450), true},
        // Counted short: that batch stays in local.json, later full batches go.
        AnswerCase{"ShortCountKeepsItsBatch", 201, {answer(200, R"({"imported":150})"), std::nullopt}, 2,
                   moved_text(151), ids_from(1, 200), true},
        AnswerCase{"ShortCountThenStop_NothingRemoved", 201,
                   {answer(200, R"({"imported":150})"), answer(500)}, 2, stopped_text(150, kServerRefused),
                   std::nullopt, true},
        AnswerCase{"LargerCountKeepsItsBatch", 1, {answer(200, R"({"imported":5})")}, 1, moved_text(5),
                   std::nullopt, true}),
    [](const auto& test_case) { return test_case.param.name; });

// Both status codes are tried with a Location on another server. The stop reason names that
// server's origin, and it never receives a request.
TEST_F(Import, ARedirectToAnotherSiteStopsAndSendsNothingThere) {
  HttpServer elsewhere;
  elsewhere.route("POST", "/api/me/calcs/import", answer(200, R"({"imported":3})"));
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    HttpAnswer moved = answer(status);
    moved.headers = {{"Location", elsewhere.url("/api/me/calcs/import")}};
    // The answer list and counter are reset each round, so the first request of every round gets
    // the redirect.
    answers = {moved};
    batches = 0;
    put_store(store(3));
    const std::string bytes = *local();
    fake().queue_dialog_answer(true);
    offer();
    // back(), since dialogs from earlier rounds are still in the list.
    EXPECT_EQ(fake().dialogs().back().text, stopped_text(0, "redirect to another site refused: " + elsewhere.url()));
    EXPECT_EQ(local(), bytes) << "local.json untouched";
    EXPECT_THAT(scripts(), IsEmpty());
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// The 307 to a same-origin relative path is followed: the batch is resent unchanged to /v2/import
// with the same header names and token, and is counted there.
TEST_F(Import, ASameOriginTemporaryRedirectKeepsTheBatch) {
  HttpAnswer moved = answer(307);
  moved.headers = {{"Location", "/v2/import"}};
  answers = {moved};
  // Echoes the record count like the default route. This route does not touch the batch counter.
  server.route("POST", "/v2/import", [](const LoggedRequest& request) {
    return answer(200, Json{{"imported", Json::parse(request.body)["saved"].size()}}.dump());
  });
  put_store(store(2));
  fake().queue_dialog_answer(true);
  offer();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v2/import");
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].header_names(), requests[0].header_names());
  EXPECT_EQ(requests[1].header("X-CSRF-Token"), "tok");
  EXPECT_EQ(fake().dialogs().back().text, moved_text(2));
  EXPECT_THAT(local_json()["saved"], IsEmpty());
}

// The server is destroyed at the end of the block, so its origin no longer has this server
// listening behind it, and the request fails in the client.
TEST_F(Import, TransportFailureStopsWithTheClientsText) {
  std::string gone_origin;
  {
    HttpServer gone;
    gone_origin = gone.url();
  }
  put_store(store(3));
  const std::string bytes = *local();
  fake().queue_dialog_answer(true);
  offer(R"({"id":"u1"})", "tok", gone_origin);
  ASSERT_EQ(fake().dialogs().size(), 2u);
  const std::string text = fake().dialogs()[1].text;
  EXPECT_THAT(text, StartsWith("셈 0개를 옮기고 멈췄습니다: "));
  // Only the frame is fixed. The client's wording varies, so the test only requires that it is
  // non-empty.
  EXPECT_GT(text.size(), stopped_text(0, "").size()) << "carries the client's description";
  EXPECT_TRUE(text.ends_with("\n남은 셈은 다음에 다시 옮길 수 있습니다."));
  // No records left, so the file stays byte for byte and no reload runs.
  EXPECT_EQ(local(), bytes);
  EXPECT_THAT(scripts(), IsEmpty());
}

// ---- the page wrote local.json while the question was open --------------------------------

TEST_F(Import, ChangesMadeWhileTheQuestionWasOpenStay) {
  // The page's edits land while the question is open, after the store was read for the batch.
  put_store(store(3));
  fake().set_dialog_handler([this](const fw::MessageDialog& dialog) {
    // The question carries an OK label and the result dialog carries none, so the label tells the
    // two apart.
    if (!dialog.ok_label) return false;  // the result dialog
    // The offline page: a new calculation in front, L2 edited, L3 to the trash.
    Json now = store(3);
    Json edited = element(2);
    edited["memo"] = "고침";
    Json added = element(9);
    // L1 is the same as before, L2 has a changed memo, L9 is new, and L3 has left `saved`.
    now["saved"] = Json::array({added, edited, element(1)});
    now["seq"] = 9;
    now["trash"].push_back(element(3));
    now["acts"] = Json::array({Json{{"at", "2024-01-03"}, {"type", "edit"}, {"text", "x"}, {"go", "/"}}});
    put_local(now.dump());
    return true;
  });
  offer();

  // The batch is built from the file as read before the question: three records, not the page's
  // version.
  EXPECT_THAT(batch_sizes(), ElementsAre(3u));
  const Json after = local_json();
  // L1 went; the new one and the edited L2 stay (the edit is offered again later).
  EXPECT_THAT(ids(after["saved"]), ElementsAre("L9", "L2"));
  EXPECT_EQ(after["saved"][1]["memo"], "고침");
  EXPECT_EQ(after["seq"], 9);
  EXPECT_EQ(after["trash"].size(), 2u);
  EXPECT_EQ(after["acts"][0]["type"], "edit");
  EXPECT_THAT(scripts(), ElementsAre("location.reload()"));
}

// Swapped while the question was open for a file that cannot be read: nothing is written
// over it (the copy from before the question would undo whatever it holds), nothing that
// was moved is removed from it, and the result says that the moved ones are still here.
// A file that is gone holds nothing of ours: it stays gone and the move is done.
// What is at `path`: its inode, size and time of change (a rewrite gives another inode,
// a write in place another time), or nothing.
std::optional<std::string> identity(const fs::path& path) {
  // lstat does not follow links, and the mode is part of the string, so a folder and a file never
  // compare equal.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) +
         "." + std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_mode);
}

TEST_F(Import, AFileThatCannotBeReadAtTheRewriteIsNeverWrittenOver) {
  // Prefix of each expected reason. The path and ": " are followed by that case's error text.
  const std::string kept = "옮긴 셈을 이 PC 목록에서 지우지 못했습니다: " + local_path().string() + ": ";
  // Cut-off JSON, a store that never closes.
  const std::string torn = R"({"version":1,"saved":[)";
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string result;
  };
  // Each swap happens at the question, after the batch was read. Only a file that is gone lets the
  // move end as done.
  const std::vector<Case> cases = {
      {"not JSON", [&] { put_local(torn); }, stopped_text(3, kept + qv::read_json_text(torn).error())},
      {"not UTF-8", [&] { put_local("{\"version\":1,\"saved\":[\"\xFF\"]}"); },
       stopped_text(3, kept + "stream did not contain valid UTF-8 (invalid byte at offset 23)")},
      {"larger than the limit",
       [&] {
         // An empty file is grown with truncate to one byte over DATA_FILE_LIMIT, without writing
         // any contents.
         put_local("");
         ASSERT_EQ(::truncate(local_path().c_str(), static_cast<off_t>(qv::DATA_FILE_LIMIT) + 1), 0);
       },
       stopped_text(3, kept + "파일이 너무 큽니다 (" + std::to_string(qv::DATA_FILE_LIMIT) + "바이트 초과)")},
      {"a folder in its place",
       [&] {
         // A folder now sits where the file was.
         fs::remove(local_path());
         fs::create_directory(local_path());
       },
       stopped_text(3, kept + "Is a directory (os error 21)")},
      {"gone", [&] { fs::remove(local_path()); }, moved_text(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because the previous case may have left a folder at the path.
    fs::remove_all(local_path());
    put_store(store(3));
    // Dialogs pile up across cases, so the count is taken before each offer.
    const std::size_t shown = fake().dialogs().size();
    std::optional<std::string> swapped;
    // The identity is recorded right after the swap, so the check below shows any later write,
    // replace or delete.
    fake().set_dialog_handler([&](const fw::MessageDialog& dialog) {
      if (!dialog.ok_label) return false;  // the result dialog
      c.swap();
      swapped = identity(local_path());
      return true;
    });
    const std::size_t sent = server.request_count();
    offer();
    // The batch is still sent once per case. Only the rewrite is skipped.
    EXPECT_EQ(server.request_count(), sent + 1);
    // Exactly as it was swapped in: the same file unchanged, the folder, or nothing.
    EXPECT_EQ(identity(local_path()), swapped) << "local.json was written";
    EXPECT_EQ(fs::is_directory(local_path()), std::string(c.name) == "a folder in its place");
    EXPECT_EQ(fs::exists(local_path()), std::string(c.name) != "gone");
    ASSERT_EQ(fake().dialogs().size(), shown + 2);
    EXPECT_EQ(fake().dialogs().back().text, c.result);
  }
}

// The moved calculations cannot be taken out because the rewrite fails: the file keeps
// them whole, and the result says so rather than that all went well.
TEST_F(Import, ARewriteThatFailsIsReported) {
  // The move succeeds, but the rewrite cannot be written under the size limit.
  put_store(store(3));
  const std::string bytes = *local();
  // The limit is active only while the question is open and is dropped when the result dialog
  // appears, so the check and later file reads run without it.
  std::optional<qv::test::FileSizeLimit> small;
  fake().set_dialog_handler([&](const fw::MessageDialog& dialog) {
    if (dialog.ok_label) {
      small.emplace(100);  // far below the rewritten store
      return true;
    }
    small.reset();
    return false;
  });
  offer();
  // The failed rewrite leaves the original bytes, moved records included.
  EXPECT_EQ(local(), bytes);
  ASSERT_EQ(fake().dialogs().size(), 2u);
  const std::string text = fake().dialogs()[1].text;
  EXPECT_THAT(text, StartsWith("셈 3개를 옮기고 멈췄습니다: 옮긴 셈을 이 PC 목록에서 지우지 못했습니다: "));
  // Only the fragment of the write error is checked. The rest of the error text varies.
  EXPECT_THAT(text, ::testing::HasSubstr("too large"));
  EXPECT_THAT(text, ::testing::EndsWith("\n남은 셈은 다음에 다시 옮길 수 있습니다."));
}

// Without ids, entries are matched by equality, one removed per one sent. The page wrote [plain,
// plain, L1, L7], one plain and L1 were sent, so [plain, L7] remains.
TEST_F(Import, ElementsWithoutIdGoOneForOne) {
  const Json plain = Json{{"name", "이름 없음"}, {"v", Json::object()}};
  Json before = store(1);
  before["saved"] = Json::array({plain, element(1)});
  put_store(before);
  fake().set_dialog_handler([&](const fw::MessageDialog& dialog) {
    if (!dialog.ok_label) return false;
    Json now = before;
    now["saved"] = Json::array({plain, plain, element(1), element(7)});  // the page added two
    put_local(now.dump());
    return true;
  });
  offer();
  const Json after = local_json();
  EXPECT_THAT(ids(after["saved"]), ElementsAre("-", "L7"));
  EXPECT_EQ(after["saved"][0], plain);
}

// The sent L1 and its twin each remove one equal entry. The page's other L1 with a different memo
// is not equal, so it stays.
TEST_F(Import, DuplicateIdsAreMatchedByEquality) {
  Json before = store(1);
  Json twin = element(1);
  twin["memo"] = "twin";
  before["saved"] = Json::array({element(1), twin});
  put_store(before);
  fake().set_dialog_handler([&](const fw::MessageDialog& dialog) {
    if (!dialog.ok_label) return false;
    Json now = before;
    Json other = element(1);
    other["memo"] = "other";
    now["saved"] = Json::array({other, twin, element(1)});
    put_local(now.dump());
    return true;
  });
  offer();
  const Json after = local_json();
  ASSERT_EQ(after["saved"].size(), 1u);
  EXPECT_EQ(after["saved"][0]["memo"], "other");
}

// ---- an offline page open in the window during the move ----------------------------------

// A bundle page loaded before the rewrite holds the moved calculations in memory and would
// save them back: it is reloaded as soon as local.json is rewritten, before the result
// dialog. The site page reloads once the result dialog is closed.
TEST_F(Import, AnOfflinePageIsReloadedBeforeTheResultDialog) {
  // What the window shows when the offer runs, and the scripts expected at the result dialog and
  // at the end.
  struct Case {
    const char* page;
    std::optional<HttpAnswer> answer;  // nothing: every record stored
    std::vector<std::string> at_result;
    std::vector<std::string> at_end;
  };
  // Expected script lists, counted from the index taken before each case.
  const std::vector<std::string> none, once = {"location.reload()"}, twice = {"location.reload()", "location.reload()"};
  const std::vector<Case> cases = {
      {"https://www.quorvel.com/", std::nullopt, none, once},
      {"qvapp://localhost/index.html", std::nullopt, once, twice},
      {"qvapp://localhost/me", std::nullopt, once, twice},
      {"http://qvapp.localhost/", std::nullopt, once, twice},
      {"https://nid.naver.com/login", std::nullopt, none, once},
      // Nothing moved: the file stays as it was, and nothing reloads.
      {"qvapp://localhost/index.html", answer(200, R"({"imported":0})"), none, none},
  };
  // Bundle pages reload once at the rewrite, before the result, and once after it. Site and other
  // pages reload only after the result. A count of 0 reloads none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(fake().set_url("main", *fw::Url::parse(c.page)));
    // Scripts pile up across cases, so only those after this index belong to the case.
    const std::size_t before = scripts().size();
    put_store(store(2));
    // The counter and answers are reset, so this case's answer meets its first batch.
    batches = 0;
    answers = {c.answer};
    std::vector<std::string> at_result;
    // The handler answers the question with OK and snapshots the scripts at the moment the result
    // is shown.
    fake().set_dialog_handler([&](const fw::MessageDialog& dialog) {
      if (dialog.ok_label) return true;  // the question
      const auto now = scripts();
      at_result.assign(now.begin() + static_cast<std::ptrdiff_t>(before), now.end());
      return false;
    });
    offer();
    const auto now = scripts();
    EXPECT_EQ(at_result, c.at_result);
    EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()), c.at_end);
  }
}

// A local.json far larger than the host ever writes is no store: nothing is offered.
TEST_F(Import, AnOversizedStoreOffersNothing) {
  put_local("");
  // Sets a size of 100'000'000'000 bytes without writing anything.
  ASSERT_EQ(::truncate(local_path().c_str(), 100'000'000'000), 0);
  offer();
  EXPECT_THAT(fake().dialogs(), IsEmpty());
  EXPECT_EQ(server.request_count(), 0u);
  // Unchanged size confirms nothing was written.
  EXPECT_EQ(fs::file_size(local_path()), 100'000'000'000u);
}

// ---- who is asked, and how ----------------------------------------------------------------

TEST_F(Import, TheQuestionAndTheResultDialog) {
  put_store(store(2));
  // Hidden beforehand, to show that the offer brings the window forward.
  ASSERT_TRUE(fake().set_visible("main", false));
  fake().queue_dialog_answer(true);
  offer();
  // The window comes forward before the question.
  EXPECT_THAT(window_calls(), ElementsAre(Call{"unminimize", "main"}, Call{"show", "main"}, Call{"set_focus", "main"},
                                          Call{"show_message_blocking", "", kTitle},
                                          Call{"show_message_blocking", "", kTitle}));
  EXPECT_TRUE(fake().window("main")->visible);
  const auto dialogs = fake().dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, kTitle);
  EXPECT_EQ(dialogs[0].text,
            "로그인하기 전에 이 PC에 저장한 셈이 2개 있습니다.\n하나 계정의 셈 보관함으로 옮길까요?\n\n"
            "옮긴 셈은 '가져온 셈' 폴더에 들어갑니다.");
  EXPECT_EQ(dialogs[0].kind, fw::MessageDialog::Kind::Info);
  EXPECT_EQ(dialogs[0].ok_label, "옮기기");
  EXPECT_EQ(dialogs[0].cancel_label, "나중에");
  EXPECT_EQ(dialogs[1].title, kTitle);
  EXPECT_EQ(dialogs[1].kind, fw::MessageDialog::Kind::Info);
  // No custom labels, which is what the handlers use to tell the result from the question.
  EXPECT_EQ(dialogs[1].ok_label, std::nullopt);
  EXPECT_EQ(dialogs[1].cancel_label, std::nullopt);
}

TEST_F(Import, NickInTheQuestion) {
  // A missing, numeric or null nick falls back to "내". An empty text nick is used as is. Each case
  // has its own id, so an earlier "later" never suppresses the next one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"a","nick":"하나"})", "하나"},
      {R"({"id":"b"})", "내"},
      {R"({"id":"c","nick":""})", ""},
      {R"({"id":"d","nick":5})", "내"},
      {R"({"id":"e","nick":null})", "내"},
  };
  put_store(store(1));
  for (const auto& [user, nick] : cases) {
    // false answers "later".
    fake().queue_dialog_answer(false);
    offer(user);
    ASSERT_FALSE(fake().dialogs().empty());
    EXPECT_EQ(fake().dialogs().back().text, question_text(1, nick)) << user;
  }
}

// "Later" is stored under the user id. Later offers for that user are dropped before local.json is
// read, and a different user is still asked.
TEST_F(Import, LaterIsRememberedForThisRunOnly) {
  put_store(store(2));
  const std::string bytes = *local();
  fake().queue_dialog_answer(false);
  offer();
  EXPECT_TRUE(declined.contains("u1"));
  EXPECT_EQ(local(), bytes);
  EXPECT_EQ(server.request_count(), 0u);
  // More saved meanwhile: still not asked.
  put_store(store(5));
  fake().clear_calls();
  offer();
  EXPECT_EQ(fake().dialogs().size(), 1u);
  // No user_data_dir call shows the declined check comes before any file access.
  EXPECT_THAT(fake().calls("user_data_dir"), IsEmpty()) << "local.json is not even read";
  EXPECT_THAT(window_calls(), IsEmpty());
  // Another user is asked.
  fake().queue_dialog_answer(false);
  offer(R"({"id":"u2"})");
  EXPECT_EQ(fake().dialogs().size(), 2u);
  EXPECT_THAT(scripts(), IsEmpty());
}

// A numeric id and a missing id both store the empty string, so the second offer finds it and asks
// nothing.
TEST_F(Import, UsersWithoutTextIdShareOneEntry) {
  put_store(store(1));
  fake().queue_dialog_answer(false);
  offer(R"({"id":42})");
  EXPECT_THAT(declined, ElementsAre(""));
  offer(R"({"nick":"x"})");
  EXPECT_EQ(fake().dialogs().size(), 1u);
}

class NothingToOffer : public Import, public ::testing::WithParamInterface<std::optional<std::string>> {};

// A missing file, an empty or absent `saved`, a non-array `saved`, a top-level array or broken
// JSON offer nothing. The window stays as it is and nothing is sent, written or remembered.
TEST_P(NothingToOffer, NoWindowNoDialogNoRequest) {
  if (GetParam()) put_local(*GetParam());
  ASSERT_TRUE(fake().set_visible("main", false));
  fake().clear_calls();
  offer();
  EXPECT_THAT(window_calls(), IsEmpty());
  EXPECT_FALSE(fake().window("main")->visible) << "a window hidden in the tray stays hidden";
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(local(), GetParam());
  EXPECT_TRUE(declined.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NothingToOffer,
                         ::testing::Values(std::nullopt, std::optional<std::string>(R"({"saved":[],"version":1})"),
                                           std::optional<std::string>(R"({"version":1})"),
                                           std::optional<std::string>(R"({"saved":{"0":{"id":"L1"}}})"),
                                           std::optional<std::string>(R"({"saved":"L1"})"),
                                           std::optional<std::string>(R"([{"saved":[1]}])"),
                                           std::optional<std::string>(R"({"saved":[1)")));

// Entries that are not objects still count toward the question and are sent as all-default
// records.
TEST_F(Import, AnyElementCountsAndTakesDefaults) {
  Json before = store(0);
  before["saved"] = Json::array({"text", 5, nullptr, Json::array()});
  put_store(before);
  fake().queue_dialog_answer(true);
  offer();
  EXPECT_EQ(fake().dialogs()[0].text, question_text(4, "하나"));
  ASSERT_EQ(server.request_count(), 1u);
  // The default record: calc and inputs null, memo and name empty, folder the default.
  const std::string record = R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":"","name":""})";
  EXPECT_EQ(server.requests()[0].body, R"({"saved":[)" + record + "," + record + "," + record + "," + record + "]}");
  EXPECT_THAT(local_json()["saved"], IsEmpty());
}

// ---- records ------------------------------------------------------------------------------

TEST(ImportRecord, FromAnElement) {
  // 31 three-byte syllables. substr(0, 90) is the first 30, so name keeps 30 characters.
  const std::string hangul31 = [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "가";
    return s;
  }();
  // 29 ASCII characters, then a 4-byte emoji as the 30th and "b" as the 31st. The cut keeps the
  // emoji whole and drops the "b".
  const std::string ascii29 = std::string(29, 'a');
  // Also traced: a 12-character folder keeps 10, and a 201-character memo keeps 200. A non-text or
  // empty folder takes the default, and non-text name and memo become empty. calcId and v pass
  // through with any type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"calcId":"bmi","name":"체질량","folder":"건강","memo":"메모","v":{"h":170}})",
       R"({"calc":"bmi","folder":"건강","inputs":{"h":170},"memo":"메모","name":"체질량"})"},
      {R"({"calcId":5})", R"({"calc":5,"folder":"가져온 셈","inputs":null,"memo":"","name":""})"},
      {R"({"calcId":null,"v":[1,"x"]})", R"({"calc":null,"folder":"가져온 셈","inputs":[1,"x"],"memo":"","name":""})"},
      {R"({"folder":""})", R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":"","name":""})"},
      {R"({"folder":7,"name":7,"memo":true})", R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":"","name":""})"},
      {R"({"folder":"일이삼사오육칠팔구십일이"})",
       R"({"calc":null,"folder":"일이삼사오육칠팔구십","inputs":null,"memo":"","name":""})"},
      // Not trimmed or cleaned.
      {R"({"name":"  a  b ","folder":" "})", R"({"calc":null,"folder":" ","inputs":null,"memo":"","name":"  a  b "})"},
      {R"("bare text")", R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":"","name":""})"},
      {"null", R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":"","name":""})"},
      {R"({"name":")" + hangul31 + R"("})",
       R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":"","name":")" + hangul31.substr(0, 90) + R"("})"},
      // A character outside the BMP as the 30th stays whole.
      {R"({"name":")" + ascii29 + "😀b" + R"("})",
       R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":"","name":")" + ascii29 + "😀" + R"("})"},
      {R"({"memo":")" + std::string(201, 'm') + R"("})",
       R"({"calc":null,"folder":"가져온 셈","inputs":null,"memo":")" + std::string(200, 'm') + R"(","name":""})"},
  };
  // Element to record to JSON to rendered text, so key order and escaping are checked too.
  for (const auto& [element, expected] : cases)
    EXPECT_EQ(qv::render_json(qv::import_record_json(qv::to_import_record(Json::parse(element)))), expected)
        << element;
}

// The cut counts Unicode scalar values, not bytes or UTF-16 units: "é😀x" cut to 2 keeps é and the
// emoji. A count of 0 gives empty, and counts above the length return the whole text.
TEST(CutChars, CountsScalarValues) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"가나다", 2, "가나"},
      {"é😀x", 2, "é😀"},
      {"😀😀😀", 1, "😀"},
      {"a\u00e9\u4e2d\U0001F600", 3, "a\u00e9\u4e2d"},
  };
  for (const auto& [text, count, expected] : cases) EXPECT_EQ(qv::cut_chars(text, count), expected) << text;
}

}  // namespace
