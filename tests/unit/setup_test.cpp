// The start-up's registrations, the configuration thread and the setup step on the fake
// backend. The background work is replaced by recorders, so nothing leaves the machine;
// the probe is the real one pointed at a local server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/constants.hpp"
#include "fw/fake.hpp"
#include "src/desktop.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "src/navigation.hpp"
#include "src/wake.hpp"
#include "tests/support/env.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_app.hpp"

namespace qv {
// Gives the asset bundle that the context-thread tests build their configuration from.
const asset_bundle& fixture_bundle();
}

namespace {

using namespace std::chrono_literals;
using fw::fake::Call;
using qv::test::HttpAnswer;
using qv::test::HttpServer;
using qv::test::answer;
using qv::test::host_context;
using qv::test::url;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Sets (or unsets) QUORVEL_OFFLINE for one test.
class OfflineEnv : qv::test::ScopedEnv {
 public:
  explicit OfflineEnv(const std::optional<std::string>& value) : ScopedEnv("QUORVEL_OFFLINE", value) {}
};

// What the setup step started, from whichever thread it started it on. A test that lets
// the setup step start threads waits for them before this goes.
struct Started {
  // Guards every field below. The recorders run on threads the setup step starts, and each one
  // takes this lock before it touches a field.
  std::mutex mutex;
  // Notified after each record and after each body lowers inside. wait and the destructor then
  // check their conditions again.
  std::condition_variable changed;
  int probes = 0;
  // The core of each app handle given to the account body. The tests compare it with the test
  // app's core to show that the same app was passed on.
  std::vector<std::shared_ptr<fw::AppCore>> account;
  std::vector<std::thread::id> account_threads;
  // Holds the receiver given to the account body, so it outlives that body and a test can still
  // see a wake arrive.
  std::optional<qv::WakeReceiver> receiver;
  std::vector<std::shared_ptr<fw::AppCore>> snapshot;
  std::vector<std::thread::id> snapshot_threads;
  std::vector<bool> update_checks;  // the manual flag of each
  // True: the account and snapshot bodies stay until both have begun, so that both threads
  // are alive at once (an ended thread's id can be given to the next one).
  bool meet = false;
  // Raised when an account or snapshot body enters and lowered in stay. The destructor waits for
  // it to reach zero because the bodies hold a reference to this object.
  int inside = 0;  // bodies still running on their threads

  ~Started() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return inside == 0; });
  }

  // Called by the account and snapshot bodies, with the lock held, once they have recorded.
  void stay(std::unique_lock<std::mutex>& lock) {
    changed.notify_all();
    // With meet set, a body blocks here until both kinds have recorded. wait_for releases the lock
    // while it blocks, so the other body can record. Both threads are then alive at once, so their
    // ids must differ.
    if (meet) changed.wait_for(lock, 5s, [&] { return !account.empty() && !snapshot.empty(); });
    // Lowered only after any meeting wait, so the destructor also waits for bodies that are still
    // meeting.
    --inside;
    changed.notify_all();
  }

  // Returns the last result of done, which is false on timeout. done runs with mutex held, so it
  // may read the fields directly.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
};

// Builds the StartWork that the setup step runs. Every entry records into started, and only the
// probe does real work, by calling the given function. The entries capture started by reference,
// so it must outlive every thread the setup step starts.
qv::StartWork recording(Started& started, std::function<bool()> probe) {
  return qv::StartWork{
      .probe =
          [&started, probe] {
            {
              std::lock_guard lock(started.mutex);
              ++started.probes;
            }
            // The count is taken under the lock, but the given probe runs after the lock is
            // released. A slow network probe therefore blocks no recorder.
            return probe();
          },
      .account =
          [&started](fw::AppHandle app, qv::WakeReceiver receiver) {
            std::unique_lock lock(started.mutex);
            ++started.inside;
            started.account.push_back(app.core());
            started.account_threads.push_back(std::this_thread::get_id());
            // The receiver is moved into the shared record. Left in the parameter, it would be
            // destroyed when this body returns.
            started.receiver.emplace(std::move(receiver));
            started.stay(lock);
          },
      .snapshot =
          [&started](fw::AppHandle app) {
            std::unique_lock lock(started.mutex);
            ++started.inside;
            started.snapshot.push_back(app.core());
            started.snapshot_threads.push_back(std::this_thread::get_id());
            started.stay(lock);
          },
      .update_check =
          [&started](const fw::AppHandle&, bool manual) {
            std::lock_guard lock(started.mutex);
            started.update_checks.push_back(manual);
            // update_check never raises inside, so neither stay nor the destructor waits on it.
            started.changed.notify_all();
          },
  };
}

// ---- the mode decision --------------------------------------------------------------------

TEST(StartMode, OnlyExactlyOneForcesOfflineWithoutProbing) {
  struct Case {
    const char* name;
    std::optional<std::string_view> env;
    bool probed;
  };
  // Only the exact text "1" forces offline and skips the probe. Any other value probes just as if
  // the variable were unset: empty, padded, "01", "11" or "1" with a newline. Each case runs with
  // the site up and down, and mode is Online only when it was probed and reachable.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, true}, {"1", "1", false},    {"0", "0", true},     {"true", "true", true},
      {"yes", "yes", true},          {" 1", " 1", true},   {"1 ", "1 ", true},   {"11", "11", true},
      {"empty", "", true},           {"1\\n", "1\n", true}, {"01", "01", true},
  };
  for (const auto& c : cases) {
    for (bool reachable : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (reachable ? ", site up" : ", site down"));
      int probes = 0;
      const auto mode = qv::decide_start_mode(c.env, [&] {
        ++probes;
        return reachable;
      });
      EXPECT_EQ(probes, c.probed ? 1 : 0);
      const bool online = c.probed && reachable;
      EXPECT_EQ(mode, online ? qv::StartMode::Online : qv::StartMode::Offline);
    }
  }
}

// ---- the setup step -----------------------------------------------------------------------

class Setup : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: t first, then started, whose destructor waits for
  // running bodies, then server.
  HttpServer server;
  Started started;
  fw::fake::TestApp t{host_context()};

  // The real probe, against the local server.
  std::function<bool()> local_probe() {
    // The server's URL is copied into the lambda, so the probe reads nothing from the fixture when
    // it runs.
    return [origin = server.url()] { return qv::site_reachable_at(origin); };
  }
  fw::fake::Backend& backend() { return t.backend(); }
};

TEST_F(Setup, ForcedOfflineAsksNothingAndOpensTheBundle) {
  server.route("GET", "/healthz", answer(204));
  OfflineEnv env("1");
  auto seen = qv::log::capture();
  auto done = qv::setup_app_with(t.app(), recording(started, local_probe()));
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(started.probes, 0);
  // The probe's answer is never asked for, so the route set above goes unused in this test.
  EXPECT_EQ(server.request_count(), 0u) << "an offline start sends no request";
  EXPECT_THAT(seen.lines(), ElementsAre("[info] [quorvel_desktop_lib] 다온비 연결 확인: 오프라인"));
  auto window = backend().window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url.str(), std::string(qv::BUNDLE_ORIGIN) + "/index.html");

  // The account thread starts in every mode, on a thread of its own, with this app.
  ASSERT_TRUE(started.wait([&] { return !started.account.empty(); }));
  EXPECT_EQ(started.account.front(), t.handle().core());
  EXPECT_NE(started.account_threads.front(), std::this_thread::get_id());
  EXPECT_THAT(started.update_checks, IsEmpty());
  // A false result after 200 ms shows that no snapshot body recorded within that time.
  EXPECT_FALSE(started.wait([&] { return !started.snapshot.empty(); }, 200ms)) << "offline starts no refresh";
}

TEST_F(Setup, AReachableSiteStartsOnlineWithTheRefreshAndTheUpdateCheck) {
  server.route("GET", "/healthz", answer(204));
  // The two bodies wait for each other, so the thread-id check at the end compares two live
  // threads.
  started.meet = true;
  OfflineEnv env(std::nullopt);
  auto seen = qv::log::capture();
  auto done = qv::setup_app_with(t.app(), recording(started, local_probe()));
  ASSERT_TRUE(done) << done.error();

  // The one request is the real probe's. A 204 from /healthz counts as reachable.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_THAT(seen.lines(), ElementsAre("[info] [quorvel_desktop_lib] 다온비 연결 확인: 온라인"));
  auto window = backend().window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, url(std::string(qv::SITE_URL)));

  ASSERT_TRUE(started.wait([&] { return !started.account.empty() && !started.snapshot.empty(); }));
  // Held while the vectors are read, because the bodies may still be running their stay step.
  std::lock_guard lock(started.mutex);
  EXPECT_EQ(started.snapshot.size(), 1u);
  EXPECT_EQ(started.snapshot.front(), t.handle().core());
  EXPECT_NE(started.snapshot_threads.front(), std::this_thread::get_id());
  EXPECT_NE(started.snapshot_threads.front(), started.account_threads.front());
  EXPECT_EQ(started.account.size(), 1u);
  // A false entry means the automatic check, not a manual one.
  EXPECT_EQ(started.update_checks, std::vector<bool>{false}) << "one automatic (not manual) check";
}

TEST_F(Setup, AnUnhealthySiteOrAnyOtherValueOfTheVariableProbesAndFallsBackOffline) {
  server.route("GET", "/healthz", answer(503));
  // Every value probes, and the 503 answer makes the site count as unreachable. Each value
  // therefore ends on the bundle's index.html. A fresh TestApp and Started for each value keep the
  // runs apart.
  for (std::optional<std::string> value : {std::optional<std::string>(" 1"), std::optional<std::string>("true"),
                                            std::optional<std::string>(std::nullopt)}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    fw::fake::TestApp app{host_context()};
    Started these;
    OfflineEnv env(value);
    // One server serves every value, so each run's request count is compared with the count before
    // it.
    const auto before = server.request_count();
    auto done = qv::setup_app_with(app.app(), recording(these, local_probe()));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(app.backend().window("main")->url.str(), std::string(qv::BUNDLE_ORIGIN) + "/index.html");
    ASSERT_TRUE(these.wait([&] { return !these.account.empty(); }));
    EXPECT_THAT(these.update_checks, IsEmpty());
  }
}

TEST_F(Setup, TheWindowHasExactlyItsSettings) {
  OfflineEnv env("1");
  ASSERT_TRUE(qv::setup_app_with(t.app(), recording(started, [] { return false; })));
  auto window = backend().window("main");
  ASSERT_TRUE(window);
  const fw::WindowSettings& s = window->settings;
  EXPECT_EQ(s.label, "main");
  // The start page is a BundlePage holding a path relative to the bundle, not a URL.
  ASSERT_TRUE(std::holds_alternative<fw::BundlePage>(s.start));
  EXPECT_EQ(std::get<fw::BundlePage>(s.start).path, "index.html");
  EXPECT_EQ(s.init_script, qv::INIT_SCRIPT);
  EXPECT_EQ(s.init_script.size(), 162u);
  EXPECT_EQ(s.init_script,
            "\ndocument.addEventListener('DOMContentLoaded', function () {\n"
            "  document.querySelectorAll('.desktopDl').forEach(function (el) { el.style.display = 'none'; });\n"
            "});\n");
  EXPECT_EQ(s.title, "다온비");
  EXPECT_EQ(s.save_dialog_title, "다른 이름으로 저장");
  EXPECT_EQ(s.inner_size.width, 1280);
  EXPECT_EQ(s.inner_size.height, 860);
  EXPECT_EQ(s.min_inner_size.width, 400);
  EXPECT_EQ(s.min_inner_size.height, 600);
  ASSERT_TRUE(s.on_navigation);
  ASSERT_TRUE(s.on_new_window);
  // What the top frame shows without asking the filter: every row of IN_APP_HOSTS that
  // names a host (about:blank names none).
  std::vector<std::pair<std::string, std::string>> hosts;
  for (const fw::PageHost& host : s.top_frame_hosts) hosts.emplace_back(host.scheme, host.host);
  EXPECT_THAT(hosts, ElementsAre(Pair("http", "qvapp.localhost"), Pair("qvapp", "localhost"),
                                 Pair("https", std::string(qv::SITE_BARE_HOST)), Pair("https", "nid.naver.com"),
                                 Pair("https", std::string(qv::SITE_HOST)), Pair("https", "kauth.kakao.com"),
                                 Pair("https", "accounts.kakao.com"), Pair("https", "accounts.google.com")));

  // The handlers are the navigation policy, reaching this app's opener.
  EXPECT_EQ(backend().page_navigates("main", url("qvapp://localhost/c/bmi")), true);
  // A navigation to an outside URL is refused and handed to the opener instead, which is why it
  // shows up in opened_urls.
  EXPECT_EQ(backend().page_navigates("main", url("https://example.com/x")), false);
  EXPECT_EQ(backend().page_opens_window("main", url(std::string(qv::SITE_URL)), "_blank"),
            fw::NewWindowResponse::Deny);
  // about:blank is denied like the site URL, but unlike it, it never reaches the opener.
  EXPECT_EQ(backend().page_opens_window("main", url("about:blank")), fw::NewWindowResponse::Deny);
  EXPECT_THAT(backend().opened_urls(), ElementsAre("https://example.com/x", std::string(qv::SITE_URL)));
  // The navigation that was allowed has been applied to the fake window.
  EXPECT_EQ(backend().window("main")->url.str(), "qvapp://localhost/c/bmi");
  // The account thread records into this test's fixture: it must have done so before the
  // fixture goes.
  EXPECT_TRUE(started.wait([&] { return !started.account.empty(); }));
}

TEST_F(Setup, StepsRunInOrderAndTheWakeChannelReachesTheAccountThread) {
  OfflineEnv env("1");
  ASSERT_TRUE(qv::setup_app_with(t.app(), recording(started, [] { return false; })));
  std::vector<std::string> ops;
  // Other backend calls may come in between. Only these four ops are kept and their order is
  // checked.
  for (const Call& call : backend().calls())
    if (call.op == "create_window" || call.op == "build_tray" || call.op == "install_shortcuts" ||
        call.op == "register_shortcut")
      ops.push_back(call.op);
  EXPECT_THAT(ops, ElementsAre("create_window", "build_tray", "install_shortcuts", "register_shortcut"));
  EXPECT_TRUE(backend().tray());
  EXPECT_TRUE(backend().shortcut_facility_installed());

  ASSERT_TRUE(started.wait([&] { return started.receiver.has_value(); }));
  // send_wake takes no argument, so the message can reach the recorded receiver only through the
  // channel that the setup step connected.
  qv::send_wake();
  std::lock_guard lock(started.mutex);
  EXPECT_EQ(started.receiver->wait_for(2s), qv::WakeReceiver::Wait::Message)
      << "WAKE_SENDER holds the sender of the account thread's receiver";
}

TEST_F(Setup, AFailingStepIsTheSetupsErrorAndStopsWhatFollows) {
  struct Case {
    const char* op;
    std::vector<std::string> made;  // of window, tray, shortcut: what exists afterwards
  };
  const std::vector<Case> cases = {
      {"create_window", {}},
      {"build_tray", {"window"}},
      {"install_shortcuts", {"window", "tray"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    fw::fake::TestApp app{host_context()};
    Started these;
    OfflineEnv env("1");
    // fail_next makes the named backend op fail once. The setup's error must carry that message,
    // and only the earlier steps may have left something. For example, a failing build_tray leaves
    // just the window.
    app.backend().fail_next(c.op, std::string("scripted failure of ") + c.op);
    auto done = qv::setup_app_with(app.app(), recording(these, [] { return true; }));
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr(std::string("scripted failure of ") + c.op));
    std::vector<std::string> made;
    if (app.backend().window("main")) made.push_back("window");
    if (app.backend().tray()) made.push_back("tray");
    if (app.backend().shortcut_facility_installed()) made.push_back("shortcut");
    EXPECT_EQ(made, c.made);
    // After a failed step, no account body records within 100 ms.
    EXPECT_FALSE(these.wait([&] { return !these.account.empty(); }, 100ms)) << "no thread after a failed step";
  }
}

// ---- the start-up -------------------------------------------------------------------------

TEST(StartUp, RegistersTheFacilitiesInOrderAndTheHandlers) {
  qv::AppLink link;
  // With default_facilities off, only what register_app registers is initialized, so the
  // init_facility calls list exactly its facilities in that order.
  fw::fake::TestApp t{host_context(), {.default_facilities = false,
                                       .configure = [&link](fw::Builder& b) { qv::register_app(b, link); }}};
  // The handle exists only after the TestApp is built, so link is bound after register_app has
  // been given it.
  link.bind(t.handle());
  std::vector<std::string> facilities;
  for (const Call& call : t.backend().calls("init_facility")) facilities.push_back(call.target);
  std::vector<std::string> expected;
  for (auto f : {fw::Facility::SingleInstance, fw::Facility::Dialogs, fw::Facility::Opener,
                 fw::Facility::Notifications, fw::Facility::Updater})
    expected.emplace_back(fw::fake::facility_name(f));
  EXPECT_EQ(facilities, expected);
  EXPECT_TRUE(t.handle().core()->setup);

  // The dispatcher is the host's.
  auto reply = t.backend().invoke({.command = "load_local"});
  ASSERT_TRUE(reply.settled());
  EXPECT_TRUE(reply.ok()) << reply.value();
  EXPECT_TRUE(reply.value().is_null());

  // A second start only brings the window forward; its arguments and folder are unused.
  fw::WindowSettings main;
  main.label = "main";
  main.start = fw::BundlePage{"index.html"};
  ASSERT_TRUE(t.handle().create_window(std::move(main)));
  ASSERT_TRUE(t.backend().set_visible("main", false));
  ASSERT_TRUE(t.backend().set_minimized("main", true));
  t.backend().clear_calls();
  // The arguments carry a URL and a file path. Neither is opened or loaded, as the empty
  // opened_urls and the unchanged window URL show.
  ASSERT_TRUE(t.backend().second_instance({"quorvel", "https://evil.example/", "/tmp/x.json"}, "/elsewhere"));
  auto window = t.backend().window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(window->url.str(), "qvapp://localhost/index.html");
  EXPECT_THAT(t.backend().opened_urls(), IsEmpty());

  // Window events reach the host's handler: closing hides to the tray.
  ASSERT_TRUE(qv::build_tray(t.handle()));
  auto closed = t.backend().window_event("main", fw::WindowEvent::Kind::CloseRequested);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->close_prevented);
  EXPECT_TRUE(t.backend().window("main"));
  EXPECT_FALSE(t.backend().window("main")->visible);
}

// The stack size of the calling thread as the system gave it.
std::size_t own_stack_size() {
  std::size_t size = 0;
  pthread_attr_t attributes;
  // pthread_getattr_np is a glibc extension. If it fails, size stays 0.
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

// New threads get a 1 MiB stack by default while it lives. The usual default follows
// `ulimit -s`, often 8 MiB itself, which would hide a thread that asks for no size.
class SmallDefaultStack {
 public:
  SmallDefaultStack() {
    // The current default is saved, so the destructor can put it back for later tests.
    pthread_getattr_default_np(&saved_);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 1024 * 1024);
    pthread_setattr_default_np(&small);
    pthread_attr_destroy(&small);
  }
  ~SmallDefaultStack() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  SmallDefaultStack(const SmallDefaultStack&) = delete;
  SmallDefaultStack& operator=(const SmallDefaultStack&) = delete;

 private:
  pthread_attr_t saved_;
};

// First it proves the shrunken default is in effect: a plain thread's stack must be smaller than
// CONTEXT_THREAD_STACK. The context thread must then report at least that size, which only an
// explicit request can give. 8'388'608 is 8 × 1024 × 1024.
TEST(ContextThread, RunsTheBuilderOnAnEightMebibyteStack) {
  SmallDefaultStack small_default;
  std::size_t plain = 0;
  std::thread([&plain] { plain = own_stack_size(); }).join();
  ASSERT_LT(plain, qv::CONTEXT_THREAD_STACK) << "the default stack did not shrink; the case proves nothing";

  std::size_t stack = 0;
  std::thread::id runner;
  // The custom body records its stack and thread, then passes on to context_thread_body, so the
  // result is still a real context.
  auto context = qv::context_thread(qv::fixture_bundle(), [&](const qv::asset_bundle& bundle) {
    stack = own_stack_size();
    runner = std::this_thread::get_id();
    return qv::context_thread_body(bundle);
  });
  ASSERT_TRUE(context) << context.error();
  EXPECT_GE(stack, qv::CONTEXT_THREAD_STACK);
  EXPECT_EQ(qv::CONTEXT_THREAD_STACK, 8'388'608u);
  EXPECT_NE(runner, std::this_thread::get_id());
  EXPECT_EQ(context->config.identifier, qv::IDENTIFIER);

  // The default body is the configuration builder itself.
  auto built = qv::context_thread(qv::fixture_bundle());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->config.identifier, qv::IDENTIFIER);
  EXPECT_TRUE(built->assets);
}

TEST(ContextThread, ABuilderThatThrowsGivesOneLine) {
  // A thrown exception's message is folded onto one line: "icon data\ncorrupt" becomes "icon data
  // corrupt".
  auto failed = qv::context_thread(qv::fixture_bundle(), [](const qv::asset_bundle&) -> fw::app_context {
    throw std::runtime_error("icon data\ncorrupt");
  });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("icon data corrupt"));
  EXPECT_THAT(failed.error(), HasSubstr("설정"));
  EXPECT_EQ(failed.error().find('\n'), std::string::npos);

  // A thrown value that is not an exception still gives a non-empty error instead of escaping the
  // thread.
  auto odd = qv::context_thread(qv::fixture_bundle(), [](const qv::asset_bundle&) -> fw::app_context { throw 5; });
  ASSERT_FALSE(odd);
  EXPECT_FALSE(odd.error().empty());
}

}  // namespace
