// Small readers shared by the account's source files; not for other units.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "src/json.hpp"

namespace qv::account_detail {

// An optional single "+", then one or more digits and nothing else, with a value that
// fits in T. Leading zeros are fine.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// A JSON integer that is not negative (a float such as 7.0 is none), as read from a
// text (unsigned) or built in memory (signed).
inline std::optional<std::uint64_t> plain_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// A member of an object, or nothing when `object` is no object or lacks the key.
inline const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace qv::account_detail
