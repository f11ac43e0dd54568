/*
 * Turns a suggested name into one plain file name: keeps what follows the last slash or backslash,
 * converts it with `lossy_utf8`, drops control bytes, trims spaces, falls back for empty, "." and
 * "..", and shortens a name over 255 bytes while keeping a short extension.
 */
#include "fw/file_name.hpp"

#include "fw/utf8.hpp"

namespace fw {
namespace {

constexpr std::size_t kMaxBytes = 255;
constexpr std::size_t kMaxExtensionBytes = 32;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` cut to at most `size` bytes without splitting a character.
std::string cut(std::string text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && is_continuation(text[size])) --size;
  text.resize(size);
  return text;
}

}  // namespace

std::string plain_file_name(std::string_view suggested, std::string_view fallback) {
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : lossy_utf8(suggested)) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are kept, so multi-byte characters survive.
    if (byte >= 0x20 && byte != 0x7F) name += c;
  }
  const auto first = name.find_first_not_of(' ');
  if (first == std::string::npos) return std::string(fallback);
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  if (name == "." || name == "..") return std::string(fallback);
  if (name.size() <= kMaxBytes) return name;

  const auto dot = name.rfind('.');
  // The extension runs from the last dot, included, and is at most 32 bytes; a dot at 0 leaves no
  // extension. A 300-byte name ending ".gz" keeps ".gz" and cuts the rest to 252 bytes, 255 in
  // all.
  const bool has_extension = dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return cut(name.substr(0, name.size() - extension.size()), kMaxBytes - extension.size()) + extension;
}

}  // namespace fw
