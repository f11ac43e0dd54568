// Window control, quick find, tray and global shortcut.
#pragma once

#include <string_view>

#include "fw/app.hpp"
#include "fw/shortcut.hpp"
#include "fw/tray.hpp"

namespace qv {

// Opens the page's quick-find palette, or focuses its search box on pages without one.
inline constexpr std::string_view PALETTE_SCRIPT =
    "(function(){var p=document.getElementById('palette');if(p&&p.classList.contains('on'))return;"
    "if(typeof openPalette==='function'){openPalette();return;}"
    "var q=document.getElementById('hq');if(q)q.focus();})();";

void show_main_window(const fw::AppHandle& app);
void open_online_page(const fw::AppHandle& app);
void open_offline_page(const fw::AppHandle& app);
void open_palette(const fw::AppHandle& app);
bool is_online_page(const fw::AppHandle& app);
void hide_to_tray(const fw::AppHandle& app, const fw::Window& window);

fw::Result<> build_tray(const fw::AppHandle& app);
void on_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event);
void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);

fw::Result<> setup_global_shortcut(const fw::AppHandle& app);
void on_palette_shortcut(const fw::AppHandle& app, const fw::Shortcut& shortcut, const fw::ShortcutEvent& event);

}  // namespace qv
