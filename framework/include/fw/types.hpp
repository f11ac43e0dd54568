// Small value types shared by every facility of the framework.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace fw {

// Every fallible framework operation gives a value or one error text.
template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// An RGBA image, 4 bytes per pixel, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// A cookie as the web view reports it; names and values are never re-encoded.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

}  // namespace fw
