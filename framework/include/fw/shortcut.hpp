// System-wide keyboard shortcuts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace fw {

class AppHandle;

// Bit flags that are OR-ed into Shortcut::modifiers, so Control with Shift gives 3 (1 | 2).
enum Modifier : std::uint32_t {
  kShift = 1u << 0,
  kControl = 1u << 1,
  kAlt = 1u << 2,
  kSuper = 1u << 3,
};

enum class Key { Space };

// The defaulted equality compares the modifier mask and the key together, so modifiers named in
// any order make one shortcut.
struct Shortcut {
  std::uint32_t modifiers = 0;
  Key key = Key::Space;
  bool operator==(const Shortcut&) const = default;
};

struct ShortcutEvent {
  enum class State { Pressed, Released };
  State state = State::Pressed;
};

// "Ctrl+Shift+Space".
std::string shortcut_text(const Shortcut& shortcut);

using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, const ShortcutEvent&)>;

}  // namespace fw
