#pragma once
// The counts-only activity ledger behind the Insights page, and the one word-counting rule.
//
// "stats.json" holds one row per finished dictation or reading, oldest first: when it ended, its
// kind, its word count, its duration and (for a dictation) its language. No text is ever stored.

#include "core/clock.h"
#include "core/json.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::records {

// Words in a text: maximal runs of letters or characters with a numeric value, where a run may go on
// through a single apostrophe, right single quotation mark or hyphen-minus that stands between two
// runs. Underscores, combining marks and punctuation are not word characters.
qint64 count_words(const QString& text);

// Totals over one period (see Stats::summary).
struct StatsSummary {
  qint64 words = 0;             // words of the period's dictations
  double seconds = 0.0;         // their seconds, one decimal
  qint64 dictations = 0;
  qint64 words_per_minute = 0;  // words / unrounded seconds * 60, rounded half to even; 0 without seconds
  // Words per language code, in order of first appearance; rows without a language under "other".
  std::vector<std::pair<QString, qint64>> by_language;
  double read_seconds = 0.0;    // seconds of the period's readings, one decimal
  qint64 read_words = 0;
  qint64 readings = 0;
};

class Stats {
 public:
  // Reads the ledger; a missing or unreadable file, or one that is not an array, starts empty.
  // An empty path is "stats.json" in the data folder. The clock gives "now" and "today" when the
  // caller does not.
  explicit Stats(QString path = {}, std::shared_ptr<Clock> clock = SystemClock::shared());

  // The rows as stored, oldest first. Rows of an unexpected shape are kept and ignored by the sums.
  const json::Json& rows() const { return rows_; }
  const QString& path() const { return path_; }

  // Appends a row and rewrites the file; a failure to save reaches the caller (the row stays in memory).
  void record_dictation(const QString& text, double seconds, const QString& language,
                        std::optional<QDateTime> now = std::nullopt);
  void record_reading(const QString& text, double seconds, std::optional<QDateTime> now = std::nullopt);

  // "month": since the first of the current month at midnight; "30d": since exactly 30 days before
  // now; anything else: every row.
  StatsSummary summary(const QString& period = QStringLiteral("month"),
                       std::optional<QDateTime> now = std::nullopt) const;
  // Each of the last `days` calendar days, oldest first and ending today, with the words dictated that day.
  std::vector<std::pair<QDate, qint64>> activity(int days = 365, std::optional<QDate> today = std::nullopt) const;
  // Active days back from today (or from yesterday when today is quiet).
  int streak(std::optional<QDate> today = std::nullopt) const;
  // The longest run of consecutive active days.
  int longest_streak() const;

 private:
  void append(const QString& kind, const QString& text, double seconds, const QString& language,
              std::optional<QDateTime> now);

  QString path_;
  std::shared_ptr<Clock> clock_;
  json::Json rows_ = json::Json::array();
};

}  // namespace vesk::records
