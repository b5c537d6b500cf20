#pragma once
// Data protection for the current user: a blob sealed here opens only for the same user on the same
// machine, and any change to it (or to the description sealed with it) makes it fail to open. It is
// shaped after the per-user protection of the operating system: one call seals bytes with a short
// description, one call opens a blob and gives back the bytes and that description.

#include "platform/os/installed.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace vesk::os {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // The sealed blob of `data`, with `description` bound to it; nothing when sealing is not possible
  // (for instance the user's key cannot be read or made).
  virtual std::optional<QByteArray> protect(const QByteArray& data, const QString& description) = 0;

  // The bytes sealed in `blob`, and through `description` (when given) the description sealed with
  // them; nothing when the blob is damaged, was sealed for another user or key, or is no blob at all.
  virtual std::optional<QByteArray> unprotect(const QByteArray& blob, QString* description = nullptr) = 0;
};

// The installed data protection, or null when none is installed.
inline std::shared_ptr<DataProtection> data_protection() { return get<DataProtection>(); }

}  // namespace vesk::os
