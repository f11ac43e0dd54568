// The command bridge: a page's `hostBridge.invoke(name, args)` reaches the host's
// dispatcher as one Invoke, after the permission check let it through.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/types.hpp"

namespace fw {

class AppHandle;

// Settles the page's promise once; later calls do nothing. Safe from any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, nlohmann::json value)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(nlohmann::json value) const;
  void reject(nlohmann::json value) const;
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  // A JSON object as the page passed it, or raw bytes.
  std::variant<nlohmann::json, std::vector<std::uint8_t>> body;
  std::string page_url;
  std::string window_label;
  std::string webview_label;
  Responder responder;

  // The string under `key` of the arguments object, or the bridge's argument error
  // (naming the command and the key).
  Result<std::string> string_arg(const std::string& key) const;
};

// The host's dispatcher; true when the command name was one of its own.
using InvokeHandler = std::function<bool(const AppHandle& app, Invoke& call)>;

// The bridge's refusal for a host command that no dispatcher handled.
std::string command_not_found_text(std::string_view command);

}  // namespace fw
