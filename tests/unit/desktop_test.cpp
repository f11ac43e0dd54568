// Window control, quick find, the tray and the global shortcut on the fake backend.
#include "src/desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "fw/fake.hpp"
#include "src/log.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using fw::fake::Call;
using fw::fake::TestApp;
using qv::test::url;
using ::testing::ElementsAre;
using Calls = std::vector<Call>;

// The app identifier; it also names the folder under the data home where the tray-hint marker is
// stored.
constexpr const char* kIdentifier = "com.quorvel.desktop";
// Expected exactly, trailing slash included, both as the address the online page navigates to and
// as a site page in the is_online_page cases.
constexpr const char* kSite = "https://www.quorvel.com/";
constexpr const char* kHintTitle = "다온비는 트레이에서 계속 실행됩니다";
constexpr const char* kHintBody =
    "Ctrl+Shift+Space 로 언제든 빠른 찾기를 열 수 있습니다. 끝내려면 트레이 아이콘 메뉴에서 '다온비 종료'를 누르세요.";
// Ctrl+Shift+Space, built by combining the modifier flags with |. The shortcut tests show that
// other modifier sets are not registered.
const fw::Shortcut kPalette{fw::kControl | fw::kShift, fw::Key::Space};

// Builds a fake app from a test context. data_home is passed through to the fake's options when
// given. A given icon is moved into the context before the app exists, so the tray can take it.
std::unique_ptr<TestApp> make_app(std::optional<fs::path> data_home = std::nullopt,
                                  std::optional<fw::Image> icon = std::nullopt) {
  auto context = fw::fake::test_context(kIdentifier);
  context.default_window_icon = std::move(icon);
  return std::make_unique<TestApp>(std::move(context), fw::fake::TestAppOptions{.data_home = std::move(data_home)});
}

// The three requests every show makes on the main window, in this exact order.
const Calls kShowCalls = {{"unminimize", "main"}, {"show", "main"}, {"set_focus", "main"}};

// calls is taken by value, so appending never changes shared lists such as kShowCalls.
Calls plus(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

class Desktop : public ::testing::Test {
 protected:
  // t is built before SetUp runs, so clearing here drops the app's own start-up calls from each
  // test's record.
  void SetUp() override { clear(); }
  // Creates the window labelled main, starting on the bundle's index page, then clears the record
  // so its creation calls are not counted.
  void make_main() {
    fw::WindowSettings settings;
    settings.label = "main";
    settings.start = fw::BundlePage{"index.html"};
    ASSERT_TRUE(app().create_window(std::move(settings)));
    clear();
  }
  void clear() { fake().clear_calls(); }
  // Both accessors read the current t, so tests that swap or replace t act on the new app.
  fw::AppHandle app() const { return t->handle(); }
  fw::fake::Backend& fake() const { return t->backend(); }
  // The calls made, without the data-folder look-ups of the store.
  Calls window_calls() const {
    // Look-ups of the user data folder are dropped, so only the remaining requests are compared.
    Calls some;
    for (auto& call : fake().calls())
      if (call.op != "user_data_dir") some.push_back(call);
    return some;
  }

  std::unique_ptr<TestApp> t = make_app();
};

// ---- Window control -----------------------------------------------------------------------

TEST(PaletteScript, IsTheExact207Bytes) {
  // The script's exact size and its two ends pin the palette hand-over against any change.
  EXPECT_EQ(qv::PALETTE_SCRIPT.size(), 207u);
  EXPECT_TRUE(qv::PALETTE_SCRIPT.starts_with("(function(){var p=document.getElementById('palette');"));
  EXPECT_TRUE(qv::PALETTE_SCRIPT.ends_with("var q=document.getElementById('hq');if(q)q.focus();})();"));
}

TEST_F(Desktop, WithoutAWindowNothingHappens) {
  // Every entry point that would act on the main window; none may reach the backend while that
  // window does not exist.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"show_main_window", [&] { qv::show_main_window(app()); }},
      {"open_online_page", [&] { qv::open_online_page(app()); }},
      {"open_offline_page", [&] { qv::open_offline_page(app()); }},
      {"open_palette", [&] { qv::open_palette(app()); }},
      {"tray icon click", [&] { qv::on_tray_icon_event(app(), {}); }},
      {"shortcut", [&] { qv::on_palette_shortcut(app(), kPalette, {fw::ShortcutEvent::State::Pressed}); }},
  };
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    // The record is cleared before each operation, so each one is judged on its own.
    clear();
    run();
    EXPECT_EQ(fake().calls(), Calls{});
  }
  EXPECT_FALSE(qv::is_online_page(app()));
  // The fake records misuse of its interface as violations; there must be none.
  EXPECT_TRUE(fake().violations().empty());
}

TEST_F(Desktop, ShowMainWindowRestoresShowsAndFocusesInThatOrder) {
  make_main();
  // The window starts both minimized and hidden, so each of the three steps visibly changes its
  // state.
  ASSERT_TRUE(fake().set_minimized("main", true));
  ASSERT_TRUE(fake().set_visible("main", false));
  qv::show_main_window(app());
  EXPECT_EQ(fake().calls(), kShowCalls);
  auto main = fake().window("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
}

TEST_F(Desktop, AFailedRequestDoesNotStopTheNextOne) {
  // Each step fails once in turn. The later steps and the palette eval must still run, and only
  // the failed step's effect is missing: when show fails, the window stays hidden but is
  // unminimized and focused.
  for (const char* op : {"unminimize", "show", "set_focus"}) {
    SCOPED_TRACE(op);
    // A fresh app and window each round, so no failure or window state carries into the next
    // round.
    make_app().swap(t);
    make_main();
    ASSERT_TRUE(fake().set_minimized("main", true));
    ASSERT_TRUE(fake().set_visible("main", false));
    fake().fail_next(op, "refused");
    qv::open_palette(app());
    EXPECT_EQ(fake().calls(), plus(kShowCalls, {{"eval", "main", std::string(qv::PALETTE_SCRIPT)}}));
    auto main = fake().window("main");
    EXPECT_EQ(main->minimized, std::string_view(op) == "unminimize");
    EXPECT_EQ(main->visible, std::string_view(op) != "show");
    EXPECT_EQ(main->focused, std::string_view(op) != "set_focus");
  }
}

TEST_F(Desktop, PageSwitchesShowTheWindowThenNavigate) {
  make_main();
  qv::open_online_page(app());
  EXPECT_EQ(fake().calls(), plus(kShowCalls, {{"navigate", "main", kSite}}));
  EXPECT_EQ(fake().window("main")->url.str(), kSite);

  clear();
  qv::open_offline_page(app());
  // The offline page is the app's own local root address.
  EXPECT_EQ(fake().calls(), plus(kShowCalls, {{"navigate", "main", "qvapp://localhost/"}}));
  EXPECT_EQ(fake().window("main")->url.str(), "qvapp://localhost/");

  clear();
  // The failed navigation is swallowed. The next call navigates again, so two navigate requests
  // are recorded and the site is open.
  fake().fail_next("navigate", "the web view refused");
  qv::open_online_page(app());  // ignored, and the next works again
  qv::open_online_page(app());
  EXPECT_EQ(fake().calls("navigate").size(), 2u);
  EXPECT_EQ(fake().window("main")->url.str(), kSite);
}

TEST_F(Desktop, OpenPaletteEvaluatesTheScriptOnceInMain) {
  make_main();
  qv::open_palette(app());
  EXPECT_EQ(fake().calls(), plus(kShowCalls, {{"eval", "main", std::string(qv::PALETTE_SCRIPT)}}));
  fake().fail_next("eval", "no page");
  // Because the second eval fails, the page holds only the first copy of the script.
  qv::open_palette(app());  // a failed hand-over is ignored
  EXPECT_THAT(fake().window("main")->scripts, ElementsAre(std::string(qv::PALETTE_SCRIPT)));
}

TEST_F(Desktop, IsOnlinePageMatchesTheSiteWwwHostOnly) {
  make_main();
  // Only the site's www host counts. Scheme (http or https), port, user info, path, query and
  // letter case do not matter. Other subdomains, the bare domain, a look-alike suffix, and the
  // site address appearing inside a query do not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://www.quorvel.com/", true},
      {"https://www.quorvel.com/c/salary?x=1#top", true},
      {"http://www.quorvel.com/", true},
      {"https://www.quorvel.com:8443/me", true},
      {"https://WWW.Quorvel.COM/", true},  // the address parser lowers the host
      {"https://user:pw@www.quorvel.com/", true},
      {"https://quorvel.com/", false},
      {"https://app.quorvel.com/", false},
      {"https://www.quorvel.com.example.net/", false},
      {"https://example.net/?next=https://www.quorvel.com/", false},
      {"qvapp://localhost/index.html", false},
      {"http://qvapp.localhost/", false},
      {"https://nid.naver.com/oauth2.0/authorize", false},
      {"https://accounts.google.com/o/oauth2/auth", false},
      {"about:blank", false},
  };
  for (const auto& [address, online] : cases) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(fake().set_url("main", url(address)));
    EXPECT_EQ(qv::is_online_page(app()), online);
  }
  ASSERT_TRUE(fake().set_url("main", url(kSite)));
  // A failed read of the current address makes this one call false; the next call reads the
  // address again and gives true.
  fake().fail_next("current_url", "the web view is gone");
  EXPECT_FALSE(qv::is_online_page(app())) << "an unreadable address is not the site";
  EXPECT_TRUE(qv::is_online_page(app()));
}

TEST_F(Desktop, OtherThreadsReachTheWindowThroughTheHandle) {
  make_main();
  ASSERT_TRUE(fake().set_url("main", url(kSite)));
  ASSERT_TRUE(fake().set_visible("main", false));
  bool online = false;
  // The handle is copied into the thread. Both calls run there, and join() makes the results
  // visible before they are checked.
  std::thread([&, handle = app()] {
    online = qv::is_online_page(handle);
    qv::show_main_window(handle);
  }).join();
  EXPECT_TRUE(online);
  EXPECT_TRUE(fake().window("main")->visible);
}

TEST(FixedAddressDeathTest, AnAddressThatDoesNotParseStopsTheProcess) {
  // The threadsafe style runs the death test in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An address that does not parse ends the process, and the message passed in must appear in its
  // output.
  EXPECT_DEATH(qv::parse_fixed_address("no address", "SITE_URL 형식"), "SITE_URL 형식");
  EXPECT_DEATH(qv::parse_fixed_address("", "로컬 주소 형식"), "로컬 주소 형식");
  // A valid address parses and prints back unchanged.
  EXPECT_EQ(qv::parse_fixed_address(kSite, "SITE_URL 형식").str(), kSite);
}

// ---- Tray hint ----------------------------------------------------------------------------

class TrayHint : public Desktop {
 protected:
  void close_main() {
    auto window = app().get_window("main");
    ASSERT_TRUE(window);
    // Closing the main window goes through hide_to_tray, which hides it and may show the one-time
    // hint.
    qv::hide_to_tray(app(), *window);
  }
  // The marker file lives under the data home, in the identifier's folder.
  fs::path marker() const { return t->data_home() / kIdentifier / "once-tray-hint"; }
};

TEST_F(TrayHint, ShownOnceThenOnlyHidden) {
  make_main();
  close_main();
  EXPECT_FALSE(fake().window("main")->visible);
  EXPECT_THAT(fake().notifications(), ElementsAre(fw::fake::Notification{kHintTitle, kHintBody}));
  std::ifstream in(marker());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // After the hint is shown, the marker holds the text "1".
  EXPECT_EQ(text, "1");

  ASSERT_TRUE(fake().set_visible("main", true));
  close_main();
  EXPECT_FALSE(fake().window("main")->visible);
  EXPECT_EQ(fake().notifications().size(), 1u);
  // Both closes hide the window; only the first one notifies.
  EXPECT_EQ(fake().calls("hide").size(), 2u);
}

TEST_F(TrayHint, NotShownAgainAfterARestartUntilTheMarkerIsDeleted) {
  make_main();
  close_main();
  const fs::path home = t->data_home();
  const fs::path keep = home.string() + "-kept";
  // Renaming moves the data home out of the first app's reach, so its marker outlives that app.
  fs::rename(home, keep);  // survives the first app, which removes its own folder
  t = make_app(keep);
  make_main();
  close_main();
  EXPECT_TRUE(fake().notifications().empty()) << "the marker holds across runs";

  // The marker is checked at each close, not only at start-up, so deleting it mid-run brings the
  // hint back once.
  fs::remove(keep / kIdentifier / "once-tray-hint");
  close_main();
  EXPECT_EQ(fake().notifications().size(), 1u);
  // The app is destroyed before its data folder is removed.
  t.reset();
  fs::remove_all(keep);
}

TEST_F(TrayHint, AFolderThatCannotBeWrittenHidesWithoutAHint) {
  // A regular file where a folder must be: no one, root included, can create below it.
  const fs::path home = t->data_home();
  { std::ofstream(home / "plain-file") << "x"; }
  // A data home placed below a regular file cannot be created. The hint is then skipped, and the
  // window is still hidden.
  auto blocked = make_app(home / "plain-file" / "data");
  blocked.swap(t);
  make_main();
  close_main();
  EXPECT_FALSE(fake().window("main")->visible);
  EXPECT_TRUE(fake().notifications().empty());
  EXPECT_EQ(fake().calls("hide").size(), 1u);
}

TEST_F(TrayHint, AFailedNotificationIsNotOfferedAgain) {
  make_main();
  // The notification fails, yet the marker is still written, so the second close does not try to
  // notify again.
  fake().fail_next("notify", "no notification service");
  close_main();
  EXPECT_EQ(fake().calls("notify").size(), 1u);
  EXPECT_TRUE(fs::exists(marker()));
  close_main();
  EXPECT_EQ(fake().calls("notify").size(), 1u);
}

// ---- Tray ---------------------------------------------------------------------------------

const std::vector<fw::MenuItem> kMenu = {
    {"open", "다온비 열기"},    {"palette", "빠른 찾기 (Ctrl+Shift+Space)"},
    {"", "", true},           {"online", "온라인으로 열기"},
    {"offline", "오프라인 계산기"}, {"", "", true},
    {"update", "업데이트 확인"},  {"quit", "다온비 종료"},
};

// Reduces items to tuples of id, label and separator flag, so two menus compare by content only.
std::vector<std::tuple<std::string, std::string, bool>> items_of(const fw::Menu& menu) {
  std::vector<std::tuple<std::string, std::string, bool>> items;
  for (const auto& item : menu.items) items.emplace_back(item.id, item.label, item.separator);
  return items;
}

// All six labelled items are made first, then both separators, then the menu of 8 entries, and
// finally the tray itself.
TEST_F(Desktop, BuildTrayCreatesTheItemsThenTheMenuThenTheIcon) {
  ASSERT_TRUE(qv::build_tray(app()));
  EXPECT_EQ(fake().calls(), (Calls{{"menu_item", "open", "다온비 열기"},
                                   {"menu_item", "palette", "빠른 찾기 (Ctrl+Shift+Space)"},
                                   {"menu_item", "online", "온라인으로 열기"},
                                   {"menu_item", "offline", "오프라인 계산기"},
                                   {"menu_item", "update", "업데이트 확인"},
                                   {"menu_item", "quit", "다온비 종료"},
                                   {"separator"},
                                   {"separator"},
                                   {"menu", "", "8"},
                                   {"build_tray", "main", "다온비"}}));
  auto tray = fake().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "다온비");
  EXPECT_FALSE(tray->icon) << "the test app has no default window icon";
  // A left click does not open the menu; OnlyALeftButtonReleaseShowsTheWindow shows that a left
  // release shows the window instead.
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->on_menu);
  EXPECT_TRUE(tray->on_icon);
  fw::Menu expected{kMenu};
  EXPECT_EQ(items_of(tray->menu), items_of(expected));
}

TEST(Tray, TakesTheDefaultWindowIconWhenThereIsOne) {
  // A 2×1 image: 2 pixels × 4 channels = 8 bytes.
  fw::Image icon{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto t = make_app(std::nullopt, icon);
  ASSERT_TRUE(qv::build_tray(t->handle()));
  auto tray = t->backend().tray();
  ASSERT_TRUE(tray && tray->icon);
  EXPECT_EQ(tray->icon->width, 2u);
  EXPECT_EQ(tray->icon->rgba, icon.rgba);
}

TEST(Tray, TheFirstFailureEndsTheBuild) {
  struct Case {
    std::string op, target;
    std::size_t calls_made;  // requests up to and including the failing one
  };
  // calls_made counts the requests up to and including the failing one. The first separator fails
  // at 6 items + 1 = 7, the menu at 6 + 2 + 1 = 9, and the tray at 10.
  const std::vector<Case> cases = {
      {"menu_item", "open", 1},    {"menu_item", "palette", 2}, {"menu_item", "online", 3},
      {"menu_item", "offline", 4}, {"menu_item", "update", 5},  {"menu_item", "quit", 6},
      {"separator", "", 7},        {"menu", "", 9},             {"build_tray", "", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.target);
    auto t = make_app();
    t->backend().clear_calls();
    t->backend().fail_next(c.op, "broken " + c.op, c.target);
    auto built = qv::build_tray(t->handle());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "broken " + c.op);
    EXPECT_EQ(t->backend().calls().size(), c.calls_made);
    // A failed build leaves no tray behind.
    EXPECT_FALSE(t->backend().tray());
  }
}

TEST_F(Desktop, MenuChoicesMatchIdsExactly) {
  const Calls palette = plus(kShowCalls, {{"eval", "main", std::string(qv::PALETTE_SCRIPT)}});
  struct Case {
    std::string id;
    Calls calls;
    std::vector<int> exits;
  };
  // Only the exact ids act. A change of case, surrounding spaces, a suffix or the visible label
  // does nothing, and the separator's empty id does nothing either. quit only exits, with code 0.
  const std::vector<Case> cases = {
      {"open", kShowCalls, {}},
      {"palette", palette, {}},
      {"online", plus(kShowCalls, {{"navigate", "main", kSite}}), {}},
      {"offline", plus(kShowCalls, {{"navigate", "main", "qvapp://localhost/"}}), {}},
      {"quit", {{"exit", "", "0"}}, {0}},
      {"Open", {}, {}},
      {"open ", {}, {}},
      {" quit", {}, {}},
      {"QUIT", {}, {}},
      {"quit2", {}, {}},
      {"", {}, {}},
      {"palette-x", {}, {}},
      {"다온비 종료", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    make_app().swap(t);
    make_main();
    ASSERT_TRUE(qv::build_tray(app()));
    clear();
    // Choosing an unknown id is still delivered successfully; it simply causes no requests.
    ASSERT_TRUE(fake().tray_menu_choice(c.id));
    EXPECT_EQ(fake().calls(), c.calls);
    EXPECT_EQ(fake().exit_codes(), c.exits);
  }
}

TEST_F(Desktop, TheUpdateItemStartsAManualCheckAndDoesNotWaitForIt) {
  // The test app has no updater endpoint, so each check fails at once and, being manual,
  // says so in a box. The boxes are held open: both choices must return regardless.
  // Shared with the boxes' threads, which may still be leaving when the test ends.
  struct Boxes {
    std::mutex mutex;
    std::condition_variable changed;
    int open = 0;
    bool release = false;
  };
  auto boxes = std::make_shared<Boxes>();
  // Each box counts itself as open, wakes the waiting test, and then blocks until release is set.
  fake().set_dialog_handler([boxes](const fw::MessageDialog&) {
    std::unique_lock lock(boxes->mutex);
    ++boxes->open;
    boxes->changed.notify_all();
    boxes->changed.wait(lock, [&] { return boxes->release; });
    return true;
  });
  // The destructor sets release when the test ends, even after a failed assertion, so the blocked
  // box threads can finish. The shared pointer keeps Boxes alive for those threads.
  struct Release {
    std::shared_ptr<Boxes> boxes;
    ~Release() {
      std::lock_guard lock(boxes->mutex);
      boxes->release = true;
      boxes->changed.notify_all();
    }
  } let_go{boxes};

  ASSERT_TRUE(qv::build_tray(app()));
  // Both choices must return while the first box is still blocked, which shows the check is not
  // awaited.
  ASSERT_TRUE(fake().tray_menu_choice("update"));
  ASSERT_TRUE(fake().tray_menu_choice("update"));
  {
    std::unique_lock lock(boxes->mutex);
    // Waits up to 10 seconds for both boxes to open.
    EXPECT_TRUE(boxes->changed.wait_for(lock, std::chrono::seconds(10), [&] { return boxes->open == 2; }))
        << "two choices start two checks, each with its own box";
  }
  auto dialogs = fake().dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  for (const auto& dialog : dialogs) {
    EXPECT_EQ(dialog.title, "다온비 업데이트");
    EXPECT_TRUE(dialog.text.starts_with("업데이트를 확인하지 못했습니다.")) << dialog.text;
  }
  EXPECT_TRUE(fake().violations().empty());
}

TEST_F(Desktop, QuitExitsWithZeroWhileTheWindowIsHidden) {
  make_main();
  ASSERT_TRUE(qv::build_tray(app()));
  // The window is hidden before quitting, so any show step would appear as an extra call.
  ASSERT_TRUE(fake().set_visible("main", false));
  clear();
  ASSERT_TRUE(fake().tray_menu_choice("quit"));
  EXPECT_EQ(fake().calls(), (Calls{{"exit", "", "0"}})) << "quitting shows nothing first";
  EXPECT_THAT(fake().exit_codes(), ElementsAre(0));
}

TEST_F(Desktop, OnlyALeftButtonReleaseShowsTheWindow) {
  using Ev = fw::TrayIconEvent;
  struct Case {
    Ev event;
    bool shows;
    bool opens_menu;
  };
  // Only a left-button release shows the window, and only a right-button release reports that the
  // menu opens. Presses, the middle button, double clicks and pointer movement do neither.
  const std::vector<Case> cases = {
      {{Ev::Kind::Click, Ev::Button::Left, Ev::ButtonState::Up}, true, false},
      {{Ev::Kind::Click, Ev::Button::Left, Ev::ButtonState::Down}, false, false},
      {{Ev::Kind::Click, Ev::Button::Right, Ev::ButtonState::Up}, false, true},
      {{Ev::Kind::Click, Ev::Button::Right, Ev::ButtonState::Down}, false, false},
      {{Ev::Kind::Click, Ev::Button::Middle, Ev::ButtonState::Up}, false, false},
      {{Ev::Kind::DoubleClick, Ev::Button::Left, Ev::ButtonState::Up}, false, false},
      {{Ev::Kind::Enter, Ev::Button::Left, Ev::ButtonState::Up}, false, false},
      {{Ev::Kind::Move, Ev::Button::Left, Ev::ButtonState::Up}, false, false},
      {{Ev::Kind::Leave, Ev::Button::Left, Ev::ButtonState::Up}, false, false},
  };
  make_main();
  ASSERT_TRUE(qv::build_tray(app()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // The window is hidden before each case, so its visibility afterwards tells whether the case
    // showed it.
    ASSERT_TRUE(fake().set_visible("main", false));
    clear();
    auto opened = fake().tray_icon_event(cases[i].event);
    ASSERT_TRUE(opened);
    // The event's result reports whether the tray menu opened.
    EXPECT_EQ(*opened, cases[i].opens_menu);
    std::set<std::string> ops;
    for (const auto& call : fake().calls()) ops.insert(call.op);
    if (cases[i].shows) {
      // Compared without the user-data-folder look-ups, in the exact show order.
      EXPECT_EQ(window_calls(), kShowCalls);
    } else {
      EXPECT_FALSE(ops.contains("show"));
      EXPECT_FALSE(ops.contains("unminimize") || ops.contains("set_focus"));
    }
    EXPECT_EQ(fake().window("main")->visible, cases[i].shows);
  }
}

// ---- Global shortcut ----------------------------------------------------------------------

TEST_F(Desktop, TheShortcutOpensThePaletteOnPressOnly) {
  make_main();
  // Setup installs the shortcut facility and registers only the palette combination.
  ASSERT_TRUE(qv::setup_global_shortcut(app()));
  EXPECT_TRUE(fake().shortcut_facility_installed());
  EXPECT_THAT(fake().shortcuts(), ElementsAre(kPalette));
  ASSERT_TRUE(fake().set_visible("main", false));
  clear();

  ASSERT_TRUE(*fake().press_shortcut(kPalette, fw::ShortcutEvent::State::Pressed));
  EXPECT_EQ(fake().calls(), plus(kShowCalls, {{"eval", "main", std::string(qv::PALETTE_SCRIPT)}}));
  EXPECT_TRUE(fake().window("main")->visible);

  clear();
  // A release of the same keys is ignored.
  ASSERT_TRUE(*fake().press_shortcut(kPalette, fw::ShortcutEvent::State::Released));
  EXPECT_EQ(fake().calls(), Calls{});

  for (const fw::Shortcut& other : {fw::Shortcut{fw::kControl, fw::Key::Space}, fw::Shortcut{fw::kShift, fw::Key::Space},
                                    fw::Shortcut{fw::kControl | fw::kShift | fw::kAlt, fw::Key::Space}}) {
    SCOPED_TRACE(fw::shortcut_text(other));
    // Unregistered combinations are reported as not handled and cause no request.
    EXPECT_FALSE(*fake().press_shortcut(other, fw::ShortcutEvent::State::Pressed)) << "not registered";
  }
  EXPECT_EQ(fake().calls(), Calls{});
}

TEST_F(Desktop, AKeyThatCannotBeRegisteredIsOnlyLogged) {
  make_main();
  auto seen = qv::log::capture();
  // Registration fails once. Setup still succeeds, and the failure is only logged as a warning
  // under the desktop sub-logger, with the backend's error appended.
  fake().fail_next("register_shortcut", "the key is held by another program");
  ASSERT_TRUE(qv::setup_global_shortcut(app()));
  std::vector<std::string> warnings;
  for (const auto& record : seen.records())
    if (record.level == spdlog::level::warn) warnings.push_back(record.logger + " " + record.text);
  EXPECT_THAT(warnings, ElementsAre("quorvel_desktop_lib::desktop 전역 단축키 Ctrl+Shift+Space 를 등록하지 못함: "
                                    "the key is held by another program"));
  EXPECT_TRUE(fake().shortcut_facility_installed());
  // The key was never registered, so pressing it does nothing and the page receives no script.
  EXPECT_FALSE(*fake().press_shortcut(kPalette, fw::ShortcutEvent::State::Pressed)) << "the key does nothing";
  EXPECT_TRUE(fake().window("main")->scripts.empty());
}

TEST_F(Desktop, AFacilityThatCannotBeAddedIsAnError) {
  auto seen = qv::log::capture();
  // If the facility itself cannot be installed, setup returns that error, registers nothing and
  // logs nothing.
  fake().fail_next("install_shortcuts", "no X display");
  auto done = qv::setup_global_shortcut(app());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no X display");
  EXPECT_TRUE(fake().calls("register_shortcut").empty());
  EXPECT_TRUE(seen.records().empty());
}

}  // namespace
