/*
 * Cuts a text into numbered sentences and derives from them the units to speak and the parts to
 * translate. The sentence id ties these together: split_source_sentences assigns it, translations
 * are looked up by it, and units and parts carry it.
 */
#include "reader/reader_translation.h"

#include "core/unicode.h"
#include "reader/reader_audio.h"

#include <string>

namespace vesk::reader::translation {

namespace {

bool is_sentence_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F' || c == U'\u061F';
}

// The end of the sentence that begins at `from`.
std::size_t sentence_end_at(const std::u32string& text, std::size_t from) {
  const std::size_t n = text.size();
  // Marks before the first letter do not count, so "1. Buy milk." stays one sentence instead of
  // ending after the "1.".
  bool spoken = false;
  auto skip_space = [&](std::size_t i) {
    while (i < n && unicode::is_space(text[i])) ++i;
    return i;
  };
  for (std::size_t i = from; i < n; ++i) {
    const char32_t c = text[i];
    if (!spoken && unicode::is_letter(c)) spoken = true;
    if (!spoken) continue;
    if (c == U'\n' && i + 1 < n && text[i + 1] == U'\n') return skip_space(i + 2);
    if (is_sentence_mark(c)) {
      // A full stop inside "3.5" does not end the sentence; one at the very end of the text does.
      if (c == U'.' && i + 1 < n && !unicode::is_space(text[i + 1])) continue;
      return skip_space(i + 1);
    }
  }
  return n;
}

}  // namespace

std::vector<SourceSentence> split_source_sentences(const QString& text) {
  std::vector<SourceSentence> out;
  const std::u32string cps = unicode::to_u32(text);
  std::size_t at = 0;
  // The end found always lies beyond `at`, so the loop advances, and the slices join back to the
  // exact text: "Hi. Yes" gives 0 to 4 and 4 to 7.
  while (at < cps.size()) {
    const std::size_t end = sentence_end_at(cps, at);
    out.push_back({static_cast<int>(out.size()), static_cast<qsizetype>(at), static_cast<qsizetype>(end),
                   unicode::from_u32(std::u32string_view(cps).substr(at, end - at))});
    at = end;
  }
  return out;
}

std::vector<PlaybackUnit> playback_units(const std::vector<SourceSentence>& sentences, const Translations* translations,
                                         const QString& language, int max_chars, int first_max_chars) {
  std::vector<PlaybackUnit> out;
  bool first = true;
  for (const SourceSentence& sentence : sentences) {
    QString text = sentence.text;
    if (translations) {
      const auto found = translations->find(sentence.id);
      if (found != translations->end()) text = found->second;
    }
    // An empty translation gives no unit and leaves the smaller first cap for the next sentence.
    if (text.isEmpty()) continue;
    const int cap = first ? std::min(first_max_chars, max_chars) : max_chars;
    first = false;
    std::vector<QString> pieces;
    // With the default limits a first sentence of 200 characters is split, while a later one of
    // 200 stays whole.
    if (unicode::length(text) > cap) {
      for (const ReadingChunk& chunk : split_reading(text, max_chars, cap)) pieces.push_back(chunk.text);
    } else {
      pieces.push_back(text);
    }
    int part = 0;
    for (const QString& piece : pieces) out.push_back({sentence.id, part++, piece, language});
  }
  return out;
}

std::vector<PlaybackUnit> reading_units(const std::vector<SourceSentence>& sentences, const Translations* translations,
                                        const std::optional<QString>& target, int max_chars, int first_max_chars) {
  if (!target) return playback_units(sentences, nullptr, QString(), max_chars, first_max_chars);
  std::vector<PlaybackUnit> out;
  for (const SourceSentence& sentence : sentences) {
    if (translations && translations->count(sentence.id)) {
      // Each sentence is passed alone, so the first cap applies to every translated sentence, not
      // just to the first of the reading.
      for (PlaybackUnit& unit : playback_units({sentence}, translations, *target, max_chars, first_max_chars))
        out.push_back(std::move(unit));
    } else {
      out.push_back({sentence.id, 0, QString(), *target});
    }
  }
  return out;
}

std::optional<int> first_unit_of_source(const std::vector<PlaybackUnit>& units, int source_id) {
  for (std::size_t i = 0; i < units.size(); ++i)
    if (units[i].source_id == source_id) return static_cast<int>(i);
  return std::nullopt;
}

std::vector<std::pair<QString, QString>> translation_parts(const SourceSentence& sentence) {
  const QString id = QString::number(sentence.id);
  std::u32string rest = unicode::to_u32(sentence.text);
  if (rest.size() <= static_cast<std::size_t>(MAX_TRANSLATION_PART)) return {{id, sentence.text}};
  std::vector<std::pair<QString, QString>> out;
  while (rest.size() > static_cast<std::size_t>(MAX_TRANSLATION_PART)) {
    std::size_t cut = MAX_TRANSLATION_PART;
    // Searches backwards for a space, which stays with the left part so that nothing is lost: with
    // the last one at index 7990 the part has 7991 characters.
    for (std::size_t i = MAX_TRANSLATION_PART - 1; i >= 1; --i) {
      if (rest[i] == U' ') {
        cut = i + 1;
        break;
      }
    }
    out.push_back({id + "-" + QString::number(out.size()), unicode::from_u32(std::u32string_view(rest).substr(0, cut))});
    rest.erase(0, cut);
  }
  // Never empty, since the loop cuts at most 8000 characters from a longer rest.
  out.push_back({id + "-" + QString::number(out.size()), unicode::from_u32(rest)});
  return out;
}

}  // namespace vesk::reader::translation
