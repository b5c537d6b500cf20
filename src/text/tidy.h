#pragma once
// Exact-mode tidy: hesitation sounds ("uh", "ähm", "えーと") are removed from dictated text, and
// never a word. The pattern tables, the test of one bare word and the tidy itself. Patterns always
// match a whole lower-case token. Pure and safe from any thread; no text is logged.

#include <QString>
#include <QStringList>

namespace vesk::text {

// Long forms that are free patterns in every language.
const QStringList& shared_hesitations();

struct HesitationRow {
  QStringList free;         // removable wherever the other rules allow
  QStringList pause_bound;  // removable only before a pause mark, a sentence mark or a line end
};
// The row of a primary language subtag; the empty row for a language without patterns of its own.
const HesitationRow& hesitation_row(const QString& primary);

// The part of a BCP-47 code before the first "-", exactly as written ("en-US" -> "en").
QString primary_subtag(const QString& language);

// Whether one bare word, case-folded, wholly matches a shared, free or pause-bound pattern of the
// language. Whether it would be removed in context is another question.
bool is_hesitation(const QString& word, const QString& language);

// How many characters before a token are searched for the token next to it.
inline constexpr int NEIGHBOUR_REACH = 48;

// The text without its removable hesitations; the input itself when nothing is removed. Never fails.
QString tidy(const QString& text, const QString& language);

}  // namespace vesk::text
