#pragma once
// Local estimates of what each hosted call cost the provider, in US dollars, at fixed list prices.
//
// "usage.json" maps a request id to one row (time, seconds, cost, basis, ...); no content is stored.
// The estimators are pure and may run on any thread; the ledger lives on the UI thread.

#include "core/clock.h"
#include "core/json.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::records::usage {

inline const QString PRICE_DATE = QStringLiteral("2026-09-15");
inline const QString MODEL = QStringLiteral("gemini-3.5-transcribe-live");

// US dollars per million tokens.
inline constexpr double INPUT_PER_MILLION = 3.5;  // Live transcription
inline constexpr double OUTPUT_PER_MILLION = 21.0;
inline constexpr double ESTIMATE_PER_MINUTE = 0.009;  // Live audio without token counts
inline constexpr double VISUAL_INPUT_PER_MILLION = 0.25;
inline constexpr double VISUAL_OUTPUT_PER_MILLION = 1.5;
inline constexpr double TTS_INPUT_PER_MILLION = 0.5;
inline constexpr double TTS_OUTPUT_PER_MILLION = 6.0;
inline constexpr double TTS_AUDIO_TOKENS_PER_SECOND = 25.0;
inline constexpr double TRANSLATION_INPUT_PER_MILLION = 0.25;
inline constexpr double TRANSLATION_OUTPUT_PER_MILLION = 1.5;
inline constexpr double FORMAT_INPUT_PER_MILLION = 0.3;
inline constexpr double FORMAT_OUTPUT_PER_MILLION = 2.5;

// A price and how it was made ("reported tokens", "audio duration", "estimated image and text
// tokens", "estimated text and audio tokens", "no tokens reported" or "provided estimate").
struct Estimate {
  double cost = 0.0;
  QString basis;
};

// Token counts the provider reported: the record under "usageMetadata" when there is one, else the
// metadata itself; input "promptTokenCount", output "responseTokenCount" else "candidatesTokenCount";
// both must be numbers of at least 0. Null (or anything else) is no counts.
struct TokenCounts {
  double input = 0.0;
  double output = 0.0;
};
std::optional<TokenCounts> reported_tokens(const json::Json& metadata);

// Live transcription: reported tokens, else seconds / 60 * ESTIMATE_PER_MINUTE.
Estimate estimate(double seconds, const json::Json& metadata = json::Json());
// Vision: reported tokens, else image + prompt tokens in and output tokens out.
Estimate estimate_visual(const json::Json& metadata = json::Json(), double image_tokens = 0, double prompt_tokens = 0,
                         double output_tokens = 0);
// Translation and Polish: reported counts replace the given ones; "no tokens reported" when both are 0.
Estimate estimate_translation(std::optional<double> input_tokens = std::nullopt,
                              std::optional<double> output_tokens = std::nullopt,
                              const json::Json& metadata = json::Json());
// Layout: reported tokens only; the server's own record is the authority.
Estimate estimate_format(const json::Json& metadata = json::Json());
// Speech synthesis: reported tokens, else one input token per 4 characters (rounded up) and 25
// output tokens per second of audio.
Estimate estimate_tts(double seconds, const json::Json& metadata = json::Json(), const QString& text = {});

// What a caller knows about one call beside its id and duration.
struct Call {
  json::Json metadata;                // the provider's usage record, null when none
  bool finished = false;              // the request is over
  std::optional<QDateTime> started;   // the row's time when the id is new (else now)
  QString category = QStringLiteral("dictation");
  QString model = MODEL;
  std::optional<double> estimate_cost;  // the caller's own estimate, used only without reported tokens
  std::optional<QString> status;        // stored only when "failed", "cancelled" or "completed"
};

class Usage {
 public:
  // Reads the ledger; a missing or unreadable file, or one that is not an object, starts empty. An
  // empty path is "usage.json" in the data folder.
  explicit Usage(QString path = {}, std::shared_ptr<Clock> clock = SystemClock::shared());

  const json::Json& rows() const { return rows_; }
  const QString& path() const { return path_; }

  // Prices the call, puts its row under the id (replacing an earlier row whole but keeping its
  // time), rewrites the file and returns the cost. A failure to save reaches the caller.
  double record(const QString& request_id, double seconds, const Call& call = {});

  // Cost of the rows dated in the current local month, in all and per category (in order of first
  // appearance; a row without a category counts as "dictation").
  double month_total() const;
  std::vector<std::pair<QString, double>> month_by_category() const;

 private:
  QString path_;
  std::shared_ptr<Clock> clock_;
  json::Json rows_ = json::Json::object();
};

}  // namespace vesk::records::usage

namespace vesk::records {
using usage::Usage;
}  // namespace vesk::records
