#pragma once
// A certificate authority made at test time and a server certificate it signed, for 127.0.0.1 and
// localhost. Clients under test trust the CA through `ca_path`; the in-process servers (HTTPS here,
// WebSocket elsewhere) present the server certificate through `server_context`. Nothing turns
// certificate verification off: a client that trusts another CA must fail its handshake.

#include <QString>
#include <QTemporaryDir>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace vesk::test {

class TestCa {
 public:
  // A fresh CA (EC P-256) valid from an hour ago for two days, and its server certificate with the
  // subject alternative names IP 127.0.0.1 and DNS localhost.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // One CA for the whole test program (made on first use).
  static const TestCa& shared();

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_cert_pem() const { return server_cert_pem_; }  // the leaf, then the CA
  const std::string& server_key_pem() const { return server_key_pem_; }

  // The same PEM texts as files in a private temporary folder that lives as long as this object.
  QString ca_path() const;
  QString server_cert_path() const;
  QString server_key_path() const;
  std::string ca_path_utf8() const { return ca_path().toStdString(); }

  // A TLS server context (TLS 1.2 or later) presenting the server certificate.
  std::shared_ptr<boost::asio::ssl::context> server_context() const;
  // Makes `context` trust this CA (for test clients built on Asio).
  void trust(boost::asio::ssl::context& context) const;

 private:
  QTemporaryDir dir_;
  std::string ca_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace vesk::test
