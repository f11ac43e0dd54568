// Tray icon and its menu: a GtkStatusIcon (the XEmbed tray of X11 desktops) with a GtkMenu.
// The icons live until the process ends; their state is kept here, touched on the loop
// thread only.
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fw/utf8.hpp"
#include "gtk_backend.hpp"

// Last: the X11 headers define macros (None, Status, Bool…) that clash with plain names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace fw::gtk {
namespace {

struct Tray {
  GtkBackend* backend = nullptr;
  std::weak_ptr<AppCore> core;
  TraySettings settings;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
};

// One entry per built icon; entries are never removed, so the pointers handed to GTK
// as signal data stay valid.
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

void deliver_icon_event(Tray& tray, const TrayIconEvent& event) {
  if (!tray.settings.on_icon || tray.core.expired()) return;
  tray.settings.on_icon(tray.backend->handle(), event);
}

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
  Tray& tray = *link->tray;
  if (!tray.settings.on_menu || tray.core.expired()) return;
  tray.settings.on_menu(tray.backend->handle(), MenuEvent{link->id});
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
  deliver_icon_event(tray, out);
  // Handled: the status icon would otherwise open the menu on the press already, and
  // the menu belongs to the release.
  return TRUE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  auto button = button_of(event->button);
  if (!button) return FALSE;
  deliver_icon_event(tray, {TrayIconEvent::Kind::Click, *button, TrayIconEvent::ButtonState::Up});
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
  deliver_icon_event(*static_cast<Tray*>(data), {kind, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up});
  return FALSE;
}

gboolean on_pointer_motion(GtkWidget*, GdkEventMotion*, gpointer data) {
  deliver_icon_event(*static_cast<Tray*>(data),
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

Result<GdkPixbuf*> pixbuf_from(const Image& image) {
  if (image.width == 0 || image.height == 0)
    return fail("the tray icon image is empty (" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")");
  // GdkPixbuf measures rows in int.
  if (image.width > INT_MAX / 4 || image.height > INT_MAX / (image.width * 4))
    return fail("the tray icon image is too large");
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.rgba.size() != expected)
    return fail("the tray icon image holds " + std::to_string(image.rgba.size()) + " bytes, not the " +
                std::to_string(expected) + " of " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + " RGBA pixels");
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return fail("the tray icon image could not be turned into a picture");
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

  GdkPixbuf* pixbuf = nullptr;
  if (settings.icon) {
    auto made = pixbuf_from(*settings.icon);
    if (!made) return fail(made.error());
    pixbuf = *made;
  }

  auto tray = std::make_unique<Tray>();
  tray->backend = backend;
  tray->core = std::move(core);
  tray->settings = std::move(settings);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  if (pixbuf) g_object_unref(pixbuf);
  if (!icon) return fail("the tray icon could not be created");
  gtk_status_icon_set_name(icon, tray->settings.id.c_str());
  if (!tray->settings.tooltip.empty()) {
    gtk_status_icon_set_tooltip_text(icon, tray->settings.tooltip.c_str());
    gtk_status_icon_set_title(icon, tray->settings.tooltip.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  tray->icon = icon;
  if (!tray->settings.menu.items.empty()) tray->menu = build_menu(*tray);

  Tray* data = tray.get();
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), data);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), data);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), data);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded_changed), data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  trays().push_back(std::move(tray));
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

}  // namespace fw::gtk
