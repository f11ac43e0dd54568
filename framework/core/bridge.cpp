#include "fw/bridge.hpp"

#include <mutex>
#include <utility>

namespace fw {

struct Responder::State {
  std::mutex mutex;
  bool settled = false;
  Sink sink;
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

namespace {

// Takes the sink out under the lock, so exactly one caller settles and the sink itself
// runs unlocked (it may post to the event loop or call back into the bridge).
Responder::Sink take_sink(std::mutex& mutex, bool& settled, Responder::Sink& sink) {
  std::lock_guard lock(mutex);
  if (settled) return {};
  settled = true;
  return std::exchange(sink, {});
}

}  // namespace

void Responder::resolve(nlohmann::json value) const {
  if (!state_) return;
  if (auto sink = take_sink(state_->mutex, state_->settled, state_->sink)) sink(true, std::move(value));
}

void Responder::reject(nlohmann::json value) const {
  if (!state_) return;
  if (auto sink = take_sink(state_->mutex, state_->settled, state_->sink)) sink(false, std::move(value));
}

bool Responder::settled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->settled;
}

namespace {

std::string type_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

}  // namespace

Result<std::string> Invoke::string_arg(const std::string& key) const {
  const std::string head = "invalid args `" + key + "` for command `" + command + "`: ";
  const auto* args = std::get_if<nlohmann::json>(&body);
  if (!args) return fail(head + "command " + command + " expected an object of arguments, got raw bytes");
  if (!args->is_object())
    return fail(head + "command " + command + " expected an object of arguments, got " + type_text(*args));
  auto found = args->find(key);
  if (found == args->end()) return fail(head + "command " + command + " missing required key " + key);
  if (!found->is_string())
    return fail(head + "invalid type: " + type_text(*found) + ", expected a string");
  return found->get<std::string>();
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace fw
