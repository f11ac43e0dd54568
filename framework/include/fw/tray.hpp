// Tray icon with a menu of plain text items. The backend shows it in whichever tray the
// desktop offers; the application learns only whether one shows it (AppHandle::tray_shown).
// Trays that speak the StatusNotifierItem protocol report whole clicks only (the left and
// middle buttons, as a press and a release), open the menu themselves on the right button
// and report no double clicks and no pointer movement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fw/types.hpp"

namespace fw {

class AppHandle;

struct MenuItem {
  std::string id;     // empty for separators
  std::string label;
  bool separator = false;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct MenuEvent {
  std::string id;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySettings {
  std::string id;
  std::string tooltip;
  std::optional<Image> icon;
  Menu menu;
  // The left button opens the menu too.
  bool menu_on_left_click = true;
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon;
};

}  // namespace fw
