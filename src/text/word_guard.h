#pragma once
// Undoes word-list terms that the recognizer's final wrote in place of a longer phrase that its
// live preview of the same turn still held. Pure: no state, no logging, never fails on any text.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <utility>
#include <vector>

namespace vesk::text::word_guard {

// How many more words than the term's own the preview must have heard in the replaced stretch.
inline constexpr int EXTRA_WORDS = 2;

// The final with every squashed term undone, and the terms undone (exactly as passed in, one item per
// undone occurrence, in the order of their stretches).
std::pair<QString, QStringList> guard(const QString& preview, const QString& final_, const QStringList& terms,
                                      const QString& language);

// Exposed for tests: a token's key (outer non-word characters removed, then case-folded).
QString key_of(const QString& token);

// Exposed for tests: the runs of equal keys (start in `a`, start in `b`, length) that longest-block
// matching finds, in order; keys are interned as small non-negative numbers.
struct KeyRun {
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t size = 0;
  bool operator==(const KeyRun&) const = default;
};
std::vector<KeyRun> matching_blocks(const std::vector<int>& a, const std::vector<int>& b);

}  // namespace vesk::text::word_guard
