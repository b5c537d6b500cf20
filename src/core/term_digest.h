#pragma once
// The digest of a set of word-list terms that keys the warm Live tokens: order, use counts, letter
// case and spacing never change it. It lives here because both the word list and the backend client
// compute it.

#include <QString>
#include <QStringList>

namespace vesk {

// The first 16 lower-case hexadecimal digits of SHA-256 over the terms normalised (NFC, white-space
// runs to one space, trimmed), case-folded, de-duplicated, sorted by code point and joined by line
// feeds in UTF-8; "" for no terms.
QString vocabulary_digest(const QStringList& terms);

}  // namespace vesk
