// Parsed addresses, following the WHATWG URL Standard for what the host compares:
// scheme (lower case), host (lower case for special schemes, without port and user
// information), port, path, query, fragment and the serialised form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fw/types.hpp"

namespace fw {

class Url {
 public:
  // Parses an absolute address; the error text names what could not be read.
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The host text; absent for addresses without an authority ("about:blank", "mailto:a@b").
  const std::optional<std::string>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" for addresses with a host, else "null".
  std::string origin() const;
  // The whole serialised address.
  const std::string& str() const { return serialized_; }

  bool operator==(const Url& other) const { return serialized_ == other.serialized_; }

 private:
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string username_;
  std::string password_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string serialized_;
};

}  // namespace fw
