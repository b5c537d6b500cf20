#pragma once
// The data protection of this machine: AES-256-GCM under a key of the current user. The key is 32
// random bytes in a mode-0600 file inside a mode-0700 folder owned by the user and kept outside the
// data folder: $VESK_SIM_KEY_DIR when set, else "vesk-sim" in $XDG_CONFIG_HOME, else in ~/.config.
// The description is sealed in the clear and bound to the blob as associated data, so it cannot be
// changed either.
//
// Blob: "VSDP", version 1, the description's UTF-8 length (two bytes, big-endian), the description,
// a 12-byte random nonce, the cipher text, the 16-byte tag.

#include "platform/os/data_protection.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace vesk::sim {

class SimDataProtection final : public os::DataProtection {
 public:
  // `key_dir` empty: the default folder described above.
  explicit SimDataProtection(QString key_dir = {});

  std::optional<QByteArray> protect(const QByteArray& data, const QString& description) override;
  std::optional<QByteArray> unprotect(const QByteArray& blob, QString* description = nullptr) override;

  const QString& key_dir() const { return key_dir_; }
  QString key_path() const;

  // The folder the key lives in when none is given.
  static QString default_key_dir();

 private:
  // The user's key, read or made on first use; nothing when neither is possible.
  std::optional<QByteArray> key();

  QString key_dir_;
  std::mutex mutex_;
  std::optional<QByteArray> key_;
};

// Installs a fresh simulated data protection (with its key in `key_dir`, or the default folder) and
// returns it.
std::shared_ptr<SimDataProtection> install_data_protection(const QString& key_dir = {});

}  // namespace vesk::sim
