#pragma once
// The three identities of a read-aloud translation kept apart: source sentences (fixed slices of
// the collected text, the place a language switch goes back to), playback units (one speech
// request each, never spanning two sentences) and translation parts (one translation request each,
// bounded by the endpoint). Pure functions; safe on any thread.

#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::reader::translation {

// The most characters one translation part carries (the endpoint's own bound).
inline constexpr int MAX_TRANSLATION_PART = 8000;

struct SourceSentence {
  int id = 0;
  qsizetype start = 0;  // code-point offsets into the reading's text, end exclusive
  qsizetype end = 0;
  QString text;         // exactly the text between them, trailing white space included
  bool operator==(const SourceSentence&) const = default;
};

struct PlaybackUnit {
  int source_id = 0;
  int part_index = 0;
  QString text;      // empty for a placeholder whose sentence is not translated yet
  QString language;  // the target under a translation
  bool operator==(const PlaybackUnit&) const = default;
};

using Translations = std::map<int, QString>;

// The ordered, lossless sentences of a text. A sentence counts from its first letter; after that a
// blank line ends it (with both line feeds and the white space after), and so does a sentence mark
// with the white space after it, where a full stop must be followed by white space. One line feed
// never ends a sentence.
std::vector<SourceSentence> split_source_sentences(const QString& text);

// The speech units of the sentences, sentence by sentence: the first sentence that gives units is
// capped at min(first_max_chars, max_chars), later ones at max_chars; longer texts are split.
std::vector<PlaybackUnit> playback_units(const std::vector<SourceSentence>& sentences, const Translations* translations,
                                         const QString& language, int max_chars = 350, int first_max_chars = 160);

// A reading's units with stable indices: without a target every sentence's units; with one, each
// translated sentence's own units in the target and one empty placeholder for each other sentence.
std::vector<PlaybackUnit> reading_units(const std::vector<SourceSentence>& sentences, const Translations* translations,
                                        const std::optional<QString>& target, int max_chars = 350,
                                        int first_max_chars = 160);

// The index of the first unit of a source sentence, or none.
std::optional<int> first_unit_of_source(const std::vector<PlaybackUnit>& units, int source_id);

// The sentence's translation parts as (id, text): one part "7" up to 8000 characters, else parts
// "7-0", "7-1", ... cut just after the last space at 1..7999, or at exactly 8000 without one.
std::vector<std::pair<QString, QString>> translation_parts(const SourceSentence& sentence);

}  // namespace vesk::reader::translation
