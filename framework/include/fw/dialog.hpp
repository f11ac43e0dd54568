// Message dialogs without a parent window.
#pragma once

#include <optional>
#include <string>

namespace fw {

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string text;
  Kind kind = Kind::Info;
  // No labels: the single system OK button. With `ok_label` only: one custom button.
  // With both: an accepting and a refusing button.
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

}  // namespace fw
