// The GTK backend's tray icons. Each icon follows the trays of the session for the whole
// run: a StatusNotifierItem with a dbusmenu menu while a StatusNotifierWatcher with a tray
// host holds it (gtk_tray_sni.cpp), else, on X11, a GtkStatusIcon that waits for an XEmbed
// tray and sits in whichever one there is (gtk_tray.cpp). Everything here lives until the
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

  // XEmbed: the status icon while no watcher shows the item, and its menu, made once.
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  // StatusNotifierItem: its state on the session bus, once connected.
  SniItem* sni = nullptr;

  // Hands an event or a menu choice to the application, while it lives.
  void deliver(const TrayIconEvent& event) const;
  void choose(const std::string& item_id) const;
};

// Connects to the session bus and offers `tray` there as a StatusNotifierItem, which
// registers with every watcher that takes the name. `follow` runs whenever it is known
// whether a watcher shows the item (status_notifier_shown), and at once without a bus.
void start_status_notifier(TrayEntry& tray, void (*follow)(TrayEntry&));

// True while a watcher holds the item and has a tray host to show it.
bool status_notifier_shown(const TrayEntry& tray);

// The label as dbusmenu shows it: an underscore stands for itself, not for an access key.
std::string dbusmenu_label(const std::string& label);

}  // namespace fw::gtk
