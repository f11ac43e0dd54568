// The GTK backend's tray icons. Each icon is shown through whichever tray the session
// offers when it is built: a StatusNotifierItem with a dbusmenu menu when the session bus
// has a StatusNotifierWatcher (gtk_tray_sni.cpp), else a GtkStatusIcon in an XEmbed tray
// (gtk_tray.cpp), else none until a watcher appears. Everything here lives until the
// process ends and is touched on the loop thread only.
#pragma once

#include <memory>
#include <string>

#include "fw/tray.hpp"
#include "gtk_backend.hpp"

#include <gtk/gtk.h>

namespace fw::gtk {

struct SniItem;

struct TrayEntry {
  GtkBackend* backend = nullptr;
  std::weak_ptr<AppCore> core;
  TraySettings settings;
  // Its place among the built icons, for names that must differ between them.
  std::size_t index = 0;

  // XEmbed: the status icon and its menu, once chosen.
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  // StatusNotifierItem: its state on the session bus, once connected.
  SniItem* sni = nullptr;

  // Hands an event or a menu choice to the application, while it lives.
  void deliver(const TrayIconEvent& event) const;
  void choose(const std::string& item_id) const;
};

// Connects to the session bus and looks for a StatusNotifierWatcher. With one, `tray`
// becomes a StatusNotifierItem, registered again whenever the watcher comes back. Without
// one (or without a bus) `fallback` runs once; when it gives false the item stands ready
// on the bus and registers with the first watcher that appears.
void start_status_notifier(TrayEntry& tray, bool (*fallback)(TrayEntry&));

// True while a watcher holds the item and has a tray host to show it.
bool status_notifier_shown(const TrayEntry& tray);

// The label as dbusmenu shows it: an underscore stands for itself, not for an access key.
std::string dbusmenu_label(const std::string& label);

}  // namespace fw::gtk
