// The update check on the fake backend against a test server: its dialogs, texts and log
// lines for manual and automatic checks.
#include "src/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/fake.hpp"
#include "src/log.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using fw::MessageDialog;
using nlohmann::json;
using qv::test::HttpAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// update_lines keeps only records from this logger, so log output from other parts of the program
// never reaches the expected lists.
constexpr std::string_view kUpdateLogger = "quorvel_desktop_lib::update";
const std::string kTitle = "다온비 업데이트";
// The package body that the offers serve and that an accepted update writes over target_; the
// accepted cases expect the target to hold exactly these bytes afterwards.
const std::string kElf = qv::test::whole_program(" version 0.1.6");

// Formats each kept record as "level: text", in capture order, for example "warning: 업데이트 확인 실패:
// the box broke".
std::vector<std::string> update_lines(const qv::log::Capture& seen) {
  std::vector<std::string> lines;
  for (const auto& record : seen.records()) {
    if (record.logger != kUpdateLogger) continue;
    lines.push_back(std::string(spdlog::level::to_string_view(record.level).data()) + ": " + record.text);
  }
  return lines;
}

// What a dialog looked like, in one comparable text.
std::string describe(const MessageDialog& dialog) {
  // Title and text are joined with " | ". A non-Info kind and each button label that is set add a
  // suffix, so two dialogs compare equal only if all four properties match.
  std::string text = dialog.title + " | " + dialog.text;
  if (dialog.kind != MessageDialog::Kind::Info) text += " | not info";
  if (dialog.ok_label) text += " | ok=" + *dialog.ok_label;
  if (dialog.cancel_label) text += " | cancel=" + *dialog.cancel_label;
  return text;
}

// Keeps the order in which the backend recorded the dialogs, so the expectations also check the
// order.
std::vector<std::string> describe(const std::vector<MessageDialog>& dialogs) {
  std::vector<std::string> out;
  for (const auto& dialog : dialogs) out.push_back(describe(dialog));
  return out;
}

// The question for 0.1.6 against the current 0.1.5. It is an Info box with both labels, so it has
// no " | not info" part.
const std::string kQuestion =
    kTitle + " | 새 버전 0.1.6이(가) 나왔습니다. 지금 설치할까요?\n지금 쓰는 버전은 0.1.5입니다. | ok=설치 | cancel=나중에";
// The failure box puts the error text in parentheses on a second line. It is an Info box without
// button labels.
std::string failure_box(const std::string& text) {
  return kTitle + " | 업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요.\n(" + text + ")";
}

class UpdateCheckTest : public qv::test::UpdaterFixture {
 public:
  // Answers GET on the manifest path with the given status and body. Tests that vary the status
  // use this directly instead of offer().
  void serve_manifest(int status, std::string body) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    server_.route("GET", "/desktop/latest.json", answer);
  }

  // Offers `version` with a package that `package_status` answers, signed here.
  void offer(const std::string& version, int package_status = 200, std::string package = kElf,
             const std::string& signed_package = kElf) {
    // The manifest has one linux-x86_64 entry pointing at /pkg on the same server. Its signature
    // covers signed_package, which can differ from the bytes actually served.
    json manifest = {{"version", version},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server_.url("/pkg")}, {"signature", key_->sign(signed_package)}}}}}};
    serve_manifest(200, manifest.dump());
    HttpAnswer answer;
    answer.status = package_status;
    answer.body = std::move(package);
    server_.route("GET", "/pkg", answer);
  }

  // Runs one check to its end on the runtime.
  void run_check(bool manual) {
    // An accepted offer ends in the (fake) restart, which ends the task by throwing.
    (void)app_.handle().runtime().block_on(qv::run_update_check(app_.handle(), manual, settings()));
  }

  // True if any request the server has seen was for /pkg. The declined cases come before every
  // case that downloads, so a /pkg request seen at that point can only come from the declined
  // check itself.
  bool package_requested() const {
    for (const auto& request : server_.requests())
      if (request.target == "/pkg") return true;
    return false;
  }
};

TEST(UpdateTexts, UpToDateTextShowsTheCanonicalVersion) {
  // The canonical form puts the pre-release after '-' and the build after '+', and leaves both out
  // when they are empty.
  EXPECT_EQ(qv::format_up_to_date_text(fw::SemVer{0, 1, 5, {}, {}}), "지금 쓰는 0.1.5 이(가) 최신 버전입니다.");
  EXPECT_EQ(qv::format_up_to_date_text(fw::SemVer{1, 0, 0, "rc.1", "b.7"}),
            "지금 쓰는 1.0.0-rc.1+b.7 이(가) 최신 버전입니다.");
}

TEST_F(UpdateCheckTest, ManualAndAutomaticOutcomes) {
  // On a manual check that finds nothing newer, the box text is the one format_up_to_date_text
  // gives for 0.1.5.
  const std::string up_to_date = kTitle + " | 지금 쓰는 0.1.5 이(가) 최신 버전입니다.";
  const std::string release_json = "Could not fetch a valid release JSON from the remote";
  const std::string download_404 = "`Download request failed with status: 404 Not Found`";
  // dialogs lists only the boxes this case added. log lists every update-logger line. installed
  // means one more restart and kElf in the target.
  struct Case {
    std::string name;
    std::function<void(UpdateCheckTest&)> serve;
    std::optional<bool> answer;  // the user's answer to the question, if one is asked
    bool manual;
    std::vector<std::string> dialogs;
    std::vector<std::string> log;
    bool installed = false;
  };
  // A 204 answer means no update, the same as an equal version.
  const auto nothing = [](UpdateCheckTest& t) { t.serve_manifest(204, ""); };
  const auto same = [](UpdateCheckTest& t) {
    // A manifest with only the top-level url/signature pair. The version equals the running one,
    // so no offer is made and the address is never fetched.
    t.serve_manifest(200, json{{"version", "0.1.5"}, {"url", "https://x/"}, {"signature", "s"}}.dump());
  };
  const auto broken = [](UpdateCheckTest& t) { t.serve_manifest(500, "oops"); };
  // Leading v's are stripped, so the question still reads 0.1.6.
  const auto newer = [](UpdateCheckTest& t) { t.offer("vv0.1.6"); };
  const auto missing_package = [](UpdateCheckTest& t) { t.offer("0.1.6", 404); };
  // The signature covers kElf but the server sends kElf plus one byte, so verification fails after
  // the user accepts.
  const auto tampered = [](UpdateCheckTest& t) { t.offer("0.1.6", 200, kElf + "!", kElf); };
  // A manual check shows up-to-date and failure boxes; an automatic one only logs. Both ask the
  // question when something newer exists, and neither logs a line for a declined or installed
  // offer.
  const Case cases[] = {
      {"manual, nothing newer", nothing, std::nullopt, true, {up_to_date}, {"info: 최신 버전입니다"}},
      {"automatic, nothing newer", nothing, std::nullopt, false, {}, {"info: 최신 버전입니다"}},
      {"manual, same version", same, std::nullopt, true, {up_to_date}, {"info: 최신 버전입니다"}},
      {"manual, failure", broken, std::nullopt, true, {failure_box(release_json)},
       {"warning: 업데이트 확인 실패: " + release_json}},
      {"automatic, failure", broken, std::nullopt, false, {}, {"warning: 업데이트 확인 실패: " + release_json}},
      {"manual, declined", newer, false, true, {kQuestion}, {}},
      {"automatic, declined", newer, false, false, {kQuestion}, {}},
      {"manual, accepted", newer, true, true, {kQuestion}, {}, true},
      {"automatic, accepted", newer, true, false, {kQuestion}, {}, true},
      {"manual, accepted, package missing", missing_package, true, true, {kQuestion, failure_box(download_404)},
       {"warning: 업데이트 확인 실패: " + download_404}},
      {"automatic, accepted, package missing", missing_package, true, false, {kQuestion},
       {"warning: 업데이트 확인 실패: " + download_404}},
      {"automatic, accepted, package tampered", tampered, true, false, {kQuestion},
       {"warning: 업데이트 확인 실패: The signature verification failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same target content, so a replacement is visible and a refusal can
    // be told apart from an earlier case's install.
    qv::test::write_file(target_, "the running program");
    c.serve(*this);
    // The answer is queued before the check runs. Cases that ask no question queue nothing.
    if (c.answer) app_.backend().queue_dialog_answer(*c.answer);
    // The backend's restart count and dialog list grow across cases, so the case is measured
    // against these baselines.
    const int restarts_before = app_.backend().restarts();
    const std::size_t dialogs_before = app_.backend().dialogs().size();
    // Capturing starts here, so earlier cases' lines are not included.
    auto seen = qv::log::capture();

    run_check(c.manual);

    const auto all = describe(app_.backend().dialogs());
    // Only the dialogs added during this case are compared, sliced off after the baseline index.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(dialogs_before), all.end()),
              c.dialogs);
    EXPECT_EQ(update_lines(seen), c.log);
    EXPECT_EQ(app_.backend().restarts() - restarts_before, c.installed ? 1 : 0);
    // A failed download or verification leaves the running program's bytes in place.
    EXPECT_EQ(qv::test::read_file(target_), c.installed ? kElf : "the running program");
    if (c.answer == false) {
      EXPECT_FALSE(package_requested());
    }
    EXPECT_THAT(app_.backend().violations(), IsEmpty());
  }
}

// The handler throws for every box. The question fails, the check logs one warning with that
// error, then tries its failure box, which throws too without a second log line.
TEST_F(UpdateCheckTest, AFailedQuestionFailsTheCheckAndAFailedMessageIsIgnored) {
  offer("0.1.6");
  app_.backend().set_dialog_handler([](const MessageDialog&) -> bool { throw std::runtime_error("the box broke"); });
  auto seen = qv::log::capture();
  run_check(true);
  EXPECT_EQ(update_lines(seen), std::vector<std::string>{"warning: 업데이트 확인 실패: the box broke"});
  // The failure message was attempted (and failed as well) without harm.
  EXPECT_THAT(describe(app_.backend().dialogs()), ElementsAre(kQuestion, failure_box("the box broke")));
  // The question never got an answer, so nothing was downloaded or restarted.
  EXPECT_FALSE(package_requested());
  EXPECT_EQ(app_.backend().restarts(), 0);
}

TEST_F(UpdateCheckTest, TwoChecksAtOnceShowTwoQuestions) {
  offer("0.1.6");
  std::mutex mutex;
  std::condition_variable changed;
  int open = 0;
  bool both_seen = false;
  // Each box stays open until the other one has appeared too.
  app_.backend().set_dialog_handler([&](const MessageDialog&) {
    std::unique_lock lock(mutex);
    ++open;
    changed.notify_all();
    both_seen = changed.wait_for(lock, 10s, [&] { return open >= 2; }) || both_seen;
    return false;
  });
  // One manual and one automatic check run on their own threads, each blocking on the runtime.
  std::thread first([this] { run_check(true); });
  std::thread second([this] { run_check(false); });
  first.join();
  second.join();
  EXPECT_TRUE(both_seen);
  EXPECT_THAT(describe(app_.backend().dialogs()), ElementsAre(kQuestion, kQuestion));
  // Two requests means one manifest fetch per check and no /pkg download, since both declined.
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_THAT(app_.backend().violations(), IsEmpty());
}

TEST_F(UpdateCheckTest, SpawnedCheckUsesTheConfiguredEndpoint) {
  // The configured endpoint is read as it stands: an http one is refused before anything is
  // sent, through the check's failure path (its log line, a manual check's box).
  qv::test::HttpServer plain;
  // The plain server is reachable and routed, so a zero request count proves the address was
  // refused before connecting.
  plain.route("GET", "/desktop/latest.json", HttpAnswer{});
  const std::string endpoint = plain.url("/desktop/latest.json");
  // A separate app built from a configuration, so the spawned check reads its endpoint and key
  // from the updater plugin settings rather than from the fixture.
  auto context = fw::fake::test_context();
  context.config.plugins["updater"] = {{"endpoints", json::array({endpoint})},
                                       {"pubkey", key_->pubkey_base64()},
                                       {"windows", {{"installMode", "passive"}}}};
  fw::fake::TestApp app(std::move(context));
  auto seen = qv::log::capture();
  qv::spawn_update_check(app.handle(), true);
  // The spawned check runs in the background. The test waits up to 10 seconds for its failure line
  // and stops if the line never comes.
  ASSERT_TRUE(seen.wait_for("업데이트 확인 실패", 10s));
  // The runtime is shut down before the dialogs and log are read.
  app.handle().runtime().shutdown();
  const std::string refused = "unencrypted address refused: " + endpoint;
  EXPECT_EQ(update_lines(seen), std::vector<std::string>{"warning: 업데이트 확인 실패: " + refused});
  EXPECT_THAT(describe(app.backend().dialogs()), ElementsAre(failure_box(refused)));
  EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace
