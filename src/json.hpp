// JSON as the host reads and writes it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fw/types.hpp"

namespace qv {

using Json = nlohmann::json;

// The valid-JSON test, the one every reader and writer of the host applies: one RFC 8259
// value of any type, at most 127 nested levels, no number beyond the double range,
// nothing around it but JSON white space, strict UTF-8. A refusal names line and column.
fw::Result<> check_json_text(std::string_view text);

// Reads a text that passes check_json_text (and refuses with its message): integers as
// 64-bit unsigned/signed when they fit, other numbers as doubles, the last of duplicate
// keys wins.
fw::Result<Json> read_json_text(std::string_view text);

// The store's form: compact, members in ascending byte order of their keys, RFC 8259
// escaping and no more, integers as read, shortest round-trip doubles.
std::string render_json(const Json& value);

}  // namespace qv
