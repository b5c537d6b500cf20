/*
 * Condenses a list of terms into a short fingerprint that does not depend on their order or on
 * repeats, counting terms with the same normalised key once.
 */
#include "core/term_digest.h"

#include "core/unicode.h"

#include <QCryptographicHash>

#include <algorithm>
#include <set>

namespace vesk {

QString vocabulary_digest(const QStringList& terms) {
  std::set<std::u32string> keys;
  for (const QString& term : terms) {
    const QString key = unicode::fold(unicode::collapse_space(unicode::nfc(term)));
    if (!key.isEmpty()) keys.insert(unicode::to_u32(key));
  }
  // Without a usable term the answer is empty, not the hash of an empty text.
  if (keys.empty()) return {};
  QStringList sorted;
  for (const auto& key : keys) sorted << unicode::from_u32(key);  // std::set orders by code point
  const QByteArray hash = QCryptographicHash::hash(sorted.join('\n').toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(hash.toHex()).left(16);
}

}  // namespace vesk
