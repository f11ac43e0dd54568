// Tray icon with a menu of plain text items.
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
  bool menu_on_left_click = true;
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon;
};

}  // namespace fw
