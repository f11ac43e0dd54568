// Raising a window for a later start. Desktops keep programs from taking the focus on
// their own: on Wayland a window comes forward only with an activation token, on X11 the
// window manager weighs the time of the user's action. The launcher gives the later start
// a token (XDG_ACTIVATION_TOKEN, or DESKTOP_STARTUP_ID with that time in it); the later
// start hands it over, and the running instance's next request that brings a window
// forward presents it with that token.
#include <string>
#include <utility>

#include "gtk_impl.hpp"

namespace fw::gtk {

std::string own_activation_token() {
  // The environment as the process was started: GTK takes DESKTOP_STARTUP_ID out of it
  // when it opens the display, before the single instance asks.
  std::string xdg, startup_id;
  for (const std::string& entry : nul_separated_file("/proc/self/environ")) {
    if (entry.starts_with("XDG_ACTIVATION_TOKEN=")) xdg = entry.substr(entry.find('=') + 1);
    if (entry.starts_with("DESKTOP_STARTUP_ID=")) startup_id = entry.substr(entry.find('=') + 1);
  }
  return !xdg.empty() ? xdg : startup_id;
}

void GtkState::use_activation_token(WindowEntry& entry) {
  if (activation_token.empty()) return;
  // GTK activates the Wayland surface with it at the next present; on X11 it gives the
  // window manager the time in it and ends the launcher's startup notification once the
  // window shows.
  gtk_window_set_startup_id(GTK_WINDOW(entry.window), std::exchange(activation_token, {}).c_str());
}

}  // namespace fw::gtk
