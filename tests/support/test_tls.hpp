// TLS for the test server: a certificate authority made for this test process and a server
// certificate it signed for 127.0.0.1 and localhost. Clients trust the authority through
// its PEM file (`fw::http::Request::ca_file`); nothing of the system's store is touched.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/minisign_tool.hpp"

struct ssl_ctx_st;

namespace qv::test {

class TestTls {
 public:
  // Made once, on first use; lives until the process ends.
  static const TestTls& get();

  // The authority's certificate (PEM).
  const std::string& ca_file() const { return ca_file_; }
  // A server context holding the signed certificate and its key.
  ssl_ctx_st* server_context() const { return context_.get(); }

 private:
  TestTls();
  struct ContextFree {
    void operator()(ssl_ctx_st* context) const;
  };
  TempFolder folder_;
  std::string ca_file_;
  std::unique_ptr<ssl_ctx_st, ContextFree> context_;
};

}  // namespace qv::test
