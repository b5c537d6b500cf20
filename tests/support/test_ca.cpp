/*
 * Makes a self-signed certificate authority and a server certificate signed with its key, using
 * OpenSSL in memory. The constructor does all of it, the CA first, because the server certificate
 * takes its issuer name, key identifier and signature from it. The results are kept as PEM
 * strings, which server_context and trust load, and are also written as files for clients that
 * want a path. A step whose failure is detected throws, so no half-made object results.
 */
#include "support/test_ca.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vesk::test {

namespace {

// Owns the key until the end of the scope; a certificate given the key by X509_set_pubkey holds
// its own reference.
struct Key {
  EVP_PKEY* p = nullptr;
  Key() : p(EVP_EC_gen("P-256")) {
    if (p == nullptr) throw std::runtime_error("test CA: key generation failed");
  }
  ~Key() { EVP_PKEY_free(p); }
};

struct Cert {
  X509* p = X509_new();
  ~Cert() { X509_free(p); }
};

// For OpenSSL calls where exactly 1 means success; RAND_bytes, for one, can also return -1.
// X509_sign returns the signature's length instead, so its callers test for <= 0.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("test CA: ") + what);
}

// The context names issuer and subject because "hash" is computed from the subject's public key
// and "keyid" is copied from the issuer. Both must be in place before the call, so fill comes
// first.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test CA: extension");
  check(X509_add_ext(cert, ext, -1), "add extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

void fill(X509* cert, const char* common_name, EVP_PKEY* key) {
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(cert, 2), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  // Clearing the top bit, 0xC3 to 0x43 for example, lets the serial encode as a positive integer
  // without an extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The early start keeps a client whose clock is slightly behind from finding the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  // This points into the certificate itself, so the entries added below change it directly.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vesk tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  check(X509_set_pubkey(cert, key), "public key");
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void write_file(const QString& path, const std::string& text) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    throw std::runtime_error("test CA: cannot write PEM file");
  }
}

}  // namespace

TestCa::TestCa() {
  if (!dir_.isValid()) throw std::runtime_error("test CA: no temporary folder");
  Key ca_key;
  Cert ca;
  fill(ca.p, "Vesk test CA", ca_key.p);
  // Subject and issuer are the same name, which makes this a self-signed root.
  check(X509_set_issuer_name(ca.p, X509_get_subject_name(ca.p)), "issuer");
  add_ext(ca.p, ca.p, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.p, ca.p, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the authority identifier, which copies this value from the issuer, here the
  // same certificate.
  add_ext(ca.p, ca.p, NID_subject_key_identifier, "hash");
  add_ext(ca.p, ca.p, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(ca.p, ca_key.p, EVP_sha256()) <= 0) throw std::runtime_error("test CA: signing the CA");

  Key server_key;
  Cert server;
  fill(server.p, "127.0.0.1", server_key.p);
  // Verification finds the issuer by this name, so it must equal the CA's subject.
  check(X509_set_issuer_name(server.p, X509_get_subject_name(ca.p)), "issuer");
  add_ext(server.p, ca.p, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.p, ca.p, NID_key_usage, "critical,digitalSignature");
  add_ext(server.p, ca.p, NID_ext_key_usage, "serverAuth");
  // Clients compare the host they connect to with these entries, so both ways of naming the local
  // machine pass.
  add_ext(server.p, ca.p, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(server.p, ca.p, NID_subject_key_identifier, "hash");
  add_ext(server.p, ca.p, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(server.p, ca_key.p, EVP_sha256()) <= 0) throw std::runtime_error("test CA: signing the server");

  ca_pem_ = pem_of(ca.p);
  // The leaf has to be first: use_certificate_chain takes the first certificate as the server's
  // own and the rest as its chain.
  server_cert_pem_ = pem_of(server.p) + ca_pem_;
  server_key_pem_ = pem_of(server_key.p);
  write_file(ca_path(), ca_pem_);
  write_file(server_cert_path(), server_cert_pem_);
  write_file(server_key_path(), server_key_pem_);
}

TestCa::~TestCa() = default;

// Initialised once even if several threads ask together; its folder goes at program exit.
const TestCa& TestCa::shared() {
  static const TestCa ca;
  return ca;
}

QString TestCa::ca_path() const { return dir_.filePath(QStringLiteral("ca.pem")); }
QString TestCa::server_cert_path() const { return dir_.filePath(QStringLiteral("server.pem")); }
QString TestCa::server_key_path() const { return dir_.filePath(QStringLiteral("server-key.pem")); }

std::shared_ptr<boost::asio::ssl::context> TestCa::server_context() const {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  context->use_certificate_chain(boost::asio::buffer(server_cert_pem_));
  context->use_private_key(boost::asio::buffer(server_key_pem_), ssl::context::pem);
  return context;
}

void TestCa::trust(boost::asio::ssl::context& context) const {
  context.add_certificate_authority(boost::asio::buffer(ca_pem_));
}

}  // namespace vesk::test
