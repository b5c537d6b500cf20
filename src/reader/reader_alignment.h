#pragma once
// Word timing for the reader's highlight: one finished chunk's audio goes to the backend's
// "reader-align" function, which answers with a verbatim transcription timed word by word; only the
// heard words that match the chunk's own words with certainty get a timing. Every doubt gives no
// timing at all rather than a guess.

#include "core/cancel.h"
#include "core/json.h"
#include "service/account.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace vesk::reader::alignment {

using Json = json::Json;

inline constexpr const char* MODEL = "gemini-3.5-transcribe";
inline constexpr double REQUEST_TIMEOUT = 12.0;
inline constexpr int MAX_WORDS = 400;
// At least this share (in tenths) of the larger side must match with certainty.
inline constexpr int MIN_MATCH_TENTHS = 7;

// One timed word: the index of the chunk text's white-space token, and media milliseconds.
struct Timing {
  int token = 0;
  double start = 0.0;
  double end = 0.0;
  bool operator==(const Timing&) const = default;
};

// Matching form of a word: NFKD, full case folding, letters and digits only.
QString normalized(const QString& word);
// (source position, heard position) of every source word that every minimum-cost alignment pairs
// with the same equal heard word; empty past MAX_WORDS a side or below the matching share.
std::vector<std::pair<int, int>> certain_matches(const QStringList& source, const QStringList& heard);
// The timings of a reply for `text`, or empty on any doubt.
std::vector<Timing> align_words(const QString& text, const Json& reply, double duration_ms);
// US dollars of one request: reported tokens, else by the minute of audio.
double alignment_cost(double seconds, const Json* reply);
// The token under the voice at `position` media milliseconds, or -1.
int word_at(const std::vector<Timing>& timings, double position);

class GeminiAlignment {
 public:
  using HeaderSource = std::function<service::Headers(const QString& key)>;
  GeminiAlignment(QString url, HeaderSource headers, service::Transport transport = service::make_request);

  // The timings of one chunk; empty on any failure. Metadata that the WAV wrapper refuses throws its
  // std::invalid_argument before anything is sent. Once the request is sent, exactly one usage event.
  std::vector<Timing> align(const QString& key, const QString& text, const QByteArray& pcm, const Json& metadata,
                            const CancelEventPtr& cancelled, const std::function<void(const Json&)>& usage_callback) const;

 private:
  QString url_;
  HeaderSource headers_;
  service::Transport transport_;
};

}  // namespace vesk::reader::alignment
