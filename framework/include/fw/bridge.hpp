// The command bridge: a page's `hostBridge.invoke(name, args)` reaches the host's
// dispatcher as one Invoke, after the permission check let it through.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fw/types.hpp"

namespace fw {

class AppHandle;

// What settles a call: the page's promise resolves with the value when `ok`, else
// rejects with it.
struct Answer {
  enum class Form {
    Json,    // `text` is the value's JSON text
    String,  // the value is the JSON string of `text` (well-formed UTF-8), which the
             // backend writes out as it sends it, so a large text is never copied whole
  };
  bool ok = true;
  Form form = Form::Json;
  std::string text;

  // The value's JSON text, in either form.
  std::string json() const;
};

// Settles the page's promise once; later calls do nothing. Safe from any thread. A value
// is written as JSON text on the settling thread, before it goes to the sink.
class Responder {
 public:
  using Sink = std::function<void(Answer answer)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(const nlohmann::json& value) const;
  // Resolves with the JSON string holding `text`, handed on as it is (ill-formed UTF-8
  // mended first).
  void resolve_string(std::string text) const;
  void reject(const nlohmann::json& value) const;
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  // The request body as the page sent it: its arguments object as JSON text. A body that
  // is no JSON text is raw bytes.
  std::string body;
  std::string page_url;
  std::string window_label;
  std::string webview_label;
  Responder responder;

  // The string under `key` of the arguments object, or the bridge's argument error
  // (naming the command and the key). Reads the body in one pass, without a JSON value.
  Result<std::string> string_arg(std::string_view key) const;
};

// The same for arguments the bridge has read as a value already, with the same refusals.
Result<std::string> string_arg(const nlohmann::json& args, std::string_view command, std::string_view key);

// The JSON text of an answer. Never throws: a text from elsewhere may hold broken UTF-8,
// which becomes U+FFFD.
std::string answer_json(const nlohmann::json& value);

// The host's dispatcher; true when the command name was one of its own.
using InvokeHandler = std::function<bool(const AppHandle& app, Invoke& call)>;

// The bridge's refusal for a host command that no dispatcher handled.
std::string command_not_found_text(std::string_view command);

}  // namespace fw
