// Tray icons: the validation of what the application asks for, which tray protocol shows
// an icon at a time, and the XEmbed side (a GtkStatusIcon with a GtkMenu). The StatusNotifierItem
// side is in gtk_tray_sni.cpp.
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fw/utf8.hpp"
#include "gtk_tray.hpp"

// Last: the X11 headers define macros (None, Status, Bool…) that clash with plain names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace fw::gtk {
namespace {

using Tray = TrayEntry;

// One entry per built icon; entries are never removed, so the pointers handed to GTK
// and GDBus as callback data stay valid.
std::vector<std::unique_ptr<Tray>>& trays() {
  static std::vector<std::unique_ptr<Tray>> all;
  return all;
}

// What a menu item's "activate" needs to find its way back.
struct ItemLink {
  Tray* tray;
  std::string id;
};

void free_item_link(gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); }

std::optional<TrayIconEvent::Button> button_of(guint button) {
  switch (button) {
    case 1: return TrayIconEvent::Button::Left;
    case 2: return TrayIconEvent::Button::Middle;
    case 3: return TrayIconEvent::Button::Right;
    default: return std::nullopt;  // extra buttons (wheel tilt, back, forward)
  }
}

void popup_menu(Tray& tray, guint button, guint32 time) {
  if (!tray.menu) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, tray.icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<ItemLink*>(data);
  link->tray->choose(link->id);
}

gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  auto button = button_of(event->button);
  if (!button) return FALSE;
  TrayIconEvent out;
  out.button = *button;
  out.state = TrayIconEvent::ButtonState::Down;
  if (event->type == GDK_2BUTTON_PRESS)
    out.kind = TrayIconEvent::Kind::DoubleClick;
  else if (event->type == GDK_BUTTON_PRESS)
    out.kind = TrayIconEvent::Kind::Click;
  else
    return TRUE;  // triple presses tell nothing more
  tray.deliver(out);
  // Handled: the status icon would otherwise open the menu on the press already, and
  // the menu belongs to the release.
  return TRUE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  auto button = button_of(event->button);
  if (!button) return FALSE;
  tray.deliver({TrayIconEvent::Kind::Click, *button, TrayIconEvent::ButtonState::Up});
  const bool opens = *button == TrayIconEvent::Button::Right ||
                     (*button == TrayIconEvent::Button::Left && tray.settings.menu_on_left_click);
  // Button 0: the menu is not opened by a press that is still held.
  if (opens) popup_menu(tray, 0, event->time);
  return TRUE;
}

// The keyboard's context-menu request (the presses of the pointer are handled above).
void on_popup_menu(GtkStatusIcon*, guint button, guint activate_time, gpointer data) {
  popup_menu(*static_cast<Tray*>(data), button, activate_time);
}

gboolean on_pointer_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto kind = event->type == GDK_ENTER_NOTIFY ? TrayIconEvent::Kind::Enter : TrayIconEvent::Kind::Leave;
  static_cast<Tray*>(data)->deliver({kind, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up});
  return FALSE;
}

gboolean on_pointer_motion(GtkWidget*, GdkEventMotion*, gpointer data) {
  static_cast<Tray*>(data)->deliver(
      {TrayIconEvent::Kind::Move, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up});
  return FALSE;
}

// The status icon's own widget (the tray plug) appears once it is embedded; pointer
// crossing and motion are only reported there.
void on_embedded_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* icon = GTK_STATUS_ICON(object);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!gtk_status_icon_is_embedded(icon)) return;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (g_object_get_data(object, "fw-tray-plug")) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const guint32 window_id = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (window_id == 0) return;
  // The icon keeps its plug private; it is the toplevel plug with the icon's window.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* node = toplevels; node; node = node->next) {
    auto* widget = GTK_WIDGET(node->data);
    if (!GTK_IS_PLUG(widget)) continue;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window) || gdk_x11_window_get_xid(gdk_window) != window_id) continue;
    gtk_widget_add_events(widget, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(widget, "enter-notify-event", G_CALLBACK(on_pointer_crossing), data);
    g_signal_connect(widget, "leave-notify-event", G_CALLBACK(on_pointer_crossing), data);
    g_signal_connect(widget, "motion-notify-event", G_CALLBACK(on_pointer_motion), data);
    g_object_set_data(object, "fw-tray-plug", widget);
    break;
  }
  g_list_free(toplevels);
}

// The checks a tray icon's image must pass on either protocol (both measure in int).
Result<> check_image(const Image& image) {
  if (image.width == 0 || image.height == 0)
    return fail("the tray icon image is empty (" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")");
  if (image.width > INT_MAX / 4 || image.height > INT_MAX / (image.width * 4))
    return fail("the tray icon image is too large");
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.rgba.size() != expected)
    return fail("the tray icon image holds " + std::to_string(image.rgba.size()) + " bytes, not the " +
                std::to_string(expected) + " of " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + " RGBA pixels");
  return {};
}

// A checked image as a picture; null only when GdkPixbuf refuses it.
GdkPixbuf* pixbuf_from(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<> check_label(const std::string& label, const std::string& what) {
  if (label.empty()) return fail(what + " needs a label");
  if (!is_valid_utf8(label)) return fail(what + " has a label that is not valid UTF-8");
  if (label.find('\0') != std::string::npos) return fail(what + " has a label with a NUL character");
  return {};
}

Result<> check_item(const MenuItem& item) {
  if (item.separator) {
    if (!item.id.empty() || !item.label.empty()) return fail("a menu separator carries neither an id nor a label");
    return {};
  }
  if (item.id.empty()) return fail("a menu item needs an id");
  return check_label(item.label, "menu item \"" + item.id + "\"");
}

GtkWidget* build_menu(Tray& tray) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : tray.settings.menu.items) {
    GtkWidget* entry = nullptr;
    if (item.separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      // Plain text: an underscore in a label is shown, not taken as a mnemonic.
      entry = gtk_menu_item_new_with_label(item.label.c_str());
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_item_activate), new ItemLink{&tray, item.id},
                            free_item_link, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }
  // The icon owns the menu for the rest of the process.
  g_object_ref_sink(menu);
  return menu;
}

// A status icon for an XEmbed tray. GTK's tray icon watches the screen's tray selection
// for as long as it lives: it docks with a tray that starts later and with the next one
// after a tray ends. GTK realizes the tray plug as soon as the icon is made, and gives it a
// new X window whenever it is realized again (gtk_status_icon_set_name does that); a tray
// still docking the first window then maps a window GDK has not prepared, which GDK logs
// as a Gdk-CRITICAL (gdk_window_thaw_toplevel_updates). So every plug is realized once.
void offer_xembed_icon(Tray& tray) {
  GdkDisplay* display = gdk_display_get_default();
  if (tray.icon || !display || !GDK_IS_X11_DISPLAY(display)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (tray.settings.icon) {
    if (GdkPixbuf* pixbuf = pixbuf_from(*tray.settings.icon)) {
      gtk_status_icon_set_from_pixbuf(icon, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  // Not named (see above): the plug keeps the program's window class.
  if (!tray.settings.tooltip.empty()) {
    gtk_status_icon_set_tooltip_text(icon, tray.settings.tooltip.c_str());
    gtk_status_icon_set_title(icon, tray.settings.tooltip.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  tray.icon = icon;
  if (!tray.menu && !tray.settings.menu.items.empty()) tray.menu = build_menu(tray);

  Tray* data = &tray;
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), data);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), data);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), data);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded_changed), data);
}

// Takes the status icon out of its tray for good; a later one is a new icon rather than
// this one shown again, whose plug would be realized anew.
void drop_xembed_icon(Tray& tray) {
  if (!tray.icon) return;
  // An open menu is placed next to the icon.
  if (tray.menu) gtk_menu_popdown(GTK_MENU(tray.menu));
  g_signal_handlers_disconnect_by_data(tray.icon, &tray);
  g_object_unref(tray.icon);
  tray.icon = nullptr;
}

// One icon at a time: a watcher that shows the item wins over an XEmbed tray, which a
// panel speaking both protocols would otherwise show twice.
void follow_trays(Tray& tray) {
  if (status_notifier_shown(tray))
    drop_xembed_icon(tray);
  else
    offer_xembed_icon(tray);
}

bool shown(const Tray& tray) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (tray.icon && gtk_status_icon_is_embedded(tray.icon)) return true;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return status_notifier_shown(tray);
}

// Checks everything the application asked for at once, so that errors come back from
// build_tray; which tray shows the icon is found out afterwards, without waiting.
Result<> build_on_loop(GtkBackend* backend, std::weak_ptr<AppCore> core, TraySettings settings) {
  if (settings.id.empty()) return fail("a tray icon needs an id");
  for (const auto& tray : trays())
    if (tray->settings.id == settings.id) return fail("a tray icon with the id \"" + settings.id + "\" exists already");
  if (!is_valid_utf8(settings.tooltip)) return fail("the tray icon's tooltip is not valid UTF-8");
  std::set<std::string> ids;
  for (const MenuItem& item : settings.menu.items) {
    if (auto ok = check_item(item); !ok) return ok;
    if (!item.separator && !ids.insert(item.id).second)
      return fail("the tray menu holds the item id \"" + item.id + "\" twice");
  }
  if (settings.icon)
    if (auto ok = check_image(*settings.icon); !ok) return ok;

  auto tray = std::make_unique<Tray>();
  tray->backend = backend;
  tray->core = std::move(core);
  tray->settings = std::move(settings);
  tray->index = trays().size();
  Tray& added = *tray;
  trays().push_back(std::move(tray));
  start_status_notifier(added, follow_trays);
  return {};
}

}  // namespace

Result<MenuItem> GtkBackend::menu_item(std::string id, std::string label) {
  MenuItem item{std::move(id), std::move(label), false};
  if (auto ok = check_item(item); !ok) return fail(ok.error());
  return item;
}

Result<MenuItem> GtkBackend::separator() { return MenuItem{{}, {}, true}; }

Result<Menu> GtkBackend::menu(std::vector<MenuItem> items) {
  std::set<std::string> ids;
  for (const MenuItem& item : items) {
    if (auto ok = check_item(item); !ok) return fail(ok.error());
    if (!item.separator && !ids.insert(item.id).second) return fail("the menu holds the item id \"" + item.id + "\" twice");
  }
  return Menu{std::move(items)};
}

Result<> GtkBackend::build_tray(TraySettings settings) {
  auto core = core_;
  return call_on_loop<Result<>>(
      [this, core, settings = std::move(settings)]() mutable { return build_on_loop(this, core, std::move(settings)); });
}

bool GtkBackend::tray_shown() {
  return call_on_loop<bool>([] {
    for (const auto& tray : trays())
      if (shown(*tray)) return true;
    return false;
  });
}

void TrayEntry::deliver(const TrayIconEvent& event) const {
  if (!settings.on_icon || core.expired()) return;
  settings.on_icon(backend->handle(), event);
}

void TrayEntry::choose(const std::string& item_id) const {
  if (!settings.on_menu || core.expired()) return;
  settings.on_menu(backend->handle(), MenuEvent{item_id});
}

}  // namespace fw::gtk
