// System-wide shortcuts: a passive key grab on the X11 root window, read back through a
// GDK event filter. Grabs are made and their events read on the loop thread only.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtk_backend.hpp"

// Last: the X11 headers define macros (None, Status, Bool…) that clash with plain names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace fw::gtk {
namespace {

struct Grab {
  Shortcut shortcut;
  unsigned int mask = 0;    // the X modifiers that must be down, exactly
  KeyCode keycode = 0;
  unsigned int lock_masks = 0;  // Caps, Num and Scroll Lock as this keyboard maps them
  bool held = false;        // between a delivered press and its release
};

struct Shortcuts {
  std::mutex mutex;  // guards the handler: installing may happen on any thread
  bool installed = false;
  ShortcutHandler handler;
  GtkBackend* backend = nullptr;
  std::weak_ptr<AppCore> core;

  // Loop thread only.
  std::vector<Grab> grabs;
  bool filtering = false;
};

Shortcuts& shortcuts() {
  static Shortcuts state;
  return state;
}

constexpr unsigned int kModifierBits = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Space: return XK_space;
  }
  return NoSymbol;
}

// The modifier bit a key is mapped to (Num Lock is usually Mod2), or 0.
unsigned int modifier_mask_of(Display* display, KeySym symbol) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned int mask = 0;
  for (int index = 0; index < 8 && mask == 0; ++index)
    for (int slot = 0; slot < map->max_keypermod; ++slot)
      if (map->modifiermap[index * map->max_keypermod + slot] == code) {
        mask = 1u << index;
        break;
      }
  XFreeModifiermap(map);
  return mask;
}

// Every combination of the lock modifiers, the empty one first: a passive grab matches
// one exact modifier state, and a lit Num Lock must not switch the shortcut off.
std::vector<unsigned int> lock_combinations(unsigned int locks) {
  std::vector<unsigned int> bits;
  for (unsigned int bit = 1; bit <= Mod5Mask; bit <<= 1)
    if (locks & bit) bits.push_back(bit);
  std::vector<unsigned int> combinations;
  for (unsigned int pick = 0; pick < (1u << bits.size()); ++pick) {
    unsigned int combined = 0;
    for (std::size_t i = 0; i < bits.size(); ++i)
      if (pick & (1u << i)) combined |= bits[i];
    combinations.push_back(combined);
  }
  return combinations;
}

void deliver(const Grab& grab, ShortcutEvent::State state) {
  auto& all = shortcuts();
  ShortcutHandler handler;
  {
    std::lock_guard lock(all.mutex);
    handler = all.handler;
  }
  if (!handler || all.core.expired()) return;
  handler(all.backend->handle(), grab.shortcut, ShortcutEvent{state});
}

// The grab delivers the keys' events to the root window, ahead of GDK's own handling.
void mark_user_time(::Time time) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(item->data));
    if (window && GDK_IS_X11_WINDOW(window)) gdk_x11_window_set_user_time(window, static_cast<guint32>(time));
  }
  g_list_free(windows);
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  auto& all = shortcuts();
  for (Grab& grab : all.grabs) {
    if (event->xkey.keycode != grab.keycode) continue;
    if (event->type == KeyPress) {
      if ((event->xkey.state & kModifierBits & ~grab.lock_masks) != grab.mask) continue;
      // With detectable auto-repeat, holding the keys repeats only the press.
      if (grab.held) return GDK_FILTER_REMOVE;
      grab.held = true;
      // GDK never sees this key, so tell our windows its time: presenting a window
      // with an older time would leave the focus with the program that has it now.
      mark_user_time(event->xkey.time);
      deliver(grab, ShortcutEvent::State::Pressed);
      return GDK_FILTER_REMOVE;
    }
    // The release counts whatever modifiers are still down: letting go of Ctrl before
    // Space still ends the press.
    if (!grab.held) continue;
    grab.held = false;
    deliver(grab, ShortcutEvent::State::Released);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text[0] ? std::string(text) : "X error " + std::to_string(code);
}

Result<> register_on_loop(const Shortcut& shortcut) {
  auto& all = shortcuts();
  {
    std::lock_guard lock(all.mutex);
    if (!all.installed) return fail("the global-shortcut facility is not installed");
  }
  constexpr std::uint32_t known = kShift | kControl | kAlt | kSuper;
  if (shortcut.modifiers & ~known) return fail("the shortcut names an unknown modifier");
  for (const Grab& grab : all.grabs)
    if (grab.shortcut == shortcut) return fail("shortcut " + shortcut_text(shortcut) + " is registered already");

  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return fail("no X11 display to grab keys on");
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  GdkWindow* gdk_root = gdk_get_default_root_window();
  const ::Window root = GDK_WINDOW_XID(gdk_root);

  Grab grab;
  grab.shortcut = shortcut;
  if (shortcut.modifiers & kShift) grab.mask |= ShiftMask;
  if (shortcut.modifiers & kControl) grab.mask |= ControlMask;
  if (shortcut.modifiers & kAlt) grab.mask |= Mod1Mask;
  if (shortcut.modifiers & kSuper) grab.mask |= Mod4Mask;
  grab.keycode = XKeysymToKeycode(display, keysym_of(shortcut.key));
  if (grab.keycode == 0) return fail("the keyboard has no key for " + shortcut_text(shortcut));

  const unsigned int locks = LockMask | modifier_mask_of(display, XK_Num_Lock) | modifier_mask_of(display, XK_Scroll_Lock);
  // A lock key mapped onto one of the shortcut's own modifiers cannot be told apart.
  grab.lock_masks = locks & ~grab.mask;
  const auto combinations = lock_combinations(grab.lock_masks);

  // Another client's grab of the same keys answers BadAccess, which only a round trip
  // brings back; GDK's trap catches it instead of its fatal default handler.
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned int locked : combinations)
    XGrabKey(display, grab.keycode, grab.mask | locked, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  const int error = gdk_x11_display_error_trap_pop(gdk_display);
  if (error != 0) {
    // Give back the combinations that did succeed.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned int locked : combinations) XUngrabKey(display, grab.keycode, grab.mask | locked, root);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    if (error == BadAccess) return fail("the key combination is already grabbed by another program");
    return fail("grabbing " + shortcut_text(shortcut) + " failed: " + x_error_text(display, error));
  }

  // Holding the keys then repeats presses only, without the releases in between.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display, True, &detectable);
  all.grabs.push_back(grab);
  if (!all.filtering) {
    gdk_window_add_filter(gdk_root, on_root_event, nullptr);
    all.filtering = true;
  }
  return {};
}

}  // namespace

Result<> GtkBackend::install_shortcuts(ShortcutHandler handler) {
  auto& all = shortcuts();
  std::lock_guard lock(all.mutex);
  if (all.installed) return fail("the global-shortcut facility is installed already");
  all.installed = true;
  all.handler = std::move(handler);
  all.backend = this;
  all.core = core_;
  return {};
}

Result<> GtkBackend::register_shortcut(const Shortcut& shortcut) {
  return call_on_loop<Result<>>([shortcut] { return register_on_loop(shortcut); });
}

}  // namespace fw::gtk
