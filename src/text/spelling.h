#pragma once
// Whether a text is made of real words, by the dictionaries of the system spell checker. The Words
// page warns with it before a replacement would take an ordinary word away from the owner. Three
// answers: true, false, or nothing when no installed dictionary can say. Never fails. UI thread only.

#include "platform/spelling.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk::text::spelling {

// The languages of the installed keyboard layouts, in the system's order, each once.
QStringList keyboard_languages();

// The words of `text` (runs of word characters, apostrophes, right single quotation marks and
// hyphens, with the combining marks on them; a piece without a word character is no word).
QStringList words_of(const QString& text);

// `languages` nothing: the keyboard languages. The language of the text's own letters is tried too.
std::optional<bool> is_real_word(const QString& text, const std::optional<QStringList>& languages = std::nullopt,
                                 platform::spelling::Checkers& checkers = platform::spelling::Checkers::process());

}  // namespace vesk::text::spelling
