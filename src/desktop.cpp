// The resident side of the host: window control and quick find, the tray icon with its
// menu, the global shortcut. The window is looked up by label at every use and never kept,
// so calls from other threads go through the framework's handle like any other.
#include "src/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/constants.hpp"
#include "src/log.hpp"
#include "src/store.hpp"
#include "src/update.hpp"

namespace qv {

namespace {

constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kTrayHintKey = "tray-hint";
constexpr std::string_view kTrayHintTitle = "다온비는 트레이에서 계속 실행됩니다";

constexpr fw::Shortcut kPaletteShortcut{fw::kControl | fw::kShift, fw::Key::Space};

const fw::Url& site_url() {
  static const fw::Url url = parse_fixed_address(SITE_URL, "SITE_URL 형식");
  return url;
}

// The bundle root in the form the Linux backend serves ("qvapp://localhost/").
const fw::Url& bundle_root_url() {
  static const fw::Url url = parse_fixed_address(std::string(BUNDLE_ORIGIN) + "/", "로컬 주소 형식");
  return url;
}

std::optional<fw::Window> main_window(const fw::AppHandle& app) { return app.get_window(kMainLabel); }

void navigate_main(const fw::AppHandle& app, const fw::Url& target) {
  show_main_window(app);
  auto window = main_window(app);
  if (!window) return;
  (void)window->navigate(target);
}

}  // namespace

fw::Url parse_fixed_address(std::string_view text, std::string_view what) {
  auto parsed = fw::Url::parse(text);
  if (parsed) return *parsed;
  // A fixed part of the build: reaching this is a programming error.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), parsed.error().c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- Window control -----------------------------------------------------------------------

void show_main_window(const fw::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return;
  // Each request on its own: a failed one does not hold back the next.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void open_online_page(const fw::AppHandle& app) { navigate_main(app, site_url()); }

void open_offline_page(const fw::AppHandle& app) { navigate_main(app, bundle_root_url()); }

void open_palette(const fw::AppHandle& app) {
  show_main_window(app);
  auto window = main_window(app);
  if (!window) return;
  (void)window->eval(std::string(PALETTE_SCRIPT));
}

bool is_online_page(const fw::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return false;
  auto shown = window->url();
  if (!shown) return false;
  // Scheme, port and path do not matter; the bare host is not the site's page.
  return shown->host().has_value() && shown->host() == site_url().host();
}

bool is_bundle_page(const fw::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return false;
  auto shown = window->url();
  if (!shown) return false;
  const std::string origin = shown->origin();
  return origin == BUNDLE_ORIGIN || origin == fw::kBundleHttpOrigin;
}

void put_away_main_window(const fw::AppHandle& app, const fw::Window& window) {
  // Hidden without a tray the window could only come back through the shortcut or a
  // second start; minimised, the desktop's own window list still leads back to it.
  if (!app.tray_shown()) {
    (void)window.minimize();
    return;
  }
  hide_to_tray(app, window);
}

void hide_to_tray(const fw::AppHandle& app, const fw::Window& window) {
  (void)window.hide();
  // The marker goes first: a hint whose showing fails is not offered again either.
  if (!once_flag(app, kTrayHintKey)) return;
  (void)app.notify(std::string(kTrayHintTitle),
                   fmt::format("{} 로 언제든 빠른 찾기를 열 수 있습니다. 끝내려면 트레이 아이콘 메뉴에서 '다온비 종료'를 누르세요.",
                               SHORTCUT_TEXT));
}

// ---- Tray ---------------------------------------------------------------------------------

fw::Result<> build_tray(const fw::AppHandle& app) {
  auto open = app.menu_item("open", "다온비 열기");
  if (!open) return std::unexpected(open.error());
  auto palette = app.menu_item("palette", fmt::format("빠른 찾기 ({})", SHORTCUT_TEXT));
  if (!palette) return std::unexpected(palette.error());
  auto online = app.menu_item("online", "온라인으로 열기");
  if (!online) return std::unexpected(online.error());
  auto offline = app.menu_item("offline", "오프라인 계산기");
  if (!offline) return std::unexpected(offline.error());
  auto update = app.menu_item("update", "업데이트 확인");
  if (!update) return std::unexpected(update.error());
  auto quit = app.menu_item("quit", "다온비 종료");
  if (!quit) return std::unexpected(quit.error());
  auto first_separator = app.separator();
  if (!first_separator) return std::unexpected(first_separator.error());
  auto second_separator = app.separator();
  if (!second_separator) return std::unexpected(second_separator.error());

  auto menu = app.menu({*open, *palette, *first_separator, *online, *offline, *second_separator, *update, *quit});
  if (!menu) return std::unexpected(menu.error());

  fw::TraySettings tray;
  tray.id = "main";
  tray.tooltip = std::string(PRODUCT_NAME);
  tray.icon = app.default_window_icon();
  tray.menu = std::move(*menu);
  // A left click shows the window (on_tray_icon_event); only the right button opens the menu.
  tray.menu_on_left_click = false;
  tray.on_menu = on_tray_menu_event;
  tray.on_icon = on_tray_icon_event;
  return app.build_tray(std::move(tray));
}

void on_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "open") {
    show_main_window(app);
  } else if (id == "palette") {
    open_palette(app);
  } else if (id == "online") {
    open_online_page(app);
  } else if (id == "offline") {
    open_offline_page(app);
  } else if (id == "update") {
    // Runs on the runtime; a second choice while one runs starts another.
    spawn_update_check(app, true);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event) {
  using Event = fw::TrayIconEvent;
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
      event.state == Event::ButtonState::Up) {
    show_main_window(app);
  }
}

// ---- Global shortcut ----------------------------------------------------------------------

fw::Result<> setup_global_shortcut(const fw::AppHandle& app) {
  if (auto installed = app.add_global_shortcut_facility(on_palette_shortcut); !installed) return installed;
  // Without the key the host still runs; the tray menu offers quick find as well.
  if (auto registered = app.register_shortcut(kPaletteShortcut); !registered)
    log::desktop().warn("전역 단축키 {} 를 등록하지 못함: {}", SHORTCUT_TEXT, registered.error());
  return {};
}

void on_palette_shortcut(const fw::AppHandle& app, const fw::Shortcut&, const fw::ShortcutEvent& event) {
  if (event.state == fw::ShortcutEvent::State::Pressed) open_palette(app);
}

}  // namespace qv
