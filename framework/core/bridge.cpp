/*
 * Settles one request per Responder and reads a command's string arguments. `resolve`,
 * `resolve_string` and `reject` each claim the shared sink through `take_sink` under the state's
 * mutex, so only the first of them reaches the sink and later calls do nothing. Answers carry
 * either serialized JSON or a plain string that `Answer::json` quotes on demand.
 * `Invoke::string_arg` reads a key through `look_up_member` on the raw body, and the free
 * `string_arg` reads it from parsed JSON; both word their failures through the same
 * `ArgumentError` texts.
 */
#include "fw/bridge.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "fw/json_text.hpp"
#include "fw/utf8.hpp"

namespace fw {

// Guarded by `mutex`: `settled` turns true once and stays true, and `sink` is emptied at that same
// moment.
struct Responder::State {
  std::mutex mutex;
  bool settled = false;
  Sink sink;
};

// Every Responder built here has a state; the null checks in the methods cover one whose `state_`
// is empty.
Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

namespace {

// Takes the sink out under the lock, so exactly one caller settles and the sink itself
// runs unlocked (it may post to the event loop or call back into the bridge).
Responder::Sink take_sink(std::mutex& mutex, bool& settled, Responder::Sink& sink) {
  std::lock_guard lock(mutex);
  // A second caller gets an empty sink, which tests false, so the `if` in the caller skips the
  // call.
  if (settled) return {};
  settled = true;
  return std::exchange(sink, {});
}

}  // namespace

void Responder::resolve(const nlohmann::json& value) const {
  if (!state_) return;
  if (auto sink = take_sink(state_->mutex, state_->settled, state_->sink))
    sink({true, Answer::Form::Json, answer_json(value)});
}

void Responder::resolve_string(std::string text) const {
  if (!state_) return;
  if (auto sink = take_sink(state_->mutex, state_->settled, state_->sink)) {
    // The text is repaired only after the sink is claimed, so a call that loses the race does no
    // conversion; invalid bytes go through `lossy_utf8`.
    if (!is_valid_utf8(text)) text = lossy_utf8(text);
    sink({true, Answer::Form::String, std::move(text)});
  }
}

void Responder::reject(const nlohmann::json& value) const {
  if (!state_) return;
  if (auto sink = take_sink(state_->mutex, state_->settled, state_->sink))
    sink({false, Answer::Form::Json, answer_json(value)});
}

// Read under the same mutex the settling calls use; a Responder without state reports false.
bool Responder::settled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->settled;
}

// String-form answers hold raw text and are quoted here; Json-form answers already hold serialized
// text and pass through unchanged.
std::string Answer::json() const { return form == Form::String ? json_string(text) : text; }

std::string answer_json(const nlohmann::json& value) {
  // Strings go through `json_string` rather than `dump`, so a JSON string and a String-form answer
  // are quoted the same way.
  if (value.is_string()) return json_string(value.get_ref<const std::string&>());
  // Indent -1 gives compact output; `replace` substitutes invalid UTF-8 inside strings instead of
  // throwing, and `ensure_ascii` false keeps other characters as they are.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Gives `nullopt` for any other kind of value, such as binary or discarded; `type_text` words that
// as "an unsupported value".
std::optional<JsonType> type_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return JsonType::Null;
    case nlohmann::json::value_t::boolean: return JsonType::Boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return JsonType::Number;
    case nlohmann::json::value_t::string: return JsonType::String;
    case nlohmann::json::value_t::array: return JsonType::Array;
    case nlohmann::json::value_t::object: return JsonType::Object;
    default: return std::nullopt;
  }
}

std::string type_text(std::optional<JsonType> type) {
  return type ? std::string(json_type_text(*type)) : "an unsupported value";
}

// The bridge's argument errors, whichever way the arguments were read.
struct ArgumentError {
  std::string_view command;
  std::string_view key;

  // With command `open` and key `path` this gives "invalid args `path` for command `open`: ", the
  // prefix of every message below.
  std::string head() const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  }
  std::string not_an_object(std::string_view got) const {
    return head() + "command " + std::string(command) + " expected an object of arguments, got " + std::string(got);
  }
  std::string missing() const {
    return head() + "command " + std::string(command) + " missing required key " + std::string(key);
  }
  std::string not_a_string(std::string_view got) const {
    return head() + "invalid type: " + std::string(got) + ", expected a string";
  }
};

}  // namespace

// A body that is not JSON at all is reported as "raw bytes", where the parsed path would name a
// JSON type.
Result<std::string> Invoke::string_arg(std::string_view key) const {
  const ArgumentError error{command, key};
  MemberLookup found = look_up_member(body, key);
  switch (found.outcome) {
    case MemberLookup::Outcome::NotJson: return fail(error.not_an_object("raw bytes"));
    case MemberLookup::Outcome::NotObject: return fail(error.not_an_object(type_text(found.type)));
    case MemberLookup::Outcome::Missing: return fail(error.missing());
    case MemberLookup::Outcome::Found: break;
  }
  if (found.type != JsonType::String) return fail(error.not_a_string(type_text(found.type)));
  return std::move(found.text);
}

// Makes the same checks in the same order as `Invoke::string_arg`, on arguments already parsed, so
// both paths fail with identical texts.
Result<std::string> string_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const ArgumentError error{command, key};
  if (!args.is_object()) return fail(error.not_an_object(type_text(type_of(args))));
  auto found = args.find(key);
  if (found == args.end()) return fail(error.missing());
  if (!found->is_string()) return fail(error.not_a_string(type_text(type_of(*found))));
  return found->get<std::string>();
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace fw
