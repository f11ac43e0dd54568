// Window control, quick find, tray and global shortcut.
#pragma once

#include <string_view>

#include "fw/app.hpp"
#include "fw/shortcut.hpp"
#include "fw/tray.hpp"
#include "fw/url.hpp"

namespace qv {

// Opens the page's quick-find palette, or focuses its search box on pages without one.
inline constexpr std::string_view PALETTE_SCRIPT =
    "(function(){var p=document.getElementById('palette');if(p&&p.classList.contains('on'))return;"
    "if(typeof openPalette==='function'){openPalette();return;}"
    "var q=document.getElementById('hq');if(q)q.focus();})();";

// Every operation looks up window "main" at each call, does nothing without it and
// ignores failed requests.
void show_main_window(const fw::AppHandle& app);
void open_online_page(const fw::AppHandle& app);
void open_offline_page(const fw::AppHandle& app);
void open_palette(const fw::AppHandle& app);
// True while window "main" shows a page of the site's www host (any scheme or port).
bool is_online_page(const fw::AppHandle& app);
// True while window "main" shows a page of the bundle (either form of its origin).
bool is_bundle_page(const fw::AppHandle& app);
// Hides the window; the first time ever (per data folder) also shows the tray hint.
void hide_to_tray(const fw::AppHandle& app, const fw::Window& window);
// What closing window "main" does: hide_to_tray while a tray shows the icon, else only
// minimise, without the hint (it would point to a menu that is not there).
void put_away_main_window(const fw::AppHandle& app, const fw::Window& window);

// A compiled-in address; one that does not parse ends the process with `what` on stderr.
fw::Url parse_fixed_address(std::string_view text, std::string_view what);

fw::Result<> build_tray(const fw::AppHandle& app);
void on_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event);
void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);

// Installs the shortcut facility (its error is returned) and registers Ctrl+Shift+Space;
// a key that cannot be registered is only logged.
fw::Result<> setup_global_shortcut(const fw::AppHandle& app);
void on_palette_shortcut(const fw::AppHandle& app, const fw::Shortcut& shortcut, const fw::ShortcutEvent& event);

}  // namespace qv
