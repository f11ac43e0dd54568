// The framework's application core, its bridge pieces, and the fake backend it is
// tested on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "fw/app.hpp"
#include "fw/bridge.hpp"
#include "fw/fake.hpp"
#include "tests/support/env.hpp"
#include "tests/support/test_app.hpp"

namespace {

using fw::fake::Call;
using fw::fake::TestApp;
using qv::test::EnvGuard;
using qv::test::url;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Registers single_instance with a handler that does nothing, then dialogs, opener, notifications
// and updater; StopsAtTheFirstFailure lists the facilities in this same order.
fw::Builder all_facilities(std::shared_ptr<fw::fake::Backend> backend) {
  fw::Builder builder(std::move(backend));
  builder.single_instance([](const fw::AppHandle&, std::vector<std::string>, std::string) {})
      .dialogs()
      .opener()
      .notifications()
      .updater();
  return builder;
}

// A message dialog with only its title set; the title is how violations name a dialog.
fw::MessageDialog dialog(std::string title) {
  fw::MessageDialog d;
  d.title = std::move(title);
  return d;
}

fw::WindowSettings main_window(fw::NavigationHandler on_navigation = {}) {
  fw::WindowSettings settings;
  settings.label = "main";
  settings.start = fw::BundlePage{"index.html"};
  settings.title = "다온비";
  settings.on_navigation = std::move(on_navigation);
  return settings;
}

// ---- Building ---------------------------------------------------------------------------

TEST(Builder, InitialisesTheBackendThenEveryFacilityInRegistrationOrder) {
  auto backend = std::make_shared<fw::fake::Backend>();
  // Registration order differs from the enum's, and the build must follow it; a
  // facility registered twice is initialised once, in its first place.
  fw::Builder builder(backend);
  // notifications is registered twice; the expected calls show it initialised once, in first
  // place.
  builder.notifications().single_instance({}).updater().dialogs().notifications();
  auto app = builder.build(fw::fake::test_context());
  ASSERT_TRUE(app) << app.error();
  EXPECT_THAT(backend->calls(), ElementsAre(Call{"init"}, Call{"init_facility", "notifications"},
                                            Call{"init_facility", "single_instance"},
                                            Call{"init_facility", "updater"}, Call{"init_facility", "dialogs"}));
  // The runtime exists and runs blocking work.
  auto answer = app->handle().runtime().spawn_blocking([] { return 42; }).get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  app->handle().runtime().shutdown();
}

TEST(Builder, StopsAtTheFirstFailure) {
  const std::vector<std::string> facilities = {"single_instance", "dialogs", "opener", "notifications", "updater"};
  // For each position, the backend fails only that facility's init: failing at 2 ("opener") must
  // leave exactly three init_facility calls, the last one for opener.
  for (std::size_t failing = 0; failing < facilities.size(); ++failing) {
    SCOPED_TRACE(facilities[failing]);
    auto backend = std::make_shared<fw::fake::Backend>();
    // The third argument aims the failure at one target, so the facilities before it initialise
    // normally.
    backend->fail_next("init_facility", "facility broke", facilities[failing]);
    auto app = all_facilities(backend).build(fw::fake::test_context());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "facility broke");
    const auto initialised = backend->calls("init_facility");
    ASSERT_EQ(initialised.size(), failing + 1);  // nothing after the failing one
    EXPECT_EQ(initialised.back().target, facilities[failing]);
  }
}

TEST(Builder, ABackendThatCannotStartInitialisesNoFacility) {
  auto backend = std::make_shared<fw::fake::Backend>();
  // Failing the backend's own init stops the build before any facility, and the builder returns
  // that error text.
  backend->fail_next("init", "no display");
  auto app = all_facilities(backend).build(fw::fake::test_context());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "no display");
  EXPECT_TRUE(backend->calls("init_facility").empty());
}

// With another instance running, the fake ends the build by throwing ProcessEnded with code 0 and
// no restart; single_instance is registered first, so no other facility is ever initialised.
TEST(Builder, ASecondStartEndsBeforeAnyOtherFacility) {
  auto backend = std::make_shared<fw::fake::Backend>();
  backend->set_other_instance_running(true);
  auto builder = all_facilities(backend);
  try {
    (void)builder.build(fw::fake::test_context());
    FAIL() << "the second start went on";
  } catch (const fw::fake::ProcessEnded& ended) {
    EXPECT_EQ(ended.code, 0);
    EXPECT_FALSE(ended.restart);
  }
  EXPECT_THAT(backend->calls(), ElementsAre(Call{"init"}, Call{"init_facility", "single_instance"}));
  EXPECT_THAT(backend->exit_codes(), ElementsAre(0));
}

// A builder yields one app: the second build returns an error.
TEST(Builder, BuildsOnce) {
  auto backend = std::make_shared<fw::fake::Backend>();
  fw::Builder builder(backend);
  auto first = builder.build(fw::fake::test_context());
  ASSERT_TRUE(first);
  auto second = builder.build(fw::fake::test_context());
  EXPECT_FALSE(second);
  first->handle().runtime().shutdown();
}

// ---- Running --------------------------------------------------------------------------

TEST(App, RunCallsTheSetupStepOnceOnTheLoopAndGivesTheExitCode) {
  // Exiting inside setup sets run's result: no exit gives 0, exit(7) gives 7, exit(0) gives 0.
  struct Case {
    const char* name;
    std::optional<int> exit_in_setup;
    int expected;
  };
  for (const Case& c : {Case{"no exit", std::nullopt, 0}, Case{"exit 7", 7, 7}, Case{"exit 0", 0, 0}}) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    bool on_loop = false;
    TestApp t(fw::fake::test_context(), {.configure = [&](fw::Builder& builder) {
                builder.setup([&](fw::App& app) -> fw::Result<> {
                  ++runs;
                  on_loop = app.handle().on_event_loop_thread();
                  if (c.exit_in_setup) app.handle().exit(*c.exit_in_setup);
                  return {};
                });
              }});
    // Setup is deferred until run starts the loop.
    EXPECT_EQ(runs, 0) << "setup ran before the loop";
    EXPECT_EQ(t.app().run(), c.expected);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(on_loop);
  }
}

TEST(AppDeathTest, ASetupErrorEndsTheProcessWithItsText) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary instead
  // of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A setup step that fails ends the process with exit code 1 and its error text on stderr.
  EXPECT_EXIT(
      {
        TestApp t(fw::fake::test_context(), {.configure = [](fw::Builder& builder) {
                    builder.setup([](fw::App&) -> fw::Result<> { return fw::fail("트레이를 만들지 못함"); });
                  }});
        t.app().run();
        std::exit(0);  // not reached when the error is fatal
      },
      ::testing::ExitedWithCode(1), HasSubstr("트레이를 만들지 못함"));
}

// ---- Handles and windows ------------------------------------------------------------------

TEST(AppHandle, FindsWindowsByLabelAndForwardsTheirRequests) {
  TestApp t;
  auto app = t.handle();
  EXPECT_FALSE(app.get_window("main"));
  std::vector<std::string> filtered;
  // The handler records every target and accepts only the qvapp scheme; both navigate calls below
  // still return success.
  ASSERT_TRUE(app.create_window(main_window([&](const fw::Url& target) {
    filtered.push_back(target.str());
    return target.scheme() == "qvapp";
  })));
  // A second window of an existing label is refused, and lookups compare labels case-sensitively.
  EXPECT_FALSE(app.create_window(main_window())) << "a second window of the same label";
  EXPECT_FALSE(app.get_window("Main")) << "labels compare exactly";

  auto window = app.get_window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url()->str(), "qvapp://localhost/index.html");
  t.backend().set_minimized("main", true);
  // Cleared after the setup so the expected list holds only the requests below.
  t.backend().clear_calls();

  EXPECT_TRUE(window->unminimize());
  EXPECT_TRUE(window->show());
  EXPECT_TRUE(window->set_focus());
  EXPECT_TRUE(window->eval("1+1"));
  EXPECT_TRUE(window->navigate(url("https://www.quorvel.com/")));  // refused by the handler
  EXPECT_TRUE(window->navigate(url("qvapp://localhost/x")));
  // The backend sees each request in order, the refused navigation included; the state below shows
  // only the accepted one took effect.
  EXPECT_THAT(t.backend().calls(),
              ElementsAre(Call{"unminimize", "main"}, Call{"show", "main"}, Call{"set_focus", "main"},
                          Call{"eval", "main", "1+1"}, Call{"navigate", "main", "https://www.quorvel.com/"},
                          Call{"navigate", "main", "qvapp://localhost/x"}));
  EXPECT_THAT(filtered, ElementsAre("https://www.quorvel.com/", "qvapp://localhost/x"));
  auto state = t.backend().window("main");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->minimized);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->focused);
  EXPECT_EQ(state->url.str(), "qvapp://localhost/x");
  EXPECT_THAT(state->scripts, ElementsAre("1+1"));

  EXPECT_TRUE(window->hide());
  EXPECT_FALSE(t.backend().window("main")->visible);
  // A window that is gone answers every request with an error.
  ASSERT_TRUE(t.backend().window_event("main", fw::WindowEvent::Kind::CloseRequested));
  EXPECT_FALSE(app.get_window("main"));
  EXPECT_FALSE(window->show());
  EXPECT_FALSE(window->url());
}

// The data folder is the user data folder joined with the app identifier; a failing user data
// lookup passes its text on, and an empty identifier is refused.
TEST(AppHandle, AppDataDirIsTheUserDataFolderJoinedWithTheIdentifier) {
  TestApp t(fw::fake::test_context("com.quorvel.desktop"));
  auto dir = t.handle().app_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, t.data_home() / "com.quorvel.desktop");

  t.backend().fail_next("user_data_dir", "no data folder");
  auto failed = t.handle().app_data_dir();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no data folder");

  TestApp nameless(fw::fake::test_context(""));
  EXPECT_FALSE(nameless.handle().app_data_dir()) << "files would land loose in the data folder";
}

// XDG_DATA_HOME is used only when set to an absolute path; otherwise an absolute HOME gives
// HOME/.local/share, and with no usable HOME the error names HOME.
TEST(Backend, DefaultUserDataFolderFollowsTheXdgRules) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;  // nothing: an error
  };
  const std::vector<Case> cases = {
      {"absolute XDG_DATA_HOME", "/srv/data", "/home/u", "/srv/data"},
      {"relative XDG_DATA_HOME is ignored", "rel/data", "/home/u", "/home/u/.local/share"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/u", "/home/u/.local/share"},
      {"no XDG_DATA_HOME", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"no HOME either", std::nullopt, std::nullopt, std::nullopt},
      {"relative HOME", std::nullopt, "somewhere", std::nullopt},
      {"XDG_DATA_HOME without HOME", "/srv/data", std::nullopt, "/srv/data"},
  };
  // The guard is given both names before the loop changes either.
  EnvGuard guard({"XDG_DATA_HOME", "HOME"});
  fw::fake::Backend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard::set("XDG_DATA_HOME", c.xdg);
    EnvGuard::set("HOME", c.home);
    // The qualified name calls the base class's user_data_dir directly, without virtual dispatch,
    // so the real lookup runs on the environment and not the fake's scripted answer.
    auto dir = backend.fw::Backend::user_data_dir();
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_THAT(dir.error(), HasSubstr("HOME"));
    }
  }
}

// ---- Bridge -----------------------------------------------------------------------------

TEST(Responder, TheFirstAnswerWins) {
  // However the answers mix, the sink hears only the first, e.g. resolve(1) then reject("late")
  // delivers ok with "1".
  struct Case {
    const char* name;
    std::vector<std::pair<bool, nlohmann::json>> answers;
  };
  const std::vector<Case> cases = {
      {"resolve then reject", {{true, 1}, {false, "late"}}},
      {"reject then resolve", {{false, "refused"}, {true, 2}}},
      {"resolve twice", {{true, "first"}, {true, "second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<bool, std::string>> seen;
    fw::Responder responder([&](fw::Answer answer) { seen.emplace_back(answer.ok, answer.json()); });
    EXPECT_FALSE(responder.settled());
    // Calls resolve or reject on the same responder by each pair's flag.
    for (const auto& [ok, value] : c.answers) ok ? responder.resolve(value) : responder.reject(value);
    EXPECT_TRUE(responder.settled());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.answers[0].first);
    EXPECT_EQ(seen[0].second, c.answers[0].second.dump());
  }
}

// Sixteen threads each answer through their own copy, odd ones resolving and even ones rejecting;
// the sink must run exactly once, so the copies share one settled state.
TEST(Responder, SettlesOnceUnderContentionAndCopiesShareTheState) {
  std::atomic<int> sunk{0};
  fw::Responder responder([&](fw::Answer) { ++sunk; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([copy = responder, i] { i % 2 ? copy.resolve(i) : copy.reject(i); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sunk.load(), 1);
  EXPECT_TRUE(responder.settled());

  // A responder built with no sink ignores answers and never counts as settled.
  fw::Responder nobody;  // no sink: answering is harmless
  nobody.resolve(1);
  EXPECT_FALSE(nobody.settled());
}

// Every answer reaches the sink as the JSON text the page receives; a text answer comes
// as the text itself, and gives the bytes of the same text as a value.
TEST(Responder, WritesTheAnswerAsJsonText) {
  // The cases cover a text, the same text as a JSON string value, an object whose keys come out
  // sorted, and refusals and values with bytes that are not valid UTF-8, each replaced by U+FFFD's
  // bytes EF BF BD.
  const std::string text = "{\"saved\":[\"셈\"]}\n";
  const struct {
    const char* name;
    std::function<void(const fw::Responder&)> answer;
    bool ok;
    std::string json;
  } cases[] = {
      {"a text", [&](const fw::Responder& r) { r.resolve_string(text); }, true, R"("{\"saved\":[\"셈\"]}\n")"},
      {"the same text as a value", [&](const fw::Responder& r) { r.resolve(text); }, true,
       R"("{\"saved\":[\"셈\"]}\n")"},
      {"a value", [](const fw::Responder& r) { r.resolve(nlohmann::json{{"b", 1}, {"a", {nullptr, false}}}); }, true,
       R"({"a":[null,false],"b":1})"},
      {"a refusal", [](const fw::Responder& r) { r.reject("저장할 데이터가 너무 큽니다"); }, false,
       "\"저장할 데이터가 너무 큽니다\""},
      {"a refusal with broken UTF-8", [](const fw::Responder& r) { r.reject("bad \xFF text"); }, false,
       "\"bad \xEF\xBF\xBD text\""},
      {"broken UTF-8 inside a value", [](const fw::Responder& r) { r.resolve(nlohmann::json{{"k", "\xC0"}}); }, true,
       "{\"k\":\"\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::pair<bool, std::string>> seen;
    // Answers through a temporary responder; the sink stores the result, so seen is set once the
    // call returns.
    c.answer(fw::Responder([&](fw::Answer answer) { seen.emplace(answer.ok, answer.json()); }));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, c.ok);
    EXPECT_EQ(seen->second, c.json);
  }
}

// A text answer is handed on as the text, for the backend to write out as it sends it;
// broken UTF-8 in it is mended first, as in any other answer.
TEST(Responder, HandsATextAnswerOnAsTheText) {
  // A text answer keeps Form::String and hands on the raw text, not a JSON literal; each invalid
  // byte is replaced on its own, so "\xFF\xC0" becomes two replacement characters.
  const struct {
    const char* name;
    std::string text;
    std::string handed;
  } cases[] = {
      {"a store", "{\"saved\":[\"셈\"]}\n", "{\"saved\":[\"셈\"]}\n"},
      {"broken UTF-8", "a\xFF\xC0" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fw::Answer> seen;
    fw::Responder([&](fw::Answer answer) { seen = std::move(answer); }).resolve_string(c.text);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->ok);
    EXPECT_EQ(seen->form, fw::Answer::Form::String);
    EXPECT_EQ(seen->text, c.handed);
  }
}

TEST(Invoke, CommandNotFoundTextNamesTheCommand) {
  // The command name keeps its exact case in the text.
  EXPECT_EQ(fw::command_not_found_text("save_Local"), "command save_Local not found");
}

// ---- The fake backend's loop ---------------------------------------------------------------

TEST(FakeLoop, TheCreatingThreadAndPostedJobsCountAsTheLoop) {
  // The thread that built the fake backend counts as the loop thread, and so does any job it runs;
  // the job posted from the worker has already run when the join returns.
  fw::fake::Backend backend;
  EXPECT_TRUE(backend.on_event_loop_thread());
  bool other_thread = true, inside_job = false;
  std::thread([&] {
    other_thread = backend.on_event_loop_thread();
    backend.post([&] { inside_job = backend.on_event_loop_thread(); });
  }).join();
  EXPECT_FALSE(other_thread);
  EXPECT_TRUE(inside_job);
}

// Four threads post 500 jobs each, 2000 in all; the busy flag would count any job that starts
// while another is running.
TEST(FakeLoop, JobsFromManyThreadsRunOneAtATime) {
  fw::fake::Backend backend;
  int counter = 0;  // deliberately unguarded: only the loop touches it
  int overlaps = 0;
  std::atomic<bool> busy{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        backend.post([&] {
          if (busy.exchange(true)) ++overlaps;
          ++counter;
          busy = false;
        });
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(overlaps, 0);
}

// In the default mode a post from inside a job runs after that job ends yet before the outer post
// returns; in Queued mode jobs wait until pump, which returns how many it ran.
TEST(FakeLoop, APostFromInsideTheLoopRunsAfterTheCurrentJob) {
  fw::fake::Backend backend;
  std::vector<std::string> order;
  backend.post([&] {
    backend.post([&] { order.push_back("inner"); });
    order.push_back("outer done");
  });
  EXPECT_THAT(order, ElementsAre("outer done", "inner"));

  backend.set_post_mode(fw::fake::PostMode::Queued);
  order.clear();
  backend.post([&] { order.push_back("queued"); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(backend.pump(), 1u);
  EXPECT_THAT(order, ElementsAre("queued"));
}

// The fake records the restart and then throws ProcessEnded instead of ending the test process.
TEST(FakeLoop, RestartIsRecordedAndEndsTheCaller) {
  TestApp t;
  EXPECT_THROW(t.handle().restart(), fw::fake::ProcessEnded);
  EXPECT_EQ(t.backend().restarts(), 1);
}

// ---- Scripted answers ----------------------------------------------------------------------

TEST(FakeBackend, ScriptedFailuresHitTheNamedOperationAndTarget) {
  // fail_next fails one call only, fail_always fails every call until clear_failures, a failure
  // aimed at another target leaves "main" alone, and a misspelt operation name is rejected with
  // invalid_argument.
  TestApp t;
  auto app = t.handle();
  ASSERT_TRUE(app.create_window(main_window()));
  auto window = *app.get_window("main");
  t.backend().fail_next("show", "show failed once");
  EXPECT_EQ(window.show().error(), "show failed once");
  EXPECT_TRUE(window.show());

  t.backend().fail_always("notify", "no notification service");
  EXPECT_FALSE(app.notify("a", "b"));
  EXPECT_FALSE(app.notify("a", "b"));
  t.backend().clear_failures();
  EXPECT_TRUE(app.notify("a", "b"));

  t.backend().fail_next("hide", "only for other", "other");
  EXPECT_TRUE(window.hide()) << "a failure for another target";

  EXPECT_THROW(t.backend().fail_next("shwo", "typo"), std::invalid_argument);
}

// Two queued answers serve the first two dialogs; the third finds the queue empty and gets false.
// Dialogs from another thread are fine, but a blocking dialog on the loop thread is recorded as a
// violation naming its title.
TEST(FakeBackend, DialogsAnswerFromTheQueueAndFlagWaitsOnTheLoop) {
  TestApp t;
  auto app = t.handle();
  t.backend().queue_dialog_answer(true);
  t.backend().queue_dialog_answer(false);
  std::vector<bool> answers;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) answers.push_back(app.show_message_blocking(dialog("q" + std::to_string(i))));
  }).join();
  EXPECT_THAT(answers, ElementsAre(true, false, false));  // dismissed once the queue is empty
  EXPECT_TRUE(t.backend().violations().empty());
  ASSERT_EQ(t.backend().dialogs().size(), 3u);

  app.show_message_blocking(dialog("on the loop"));
  ASSERT_EQ(t.backend().violations().size(), 1u);
  EXPECT_THAT(t.backend().violations()[0], HasSubstr("on the loop"));
}

TEST(FakeBackend, CookiesFitTheAddressInTheWebViewsOrder) {
  TestApp t;
  ASSERT_TRUE(t.handle().create_window(main_window()));
  t.backend().set_cookies("main", {{"a", "1", ".quorvel.com", "/"},
                                   {"other", "x", "nid.naver.com", "/"},
                                   {"b", "2", "www.quorvel.com", "/"},
                                   {"api", "3", "www.quorvel.com", "/api"}});
  auto window = *t.handle().get_window("main");
  std::vector<fw::Cookie> cookies;
  // Asked from another thread, because asking on the loop thread would be recorded as a violation.
  std::thread([&] { cookies = *window.cookies_for_url(url("https://www.quorvel.com/")); }).join();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].name, "a");
  EXPECT_EQ(cookies[1].name, "b");
  EXPECT_TRUE(t.backend().violations().empty());
}

// Every window event reaches the handler; preventing the close keeps "main", while "other" closes
// with nothing preventing it.
TEST(FakeBackend, WindowEventsGoThroughTheHandler) {
  std::vector<fw::WindowEvent::Kind> seen;
  TestApp t(fw::fake::test_context(), {.configure = [&](fw::Builder& builder) {
              builder.on_window_event([&](const fw::Window& window, fw::WindowEvent& event) {
                seen.push_back(event.kind);
                if (event.kind == fw::WindowEvent::Kind::CloseRequested && window.label() == "main")
                  event.prevent_close();
              });
            }});
  ASSERT_TRUE(t.handle().create_window(main_window()));
  auto other = main_window();
  other.label = "other";
  ASSERT_TRUE(t.handle().create_window(std::move(other)));

  ASSERT_TRUE(t.backend().window_event("main", fw::WindowEvent::Kind::Focused));
  EXPECT_TRUE(t.backend().window("main")->focused);
  EXPECT_TRUE(t.backend().window_event("main", fw::WindowEvent::Kind::CloseRequested)->close_prevented);
  EXPECT_TRUE(t.backend().window("main")) << "a prevented close keeps the window";
  EXPECT_FALSE(t.backend().window_event("other", fw::WindowEvent::Kind::CloseRequested)->close_prevented);
  EXPECT_FALSE(t.backend().window("other"));
  EXPECT_THAT(seen, ElementsAre(fw::WindowEvent::Kind::Focused, fw::WindowEvent::Kind::CloseRequested,
                                fw::WindowEvent::Kind::CloseRequested));
}

// With the left-click menu off, each of the three icon events reaches on_icon, and the returned
// flag is true only for the right-button release.
TEST(FakeBackend, TrayAndShortcutEventsReachTheirHandlers) {
  TestApp t;
  auto app = t.handle();
  std::vector<std::string> seen;
  fw::TraySettings tray;
  tray.id = "main";
  tray.menu_on_left_click = false;
  tray.on_menu = [&](const fw::AppHandle&, const fw::MenuEvent& event) { seen.push_back("menu " + event.id); };
  tray.on_icon = [&](const fw::AppHandle&, const fw::TrayIconEvent&) { seen.push_back("icon"); };
  ASSERT_TRUE(app.build_tray(tray));
  using Ev = fw::TrayIconEvent;
  EXPECT_FALSE(*t.backend().tray_icon_event({Ev::Kind::Click, Ev::Button::Left, Ev::ButtonState::Up}));
  EXPECT_TRUE(*t.backend().tray_icon_event({Ev::Kind::Click, Ev::Button::Right, Ev::ButtonState::Up}));
  EXPECT_FALSE(*t.backend().tray_icon_event({Ev::Kind::Click, Ev::Button::Right, Ev::ButtonState::Down}));
  ASSERT_TRUE(t.backend().tray_menu_choice("quit"));
  EXPECT_THAT(seen, ElementsAre("icon", "icon", "icon", "menu quit"));

  // The global shortcut facility can be installed once and a shortcut registered once; the backend
  // gets it spelled "Ctrl+Shift+Space", and a press of a combination never registered returns
  // false without calling the handler.
  const fw::Shortcut palette{fw::kControl | fw::kShift, fw::Key::Space};
  std::vector<fw::ShortcutEvent::State> states;
  ASSERT_TRUE(app.add_global_shortcut_facility(
      [&](const fw::AppHandle&, const fw::Shortcut&, const fw::ShortcutEvent& event) { states.push_back(event.state); }));
  EXPECT_FALSE(app.add_global_shortcut_facility({})) << "installed twice";
  ASSERT_TRUE(app.register_shortcut(palette));
  EXPECT_FALSE(app.register_shortcut(palette)) << "registered twice";
  EXPECT_EQ(t.backend().calls("register_shortcut")[0].detail, "Ctrl+Shift+Space");
  EXPECT_TRUE(*t.backend().press_shortcut(palette, fw::ShortcutEvent::State::Pressed));
  EXPECT_FALSE(*t.backend().press_shortcut({fw::kControl, fw::Key::Space}, fw::ShortcutEvent::State::Pressed));
  EXPECT_THAT(states, ElementsAre(fw::ShortcutEvent::State::Pressed));
}

// The builder's handler replaces the default without registering the facility again, hence five
// init_facility calls; a second start, arriving from another thread, is handed its arguments and
// working folder on the loop.
TEST(FakeBackend, ASecondStartReachesTheRunningInstanceOnTheLoop) {
  std::vector<std::string> args;
  std::string cwd;
  bool on_loop = false;
  TestApp t(fw::fake::test_context(), {.configure = [&](fw::Builder& builder) {
              // Replaces the default handler; the facility stays registered once.
              builder.single_instance([&](const fw::AppHandle& app, std::vector<std::string> a, std::string c) {
                args = std::move(a);
                cwd = std::move(c);
                on_loop = app.on_event_loop_thread();
              });
            }});
  EXPECT_EQ(t.backend().calls("init_facility").size(), 5u);
  std::thread([&] { ASSERT_TRUE(t.backend().second_instance({"quorvel", "--x"}, "/srv/elsewhere")); }).join();
  EXPECT_THAT(args, ElementsAre("quorvel", "--x"));
  EXPECT_EQ(cwd, "/srv/elsewhere");
  EXPECT_TRUE(on_loop);
}

// A handler returning false leaves the call to the bridge, which refuses it with the not-found
// text; a remote page's host command is refused before the dispatcher sees it.
TEST(FakeBackend, PageCallsReachTheDispatcherOrGetTheBridgesRefusal) {
  std::vector<std::string> dispatched;
  TestApp t(fw::fake::test_context(), {.configure = [&](fw::Builder& builder) {
              builder.invoke_handler([&](const fw::AppHandle&, fw::Invoke& call) {
                dispatched.push_back(call.command);
                if (call.command != "load_local") return false;
                call.responder.resolve(nullptr);
                return true;
              });
            }});
  auto handled = t.backend().invoke({.command = "load_local"});
  ASSERT_TRUE(handled.settled());
  EXPECT_TRUE(handled.ok());
  EXPECT_EQ(handled.value(), nullptr);

  auto unknown = t.backend().invoke({.command = "Load_local"});
  ASSERT_TRUE(unknown.settled());
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.value(), "command Load_local not found");

  // The website may call no host command: the dispatcher never hears of it.
  auto remote = t.backend().invoke({.command = "load_local", .page_url = "https://www.quorvel.com/"});
  ASSERT_TRUE(remote.settled());
  EXPECT_FALSE(remote.ok());
  EXPECT_THAT(dispatched, ElementsAre("load_local", "Load_local"));
}

}  // namespace
