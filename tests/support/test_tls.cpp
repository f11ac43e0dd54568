#include "tests/support/test_tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace qv::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Pops the oldest entry of this thread's OpenSSL error queue, so the message carries one reason;
// it never returns.
[[noreturn]] void die(const std::string& what) {
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error("test TLS: " + what + ": " + reason);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) die("cannot make a key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are both set so that "hash" can digest the subject's key and "keyid:always"
  // can read the issuer's subject key identifier.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  if (!extension || X509_add_ext(cert, extension, -1) != 1) die(std::string("cannot add ") + value);
  X509_EXTENSION_free(extension);
}

// Without `issuer`: the self-signed authority; with it: a server certificate it signs.
Cert make_certificate(EVP_PKEY* key, const char* name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) die("cannot make a certificate");
  X509* c = cert.get();
  // Version numbers count from zero, so 2 means an X.509 v3 certificate, which the extensions
  // below require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from one hour before now to 7 × 24 × 3600 = 604800 seconds after now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  const bool authority = issuer == nullptr;
  // The authority signs itself, so its issuer name equals its own subject name.
  X509* signer = authority ? c : issuer;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "always" fails, and then dies, unless the issuer carries a subject key identifier; the
    // authority got one in its own make_certificate call.
    add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(c, authority ? key : issuer_key, EVP_sha256()) == 0) die("cannot sign a certificate");
  return cert;
}

void write_pem(const std::string& path, X509* cert) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::runtime_error("test TLS: cannot write " + path);
  const int written = PEM_write_X509(out, cert);
  // fclose is checked as well as the write, because a buffered write can fail only when the file
  // is closed.
  if (std::fclose(out) != 0 || written != 1) throw std::runtime_error("test TLS: cannot write " + path);
}

}  // namespace

void TestTls::ContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

const TestTls& TestTls::get() {
  // A function-local static, so it is built on the first call and lives until the process ends.
  static const TestTls tls;
  return tls;
}

TestTls::TestTls() {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);

  const Key ca_key = make_key();
  const Cert ca = make_certificate(ca_key.get(), "qv test authority", 1, nullptr, nullptr);
  const Key server_key = make_key();
  const Cert server = make_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());

  ca_file_ = (folder_.path() / "test-ca.pem").string();
  write_pem(ca_file_, ca.get());

  context_.reset(SSL_CTX_new(TLS_server_method()));
  if (!context_) die("cannot make a server context");
  // The last check makes sure the private key matches the certificate's public key.
  if (SSL_CTX_use_certificate(context_.get(), server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context_.get(), server_key.get()) != 1 || SSL_CTX_check_private_key(context_.get()) != 1) {
    die("cannot load the server certificate");
  }
}

}  // namespace qv::test
