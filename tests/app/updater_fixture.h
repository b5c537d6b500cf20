#pragma once
// Pieces of the updater tests: an Ed25519 key pair made at test time (no private key lives in the
// repository), signed manifests, installer bytes and their digests.

#include "app/updater.h"
#include "core/canonical_json.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vesk::test {

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey_) != 1) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("no Ed25519 key");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(pkey_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  QByteArray public_key() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey_, raw, &size);
    return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(size));
  }

  // The standard base64 of the Ed25519 signature over `message`.
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(size)).toBase64().toStdString();
  }

 private:
  EVP_PKEY* pkey_ = nullptr;
};

inline std::string host() { return app::updater::download_host().toStdString(); }

inline QString sha256_hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// `size` bytes that differ from one position to the next.
inline QByteArray installer_bytes(qint64 size, char seed = 'a') {
  QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
  for (qsizetype i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return out;
}

inline json::Json release_fields(const std::string& version, qint64 bytes, const QString& sha256) {
  json::Json fields;
  fields["version"] = version;
  fields["filename"] = "VeskSetup-" + version + ".exe";
  fields["url"] = "https://" + host() + "/downloads/VeskSetup-" + version + ".exe";
  fields["bytes"] = bytes;
  fields["sha256"] = sha256.toStdString();
  fields["notes"] = "Faster start.";
  return fields;
}

// The manifest with its signature over the canonical form of every other member.
inline QByteArray signed_manifest(json::Json fields, const SigningKey& key) {
  fields["signature"] = key.sign(app::updater::canonical_manifest(fields));
  return QByteArray::fromStdString(fields.dump());
}

// Runs the event loop until `done` holds or `ms` pass.
inline bool wait_for(const std::function<bool()>& done, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vesk::test
