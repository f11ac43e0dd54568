// Tray icons as StatusNotifierItems (org.kde.StatusNotifierItem) with their menus exported
// over dbusmenu (com.canonical.dbusmenu), written with GDBus: the menus are fixed lists of
// plain items, and one connection serves the item, its menu and the watcher. Desktops that
// speak only this protocol (KDE Plasma, most Wayland desktops) show no XEmbed icon.
//
// The item registers with the session's org.kde.StatusNotifierWatcher by its object path,
// so that several icons of one process can share the connection, and registers again
// whenever a watcher takes the name (a panel started late or restarted), a refused
// registration a few times more. Method calls arrive on the loop thread: the objects are
// registered there, in the default main context.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtk_tray.hpp"

#include <gio/gio.h>

namespace fw::gtk {

struct SniItem {
  TrayEntry* tray = nullptr;
  GDBusConnection* bus = nullptr;
  void (*follow)(TrayEntry&) = nullptr;
  std::string item_path;
  std::string menu_path;
  guint item_object = 0;
  guint menu_object = 0;
  GVariant* pixmaps = nullptr;  // a(iiay), made once
  bool registered = false;
  bool host = false;      // the watcher has a tray host that shows its items
  unsigned attempts = 0;  // registrations sent to the present watcher
  guint retry = 0;        // the pause before the next one, while it runs
  // Counts the watcher's comings and goings; answers meant for an earlier one are dropped.
  unsigned generation = 0;
};

namespace {

// The watcher's well-known bus name, which also serves as its interface name in method calls and
// signal matches.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr guint32 kMenuRevision = 1;  // the menus never change
// A watcher that has only just taken the name may refuse an item at first (one that
// looks the item up before it is ready for it); it is asked again a few times.
constexpr unsigned kRegisterAttempts = 5;
// The wait after a refused registration before on_retry sends the next one; with five attempts the
// last try goes out at least four seconds after the first refusal.
constexpr guint kRegisterPauseMs = 1000;

// Introspection data for the item: GDBus checks incoming calls and property reads against it, so a
// method or property missing here never reaches item_call or item_property.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Introspection data for dbusmenu; menu_call dispatches every method declared here, and nothing in
// this file emits the signals.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Returns the first interface of the parsed node, or null when the XML does not parse; each
// document above declares exactly one interface.
GDBusInterfaceInfo* interface_info(const char* xml) {
  // Parsed once per interface; kept for the rest of the process.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// Built on first use through the static's one-time initialisation; export_objects hands the same
// pointer to every item registration.
GDBusInterfaceInfo* item_info() {
  static GDBusInterfaceInfo* info = interface_info(kItemXml);
  return info;
}

GDBusInterfaceInfo* menu_info() {
  static GDBusInterfaceInfo* info = interface_info(kMenuXml);
  return info;
}

// Writes one line to standard error; a null error prints a generic reason, so callers can pass
// whatever the failed call left.
void report(const std::string& what, const GError* error) {
  std::fprintf(stderr, "tray: %s: %s\n", what.c_str(), error ? error->message : "unknown error");
}

// ---- the item ----------------------------------------------------------------------------

// The icon in the protocol's form: ARGB32 pixels, each in network byte order.
GVariant* make_pixmaps(const TraySettings& settings) {
  // Example of the conversion below: the RGBA bytes 10 20 30 FF become FF 10 20 30; a tail shorter
  // than four bytes is not converted and stays zero.
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // Without an icon the array stays empty, so IconPixmap reads as an a(iiay) with no entries.
  if (settings.icon) {
    const Image& image = *settings.icon;
    std::vector<std::uint8_t> argb(image.rgba.size());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      argb[i] = image.rgba[i + 3];
      argb[i + 1] = image.rgba[i];
      argb[i + 2] = image.rgba[i + 1];
      argb[i + 3] = image.rgba[i + 2];
    }
    // Width and height go out as signed 32-bit values, as the signature asks; the byte array
    // copies argb, which ends with this block.
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  // Sinking turns the floating result into a full reference, which SniItem::pixmaps keeps for
  // every later read.
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

// A new floating empty array on each call; the property reply or the ToolTip tuple takes each one
// over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Answers the item's property reads from its tray settings; Id, Title, IconPixmap, ToolTip,
// ItemIsMenu and Menu depend on the entry, and the rest are constants.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
  const SniItem& item = *static_cast<SniItem*>(data);
  const TraySettings& settings = item.tray->settings;
  const std::string_view property(name);
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(settings.id.c_str());
  if (property == "Title") return g_variant_new_string(settings.tooltip.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  // A new reference is handed out, because GDBus takes over the returned value while pixmaps must
  // stay for later reads.
  if (property == "IconPixmap") return g_variant_ref(item.pixmaps);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
  if (property == "IconName" || property == "OverlayIconName" || property == "AttentionIconName" ||
      property == "AttentionMovieName")
    return g_variant_new_string("");
  // ToolTip is (icon name, icon pixmaps, title, body): only the body carries text, the entry's
  // tooltip, which Title also reports.
  if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), settings.tooltip.c_str(), "");
  // A menu item: the tray host opens the menu on the left button too, and never activates.
  if (property == "ItemIsMenu")
    return g_variant_new_boolean(settings.menu_on_left_click && !settings.menu.items.empty());
  // Points the host at the dbusmenu object that export_objects registers beside the item.
  if (property == "Menu") return g_variant_new_object_path(item.menu_path.c_str());
  // Every property in kItemXml is answered above, so this error covers only a name outside it.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// The protocol reports whole clicks only; they reach the application as press and release.
void click(const TrayEntry& tray, TrayIconEvent::Button button) {
  // Down is delivered before Up, both on the loop thread and one right after the other.
  tray.deliver({TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Down});
  tray.deliver({TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Up});
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  const SniItem& item = *static_cast<SniItem*>(data);
  const std::string_view name(method);
  // The reply goes out first, so the host is never kept waiting on what the application does with
  // the click.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // ContextMenu: the host opens the menu it reads over dbusmenu. Scroll: nothing to do.
  if (name == "Activate") click(*item.tray, TrayIconEvent::Button::Left);
  // SecondaryActivate reaches the application as a middle-button click.
  if (name == "SecondaryActivate") click(*item.tray, TrayIconEvent::Button::Middle);
}

// No setter, since every property in kItemXml is read-only.
const GDBusInterfaceVTable kItemVTable = {item_call, item_property, nullptr, {}};

// ---- the menu ----------------------------------------------------------------------------

// Menu ids: 0 is the root, entry i of the menu is i + 1.
const MenuItem* entry_of(const TrayEntry& tray, gint32 id) {
  // Example: with three items, ids 1 to 3 map to items[0] to items[2]; ids 0 and 4, and any
  // negative id, give null.
  const auto& items = tray.settings.menu.items;
  if (id < 1 || static_cast<std::size_t>(id) > items.size()) return nullptr;
  return &items[static_cast<std::size_t>(id) - 1];
}

// The root, id 0, has no MenuItem but is still a valid target for layouts, properties and events.
bool known_id(const TrayEntry& tray, gint32 id) { return id == 0 || entry_of(tray, id) != nullptr; }

// `names` empty: every property.
GVariant* entry_properties(const TrayEntry& tray, gint32 id, const std::vector<std::string>& names) {
  // The root gets only children-display; an entry gets enabled, then type or label, then visible;
  // an unknown id gives an empty dictionary.
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Values not asked for are still built as floating variants, so they are sunk and released here
  // rather than leaked.
  auto add = [&](const char* name, GVariant* value) {
    bool wanted = names.empty();
    for (const auto& asked : names) wanted = wanted || asked == name;
    if (wanted)
      g_variant_builder_add(&properties, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (const MenuItem* entry = entry_of(tray, id)) {
    add("enabled", g_variant_new_boolean(TRUE));
    // A separator gets a type and no label; any other entry keeps the default type and gets a
    // label with its underscores doubled.
    if (entry->separator)
      add("type", g_variant_new_string("separator"));
    else
      add("label", g_variant_new_string(dbusmenu_label(entry->label).c_str()));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&properties);
}

// Example: GetLayout(0, 1, []) with two items yields (0, {children-display}, [<(1, {...}, [])>,
// <(2, {...}, [])>]); a depth of 0 gives the root alone.
GVariant* layout_node(const TrayEntry& tray, gint32 id, gint32 depth, const std::vector<std::string>& names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children; a depth of -1 asks for every level.
  if (id == 0 && depth != 0)
    for (gint32 child = 1; child <= static_cast<gint32>(tray.settings.menu.items.size()); ++child)
      g_variant_builder_add(&children, "v", layout_node(tray, child, depth - 1, names));
  // The children builder is ended inside g_variant_new, and the floating properties dictionary is
  // consumed by the tuple.
  return g_variant_new("(i@a{sv}av)", id, entry_properties(tray, id, names), &children);
}

// Copies the strings out of an as, because the borrowed &s pointers end when the caller releases
// the array.
std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

// Reads the ints of an ai into a vector, in order, with duplicates kept.
std::vector<gint32> ids_of(GVariant* array) {
  std::vector<gint32> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 id = 0;
  while (g_variant_iter_next(&iter, "i", &id)) out.push_back(id);
  return out;
}

// Builds a floating ai from the ids; the data is copied, so a temporary vector may be passed.
GVariant* int_array(const std::vector<gint32>& ids) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
}

// Replies InvalidArgs naming the id; handlers return through it, so nothing else answers the same
// invocation.
void unknown_id(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item with the id %d", id);
}

// A click on a menu entry chooses it; other events (hovered, opened, closed) tell nothing.
void menu_event(const TrayEntry& tray, gint32 id, std::string_view event) {
  // Neither the root nor a separator is ever chosen; the application receives the entry's id
  // string, not its number.
  const MenuItem* entry = entry_of(tray, id);
  if (event == "clicked" && entry && !entry->separator) tray.choose(entry->id);
}

// Answers GetLayout with the fixed revision and the subtree under parent; for an unknown parent it
// sends an error and builds no layout.
void get_layout(const TrayEntry& tray, GVariant* parameters, GDBusMethodInvocation* invocation) {
  gint32 parent = 0;
  gint32 depth = 0;
  GVariant* names = nullptr;
  g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
  const auto wanted = strings_of(names);
  // names came as a new reference through @as, so it is released once its strings are copied.
  g_variant_unref(names);
  if (!known_id(tray, parent)) return unknown_id(invocation, parent);
  GVariant* layout = layout_node(tray, parent, depth, wanted);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout));
}

// Example: an empty ids array with three items reports ids 0, 1, 2 and 3; unknown ids in a
// non-empty request are skipped without an error.
void get_group_properties(const TrayEntry& tray, GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* ids = nullptr;
  GVariant* names = nullptr;
  g_variant_get(parameters, "(@ai@as)", &ids, &names);
  std::vector<gint32> asked = ids_of(ids);
  const auto wanted = strings_of(names);
  g_variant_unref(ids);
  g_variant_unref(names);
  if (asked.empty())
    for (gint32 id = 0; id <= static_cast<gint32>(tray.settings.menu.items.size()); ++id) asked.push_back(id);
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  for (gint32 id : asked)
    if (known_id(tray, id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(tray, id, wanted));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
}

void get_property(const TrayEntry& tray, GVariant* parameters, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const gchar* name = nullptr;
  g_variant_get(parameters, "(i&s)", &id, &name);
  if (!known_id(tray, id)) return unknown_id(invocation, id);
  // Only the one name is built, then looked up; an entry without it, such as label on a separator,
  // leaves value null.
  GVariant* properties = g_variant_ref_sink(entry_properties(tray, id, {name}));
  GVariant* value = g_variant_lookup_value(properties, name, nullptr);
  g_variant_unref(properties);
  if (!value)
    return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                 "the menu item %d has no property %s", id, name);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  g_variant_unref(value);
}

// The event kind is copied from the borrowed name before the reply, which takes over the
// invocation; the choice then reaches the application after the caller has its answer.
void event(const TrayEntry& tray, GVariant* parameters, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const gchar* name = nullptr;
  g_variant_get(parameters, "(i&svu)", &id, &name, nullptr, nullptr);
  if (!known_id(tray, id)) return unknown_id(invocation, id);
  const std::string kind(name);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  menu_event(tray, id, kind);
}

// Example with three items and events for ids 2 and 9: id 9 comes back in idErrors, and a click on
// id 2 is chosen after the reply; only a batch whose ids are all unknown fails as a whole.
void event_group(const TrayEntry& tray, GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::vector<std::pair<gint32, std::string>> events;
  std::vector<gint32> errors;
  GVariantIter* iter = nullptr;
  g_variant_get(parameters, "(a(isvu))", &iter);
  gint32 id = 0;
  const gchar* name = nullptr;
  // Each name is copied into events, because the events are handled after the reply has released
  // the parameters.
  while (g_variant_iter_next(iter, "(i&svu)", &id, &name, nullptr, nullptr)) {
    if (known_id(tray, id))
      events.emplace_back(id, name);
    else
      errors.push_back(id);
  }
  g_variant_iter_free(iter);
  if (events.empty() && !errors.empty()) return unknown_id(invocation, errors.front());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_array(errors)));
  for (const auto& [target, kind] : events) menu_event(tray, target, kind);
}

// Entries never change before opening, so the answer is always that no update is needed; an
// unknown id is still an error.
void about_to_show(const TrayEntry& tray, GVariant* parameters, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  g_variant_get(parameters, "(i)", &id);
  if (!known_id(tray, id)) return unknown_id(invocation, id);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

// updatesNeeded is always empty; unknown ids are only listed in idErrors and never fail the call.
void about_to_show_group(const TrayEntry& tray, GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* ids = nullptr;
  g_variant_get(parameters, "(@ai)", &ids);
  std::vector<gint32> errors;
  for (gint32 id : ids_of(ids))
    if (!known_id(tray, id)) errors.push_back(id);
  g_variant_unref(ids);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", int_array({}), int_array(errors)));
}

// Dispatches a dbusmenu call by name through a table built once; every handler replies to the
// invocation itself.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  const TrayEntry& tray = *static_cast<SniItem*>(data)->tray;
  using Handler = void (*)(const TrayEntry&, GVariant*, GDBusMethodInvocation*);
  static const std::vector<std::pair<std::string_view, Handler>> handlers = {
      {"GetLayout", get_layout},     {"GetGroupProperties", get_group_properties},
      {"GetProperty", get_property}, {"Event", event},
      {"EventGroup", event_group},   {"AboutToShow", about_to_show},
      {"AboutToShowGroup", about_to_show_group},
  };
  for (const auto& [name, handler] : handlers)
    if (name == method) return handler(tray, parameters, invocation);
  // Each method in kMenuXml has a row in the table, so this answers only names outside it.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

// dbusmenu version 3, left-to-right text, normal status and no extra icon theme paths; none of
// these depend on the item, so the user data goes unused.
GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer) {
  const std::string_view property(name);
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable kMenuVTable = {menu_call, menu_property, nullptr, {}};

// ---- the watcher -------------------------------------------------------------------------

bool export_objects(SniItem& item) {
  // The objects are registered once per item and kept across watchers; after a success, later
  // calls do nothing.
  if (item.item_object) return true;
  GError* error = nullptr;
  // The menu is registered first, so the item's Menu property never names an unregistered path;
  // when the menu fails, the item is not tried and error holds the menu's reason.
  item.menu_object = g_dbus_connection_register_object(item.bus, item.menu_path.c_str(), menu_info(), &kMenuVTable,
                                                       &item, nullptr, &error);
  if (item.menu_object)
    item.item_object = g_dbus_connection_register_object(item.bus, item.item_path.c_str(), item_info(), &kItemVTable,
                                                         &item, nullptr, &error);
  // Reports whichever registration failed; the caller then runs follow instead of registering with
  // the watcher.
  if (!item.item_object) {
    report("cannot offer the icon on the session bus", error);
    g_clear_error(&error);
    return false;
  }
  return true;
}

// What an asynchronous call needs to find its item, and whether the watcher it went to is
// still the one there.
struct Pending {
  // Not owned: the SniItem is never freed, so it outlives every call in flight.
  SniItem* item;
  unsigned generation;
  // False once forget_watcher has run since the call was sent, so the answer belongs to a watcher
  // that is gone.
  bool current() const { return item->generation == generation; }
};

// Takes back the Pending made in ask_for_host, reads IsStatusNotifierHostRegistered and passes the
// outcome to follow; an answer from an earlier watcher changes nothing.
void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!pending->current()) {
    g_clear_error(&error);
    if (reply) g_variant_unref(reply);
    return;
  }
  // A watcher that does not say is taken at its word that it shows what it took.
  bool host = true;
  // A failed Get, or a value that is not a boolean, leaves host true; only an explicit false hides
  // the item from status_notifier_shown.
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  pending->item->host = host;
  pending->item->follow(*pending->item->tray);
}

// Asks through org.freedesktop.DBus.Properties.Get; GDBus checks that the reply is a (v) before
// on_host_answer sees it.
void ask_for_host(SniItem& item) {
  g_dbus_connection_call(item.bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_host_answer, new Pending{&item, item.generation});
}

void send_registration(SniItem& item);

// retry is cleared first, so forget_watcher will not remove a source that has already fired; the
// source then removes itself.
gboolean on_retry(gpointer data) {
  auto& item = *static_cast<SniItem*>(data);
  item.retry = 0;
  send_registration(item);
  return G_SOURCE_REMOVE;
}

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) g_variant_unref(reply);
  if (!pending->current()) {
    g_clear_error(&error);
    return;
  }
  SniItem& item = *pending->item;
  // Example: the first refusal arrives with attempts at 1, so a retry is timed; after the fifth
  // send attempts is 5, and the item stays unregistered until the watcher's name changes owner.
  if (error) {
    const bool again = item.attempts < kRegisterAttempts;
    report(again ? "the StatusNotifierWatcher did not take the icon, asking again"
                 : "the StatusNotifierWatcher did not take the icon",
           error);
    g_error_free(error);
    if (again) item.retry = g_timeout_add(kRegisterPauseMs, on_retry, &item);
    // Meanwhile the icon may stand in an XEmbed tray.
    item.follow(*item.tray);
    return;
  }
  // Accepted, but being shown also needs a host, so follow waits for the answer to ask_for_host.
  item.registered = true;
  ask_for_host(item);
}

void send_registration(SniItem& item) {
  // The count rises before the send, so on_registered compares a count that already includes this
  // try.
  ++item.attempts;
  g_dbus_connection_call(item.bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", item.item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_registered, new Pending{&item, item.generation});
}

// The watcher's name has a new owner, or none: what the last one held is gone.
void forget_watcher(SniItem& item) {
  // Bumping generation makes every Pending still in flight stale, so their answers are dropped.
  ++item.generation;
  item.registered = false;
  item.host = false;
  item.attempts = 0;
  // A retry timed for the previous owner is cancelled; the new owner starts its own count from
  // zero.
  if (item.retry) g_source_remove(item.retry);
  item.retry = 0;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& item = *static_cast<SniItem*>(data);
  // An XEmbed icon stays where it is until this watcher shows the item.
  forget_watcher(item);
  // Objects are exported on the first watcher only; if that fails, follow runs so the tray can
  // stay with XEmbed.
  if (export_objects(item))
    send_registration(item);
  else
    item.follow(*item.tray);
}

// From here status_notifier_shown is false, and follow lets the icon move to an XEmbed tray.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& item = *static_cast<SniItem*>(data);
  forget_watcher(item);
  item.follow(*item.tray);
}

// Each host registration or unregistration on the watcher triggers a fresh Get, whose answer
// replaces host.
void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer data) {
  auto& item = *static_cast<SniItem*>(data);
  // Other hosts may stay when one goes: the watcher tells.
  if (item.registered) ask_for_host(item);
}

// The signal subscriptions come before the name watch; g_bus_watch_name_on_connection calls one of
// its two handlers once the owner is known, so the first registration or the first follow starts
// there.
void watch(SniItem& item) {
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
    g_dbus_connection_signal_subscribe(item.bus, kWatcher, kWatcher, signal, kWatcherPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, &item, nullptr);
  g_bus_watch_name_on_connection(item.bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, &item, nullptr);
}

// Carries the tray and its callback through g_bus_get; on_bus frees it.
struct Start {
  TrayEntry* tray;
  void (*follow)(TrayEntry&);
};

// Without a session bus no SniItem is made and tray.sni stays null, so status_notifier_shown is
// false and follow is told once here.
void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Start> start(static_cast<Start*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    g_clear_error(&error);
    start->follow(*start->tray);
    return;
  }
  auto* item = new SniItem;  // lives until the process ends, like its tray entry
  item->tray = start->tray;
  item->bus = bus;
  item->follow = start->follow;
  // The first icon sits at the protocol's well-known path: watchers that keep only our bus
  // name send their hosts there.
  item->item_path = "/StatusNotifierItem";
  // Example: index 0 keeps /StatusNotifierItem, while index 2 becomes /StatusNotifierItem/2 with
  // its menu at /StatusNotifierItem/2/Menu.
  if (start->tray->index > 0) item->item_path += "/" + std::to_string(start->tray->index);
  item->menu_path = item->item_path + "/Menu";
  item->pixmaps = make_pixmaps(start->tray->settings);
  // sni is set before watch, so any watcher callback that runs follow already sees this item.
  start->tray->sni = item;
  watch(*item);
}

}  // namespace

// Returns at once; connecting and everything after it runs from callbacks in the default main
// context.
void start_status_notifier(TrayEntry& tray, void (*follow)(TrayEntry&)) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Start{&tray, follow});
}

// False before the bus connects, without a bus, and between one watcher and the next.
bool status_notifier_shown(const TrayEntry& tray) { return tray.sni && tray.sni->registered && tray.sni->host; }

// Example: Save_As becomes Save__As, which dbusmenu shows as Save_As with no access key.
std::string dbusmenu_label(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace fw::gtk
