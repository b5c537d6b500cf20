#pragma once
// Alias corrections: every misheard form the owner fixed in the word list is replaced by its term,
// whole words only, with no fuzzy matching of any kind. Cased forms match without regard to case
// and keep the capital the recognizer gave; Hebrew forms also match behind one or two proclitic
// letters, which stay in the output. Pure: no state between calls, no logging, never fails.

#include <QSet>
#include <QString>

#include <utility>
#include <vector>

namespace vesk::text::corrections {

// Misheard form -> term, in the word list's order.
using Aliases = std::vector<std::pair<QString, QString>>;
// (the matched text exactly as it stood, prefix included; the term as stored).
using Applied = std::vector<std::pair<QString, QString>>;

// The Hebrew letters that may stand as a prefix before a Hebrew form: ו ה ב ל מ ש כ.
inline constexpr char32_t PROCLITICS[] = {0x05D5, 0x05D4, 0x05D1, 0x05DC, 0x05DE, 0x05E9, 0x05DB};

// `protected_terms` holds the owner's word-list terms, each case-folded. Returns the corrected text
// and the applied pairs in text order.
std::pair<QString, Applied> correct(const QString& text, const Aliases& aliases,
                                    const QSet<QString>& protected_terms = {});

}  // namespace vesk::text::corrections
