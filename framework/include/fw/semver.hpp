// Semantic Versioning 2.0.0 values with precedence and the build-metadata tie-break.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "fw/types.hpp"

namespace fw {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // dot-separated identifiers, empty when none

  static Result<SemVer> parse(std::string_view text);
  // major.minor.patch[-pre][+build]
  std::string str() const;

  // Precedence of SemVer 2.0.0 (build metadata ignored).
  std::strong_ordering precedence(const SemVer& other) const;
  // Precedence, then build metadata: none is lower than some, then identifier order.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace fw
