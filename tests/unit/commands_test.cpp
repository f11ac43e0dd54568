// The page's four commands, called the way a bundle page calls them: through the fake
// backend's bridge, its permission check and the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <variant>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "config/constants.hpp"
#include "fw/fake.hpp"
#include "src/json.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "src/store.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::HttpAnswer;
using qv::test::HttpServer;
using qv::test::host_context;
using qv::test::names_in;
using qv::test::read_file;
using qv::test::write_file;
using ::testing::HasSubstr;

// A JSON string of Hangul syllables (3 bytes each) that is `bytes` long with its quotes.
std::string hangul_json_string(std::size_t bytes) {
  // Each "가" is 3 UTF-8 bytes and the quotes add 2, so only lengths of 2 + 3n can be made;
  // 8,388,608 works, as 2 + 3 * 2,796,202.
  if (bytes < 2 || (bytes - 2) % 3 != 0) throw std::invalid_argument("not reachable with Hangul");
  std::string text = "\"";
  for (std::size_t i = 0; i < (bytes - 2) / 3; ++i) text += "가";
  text += "\"";
  return text;
}

// Every invoke reaches handle_invoke_at with the origin member read at call time, so a test may
// point origin at its own server before calling.
class Commands : public ::testing::Test {
 protected:
  // site_online probes this origin; the file commands ignore it.
  std::string origin = "http://127.0.0.1:9";
  // origin is declared before t, so it is initialized before the handler that captures this can
  // run.
  fw::fake::TestApp t{host_context(), {.configure = [this](fw::Builder& builder) {
                                         builder.invoke_handler([this](const fw::AppHandle& app, fw::Invoke& call) {
                                           return qv::handle_invoke_at(app, call, origin);
                                         });
                                       }}};

  // The folder that holds local.json and bootstrap.json.
  fs::path dir() const { return t.data_home() / qv::IDENTIFIER; }

  fw::fake::Reply call(std::string command, json args = json::object()) {
    // The reply may still be pending; the site_online tests wait on it.
    return t.backend().invoke({.command = std::move(command), .body = std::move(args)});
  }
  // A settled answer (the file commands answer before the call returns).
  fw::fake::Reply settled(std::string command, json args = json::object()) {
    auto reply = call(std::move(command), std::move(args));
    // EXPECT rather than ASSERT, so the caller still gets the reply to inspect.
    EXPECT_TRUE(reply.settled()) << "the file commands answer inside the dispatcher";
    return reply;
  }
};

// ---- get_snapshot and load_local ---------------------------------------------------------

TEST_F(Commands, AFreshProfileAnswersNullAndLeavesTheFolder) {
  ASSERT_FALSE(fs::exists(dir()));
  for (const char* command : {"load_local", "get_snapshot"}) {
    SCOPED_TRACE(command);
    // The extra argument is ignored; a missing file answers null, and the folder exists
    // afterwards.
    auto reply = settled(command, json{{"ignored", 1}});
    EXPECT_TRUE(reply.ok()) << reply.value();
    EXPECT_TRUE(reply.value().is_null()) << reply.value();
    EXPECT_TRUE(fs::is_directory(dir()));
  }
}

TEST_F(Commands, FileTextsTravelAsOneStringUnchanged) {
  ASSERT_TRUE(fs::create_directories(dir()));
  // Mixed line endings, a tab, a trailing newline and a number written 1.50 check that the text is
  // passed as one string and not reparsed.
  const std::string local = "{\n  \"saved\": [ {\"이름\": \"월급\"} ],\r\n\t\"v\": 1.50 }\n";
  const std::string snapshot = "[1, 2, \"다온비\"]  ";
  write_file(dir() / "local.json", local);
  write_file(dir() / "bootstrap.json", snapshot);

  auto loaded = settled("load_local");
  ASSERT_TRUE(loaded.ok()) << loaded.value();
  EXPECT_EQ(loaded.value(), json(local));
  // Compares the serialized bytes, not just the parsed value.
  EXPECT_EQ(loaded.text(), json(local).dump()) << "the answer's bytes, as the page receives them";
  auto snap = settled("get_snapshot");
  ASSERT_TRUE(snap.ok()) << snap.value();
  EXPECT_EQ(snap.value(), json(snapshot));
}

TEST_F(Commands, GetSnapshotLogsTheRequestAtDebugFirst) {
  auto seen = qv::log::capture();
  // Even a call that fails logs it.
  write_file(t.data_home() / qv::IDENTIFIER, "a file where the folder belongs");
  auto reply = settled("get_snapshot");
  EXPECT_FALSE(reply.ok());
  const auto records = seen.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "quorvel_desktop_lib::store");
  EXPECT_EQ(records[0].level, spdlog::level::debug);
  EXPECT_EQ(records[0].text, "오프라인 번들이 기준값 스냅샷을 요청함");

  seen.clear();
  settled("load_local");
  EXPECT_TRUE(seen.records().empty()) << "load_local logs nothing";
}

TEST_F(Commands, UnreadableFilesAndFoldersRejectWithTheErrorText) {
  ASSERT_TRUE(fs::create_directories(dir()));
  // 0xE9 on its own is not valid UTF-8, so the read fails with an error naming the file and the
  // encoding.
  write_file(dir() / "local.json", "{\"a\":\"caf\xE9\"}");
  // A folder with the snapshot's file name cannot be read as a file.
  fs::create_directory(dir() / "bootstrap.json");

  auto local = settled("load_local");
  ASSERT_FALSE(local.ok()) << "a local.json that is not UTF-8 is an error, not a missing file";
  ASSERT_TRUE(local.value().is_string());
  EXPECT_THAT(local.value().get<std::string>(), HasSubstr("local.json"));
  EXPECT_THAT(local.value().get<std::string>(), HasSubstr("UTF-8"));

  auto snapshot = settled("get_snapshot");
  ASSERT_FALSE(snapshot.ok());
  EXPECT_THAT(snapshot.value().get<std::string>(), HasSubstr("bootstrap.json"));

  // Files far larger than the host ever writes are refused unread (a sparse 100 GB file).
  for (const char* name : {"local.json", "bootstrap.json"}) {
    fs::remove_all(dir() / name);
    const int fd = ::open((dir() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes the 100 GB file without writing its bytes. The limit in the message,
    // 33,554,432 bytes, is 32 MiB.
    ASSERT_EQ(::ftruncate(fd, 100'000'000'000), 0);
    ::close(fd);
  }
  for (const auto& [command, name] : {std::pair{"load_local", "local.json"}, std::pair{"get_snapshot", "bootstrap.json"}}) {
    SCOPED_TRACE(command);
    auto reply = settled(command);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.value(), json((dir() / name).string() + ": 파일이 너무 큽니다 (33554432바이트 초과)"));
  }

  // The folder itself cannot be made: every file command answers the folder's error.
  fs::remove_all(dir());
  // With the folder's path taken by a file, all three commands fail and name that path, and the
  // file is left as it was.
  write_file(dir(), "a file where the folder belongs");
  const std::vector<std::pair<std::string, json>> calls = {
      {"load_local", json::object()}, {"get_snapshot", json::object()}, {"save_local", json{{"data", "[]"}}}};
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    auto reply = settled(command, args);
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.value().get<std::string>(), HasSubstr(dir().string()));
  }
  EXPECT_EQ(read_file(dir()), "a file where the folder belongs");
}

// ---- save_local ---------------------------------------------------------------------------

TEST_F(Commands, SaveLocalStoresValidTextsByteForByte) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "null"},
      {"empty array", "[]"},
      {"number", "5"},
      {"spacing, order and number forms kept", " {\"b\" : 1.0e0,\n\t\"a\":[ 10 , -0 ]}\r\n "},
      {"duplicate keys kept as written", "{\"a\":1,\"a\":2}"},
      {"hangul", "{\"이름\":\"연말정산\"}"},
      // The limit, written out: 8 MiB.
      {"8,388,608 bytes of Hangul", hangul_json_string(8'388'608)},
  };
  // Each save replaces the one before. After each, only local.json is in the folder, so no
  // temporary file is left, and load_local returns the same text.
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    auto reply = settled("save_local", json{{"data", data}});
    ASSERT_TRUE(reply.ok()) << reply.value().dump().substr(0, 300);
    EXPECT_TRUE(reply.value().is_null());
    // Byte equality: spacing, number forms and duplicate keys are not normalised.
    EXPECT_TRUE(read_file(dir() / "local.json") == data) << "local.json differs from the page's text";
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"local.json"});
    auto loaded = settled("load_local");
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded.value() == json(data)) << "load_local does not give back the saved text";
  }
}

// Each refused save must leave the earlier local.json byte for byte and add no file.
TEST_F(Commands, SaveLocalRefusalsLeaveTheOldStoreWhole) {
  const std::string old_store = "{\"saved\":[{\"id\":\"a\"}]}";
  ASSERT_TRUE(fs::create_directories(dir()));
  write_file(dir() / "local.json", old_store);

  const std::string at_limit = hangul_json_string(8'388'608);
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  const std::string too_big = "저장할 데이터가 너무 큽니다";
  // The three oversize texts get the size message even when they are not JSON, so size is checked
  // before syntax. at_limit plus a space is 8,388,609 bytes, and the brace run is 100 bytes over.
  // The other cases expect whatever the JSON checker itself says.
  const std::vector<Case> cases = {
      // Valid JSON, refused for its size alone: the limit counts UTF-8 bytes, and this
      // text has fewer than a third as many characters.
      {"one byte over, in Hangul", at_limit + " ", too_big},
      {"8,388,609 bytes of white space", std::string(8'388'609, ' '), too_big},
      {"far over and not JSON", std::string(8'388'708, '{'), too_big},
      {"empty", "", qv::check_json_text("").error()},
      {"trailing garbage", "{} x", qv::check_json_text("{} x").error()},
      {"two values", "[1][2]", qv::check_json_text("[1][2]").error()},
      {"cut off", "{\"saved\":[", qv::check_json_text("{\"saved\":[").error()},
      {"128 levels", std::string(128, '[') + std::string(128, ']'),
       qv::check_json_text(std::string(128, '[') + std::string(128, ']')).error()},
      // What the store's reader, the snapshot and the move would refuse, refused here too.
      {"a number beyond the double range", "{\"x\":1e400}", qv::read_json_text("{\"x\":1e400}").error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = settled("save_local", json{{"data", c.data}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.value(), json(c.error));
    EXPECT_EQ(read_file(dir() / "local.json"), old_store);
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"local.json"});
  }
  // The reader's message names where it stopped.
  EXPECT_THAT(qv::check_json_text("{} x").error(), HasSubstr("line"));
  // Column 6 is where the number starts in {"x":1e400}, counting from 1.
  EXPECT_EQ(qv::read_json_text("{\"x\":1e400}").error(), "number out of the double-precision range at line 1 column 6");
}

TEST_F(Commands, SaveLocalWithoutAStringDataIsTheBridgesArgumentError) {
  // The prefix of every argument error the bridge gives for save_local.
  const std::string head = "invalid args `data` for command `save_local`: ";
  // A body is either JSON or a raw string sent unparsed; the array and raw-byte cases use the
  // string form.
  const std::vector<std::tuple<const char*, std::variant<json, std::string>, std::string>> cases = {
      {"no data", json::object(), head + "command save_local missing required key data"},
      {"other key", json{{"Data", "[]"}}, head + "command save_local missing required key data"},
      {"number", json{{"data", 5}}, head + "invalid type: a number, expected a string"},
      {"object", json{{"data", {{"saved", json::array()}}}}, head + "invalid type: an object, expected a string"},
      {"null", json{{"data", nullptr}}, head + "invalid type: null, expected a string"},
      {"arguments in an array", std::string(R"(["[]"])"),
       head + "command save_local expected an object of arguments, got an array"},
      {"raw bytes", std::string("\xFF[]"), head + "command save_local expected an object of arguments, got raw bytes"},
  };
  for (const auto& [name, body, expected] : cases) {
    SCOPED_TRACE(name);
    auto reply = t.backend().invoke({.command = "save_local", .body = body});
    ASSERT_TRUE(reply.settled());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.value(), json(expected));
  }
  // The bridge rejects before the command runs, so the data folder is never created.
  EXPECT_FALSE(fs::exists(dir())) << "the command ran";
}

TEST_F(Commands, AWriteFailureRejectsWithTheSystemsText) {
  // local.json as a non-empty folder makes the write fail; the error names the file, and the
  // folder survives.
  ASSERT_TRUE(fs::create_directories(dir() / "local.json" / "inside"));
  auto reply = settled("save_local", json{{"data", "[]"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.value().get<std::string>(), HasSubstr("local.json"));
  EXPECT_TRUE(fs::is_directory(dir() / "local.json" / "inside"));
}

// ---- names --------------------------------------------------------------------------------

TEST_F(Commands, OnlyTheExactNamesAreHandled) {
  // Case changes, extra spaces, a hyphen, camel case, a longer or shorter name and the empty
  // string.
  for (const char* name : {"Get_snapshot", "GET_SNAPSHOT", "get_snapshot ", " load_local", "load_locals",
                           "save_Local", "site-online", "siteOnline", "save", ""}) {
    SCOPED_TRACE(name);
    // The dispatcher says no and leaves the promise to the bridge...
    fw::Invoke direct{name, R"({"data":"[]"})", "qvapp://localhost/index.html", "main", "main", {}};
    // Called directly, past the bridge, with a body that a real save would accept.
    EXPECT_FALSE(qv::handle_invoke(t.handle(), direct));
    EXPECT_FALSE(direct.responder.settled());
    // ...which refuses with its command-not-found text.
    auto reply = settled(name, json{{"data", "[]"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.value(), json(fw::command_not_found_text(name)));
  }
  // None of the names reached save_local.
  EXPECT_FALSE(fs::exists(dir() / "local.json"));
}

// ---- site_online --------------------------------------------------------------------------

TEST_F(Commands, SiteOnlineAnswersFromTheRuntimeWithoutHoldingTheDispatcher) {
  HttpServer server;
  // A 204 counts as online, and it comes only after 700 ms, so a call that waited for the probe
  // could not return unsettled.
  HttpAnswer slow;
  slow.status = 204;
  slow.head_delay = 700ms;
  server.route("GET", "/healthz", slow);
  origin = server.url();

  // call, not settled, because these replies come later.
  auto first = call("site_online", json{{"ignored", true}});
  auto second = call("site_online");
  // Both calls came back before their probes could have ended.
  EXPECT_FALSE(first.settled());
  EXPECT_FALSE(second.settled());
  ASSERT_TRUE(first.wait(10s));
  ASSERT_TRUE(second.wait(10s));
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.value(), json(true));
  EXPECT_EQ(second.value(), json(true));
  // Two requests: each call runs its own probe.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Commands, SiteOnlineAnswersFalseForEveryFailure) {
  HttpServer server;
  HttpAnswer down;
  down.status = 503;
  server.route("GET", "/healthz", down);
  // An error status, a path with no route and a closed port each count as offline.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"error status", server.url()},
      {"no route (404)", server.url("/elsewhere")},
      {"nobody listening", "http://127.0.0.1:9"},
  };
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    origin = target;
    auto reply = call("site_online");
    ASSERT_TRUE(reply.wait(10s));
    EXPECT_TRUE(reply.ok()) << "site_online never rejects";
    EXPECT_EQ(reply.value(), json(false));
  }
}

TEST_F(Commands, SiteOnlineStillAnswersWhenTheRuntimeHasStopped) {
  // With the runtime shut down the probe cannot run, yet the page still gets false rather than a
  // promise that never settles.
  t.handle().runtime().shutdown();
  auto reply = call("site_online");
  ASSERT_TRUE(reply.wait(5s)) << "the page's promise was left hanging";
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), json(false));
}

}  // namespace
