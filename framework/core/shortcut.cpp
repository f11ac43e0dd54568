/*
 * Builds a shortcut's display text by prefixing each set modifier, in the order Ctrl, Shift, Alt,
 * Super, each followed by a plus sign.
 */
#include "fw/shortcut.hpp"

namespace fw {

std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kControl) text += "Ctrl+";
  if (shortcut.modifiers & kShift) text += "Shift+";
  if (shortcut.modifiers & kAlt) text += "Alt+";
  if (shortcut.modifiers & kSuper) text += "Super+";
  switch (shortcut.key) {
    case Key::Space: text += "Space"; break;
  }
  return text;
}

}  // namespace fw
