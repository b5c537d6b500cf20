/*
 * Splits a text into words and asks the spell checker of one language after another whether it
 * knows them. `is_real_word` takes its words from `words_of` and, when the caller names no
 * languages, its tags from `keyboard_languages`. One language has to accept all the words; they
 * are not pooled across dictionaries.
 */
#include "text/spelling.h"

#include "core/unicode.h"
#include "platform/win32.h"
#include "records/languages.h"

namespace vesk::text::spelling {

namespace {
bool joins_word(char32_t cp) { return cp == U'\'' || cp == 0x2019 || cp == U'-'; }
}  // namespace

QStringList keyboard_languages() {
  QStringList out;
  for (const auto layout : platform::keyboard_layouts()) {
    const QString tag = records::languages::language_for_layout(static_cast<std::uint64_t>(layout));
    if (!out.contains(tag)) out << tag;
  }
  return out;
}

QStringList words_of(const QString& text) {
  QStringList out;
  std::u32string piece;
  bool has_word_char = false;
  auto flush = [&] {
    // A piece made only of joiners, such as a lone "-", is dropped, while "well-known" stays one
    // word.
    if (has_word_char) out << unicode::from_u32(piece);
    piece.clear();
    has_word_char = false;
  };
  for (char32_t cp : unicode::to_u32(text)) {
    const bool word = unicode::is_word_char(cp);
    // A combining mark belongs to the word it sits on (a decomposed accent, an Indic vowel sign).
    const bool mark = !word && !piece.empty() && unicode::is_mark(cp);
    if (word || mark || joins_word(cp)) {
      piece.push_back(cp);
      has_word_char = has_word_char || word;
    } else {
      flush();
    }
  }
  // Without this last flush a word that ends the text would be lost.
  flush();
  return out;
}

std::optional<bool> is_real_word(const QString& text, const std::optional<QStringList>& languages,
                                 platform::spelling::Checkers& checkers) {
  try {
    const QStringList words = words_of(text);
    if (words.isEmpty()) return std::nullopt;
    // An empty list from the caller is kept as it is; only an absent one falls back to the
    // keyboard.
    QStringList tags = languages ? *languages : keyboard_languages();
    const QString own = records::languages::language_of_text(text, QString());
    if (!own.isEmpty() && !tags.contains(own)) tags << own;
    bool answered = false;
    for (const QString& tag : tags) {
      const auto checker = checkers.checker_for(tag);
      if (!checker) continue;
      answered = true;
      bool all_real = true;
      for (const QString& word : words) {
        if (!checker->is_word(word)) {
          all_real = false;
          break;
        }
      }
      if (all_real) return true;
    }
    // False needs at least one dictionary that was found and rejected a word.
    if (answered) return false;
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk::text::spelling
