/*
 * Turns finished dictations and readings into ledger rows and works out the Insights figures from
 * those rows on request. The constructor loads the rows once; both record calls go through append,
 * which counts the words, adds the row in memory and then rewrites the file. The queries rescan
 * the rows on each call and cache nothing, so a new row shows at once. Small helpers read a
 * missing or mistyped field as empty text, 0 or an invalid date, so one odd row does not stop a
 * sum.
 */
#include "records/stats.h"

#include "core/unicode.h"
#include "records/storage.h"

#include <unicode/uchar.h>

#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace vesk::records {

using json::Json;

namespace {

// The numeric test admits more than digits: a fraction such as "½" also counts as part of a word.
bool is_word_char(char32_t cp) {
  return unicode::is_letter(cp) || u_getNumericValue(static_cast<UChar32>(cp)) != U_NO_NUMERIC_VALUE;
}

bool is_joiner(char32_t cp) { return cp == U'\'' || cp == U'\u2019' || cp == U'-'; }

// One decimal, correctly rounded from the binary value; a value that is no finite number is 0.
double one_decimal(double value) {
  if (!std::isfinite(value)) return 0.0;
  char buffer[64];
  // Both calls use the C locale's decimal separator, so the text written here is read back whole.
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return std::strtod(buffer, nullptr);
}

// Local date and time to the second, the form every row's "time" has (2026-12-15T07:11:42).
QString second_text(const QDate& date, const QTime& time) {
  return date.toString(QStringLiteral("yyyy-MM-dd")) + u'T' + time.toString(QStringLiteral("HH:mm:ss"));
}

// Converts to local time first, so that moments given in another zone still compare correctly with
// the local period start in summary.
QString second_text(const QDateTime& moment) {
  const QDateTime local = moment.toLocalTime();
  return second_text(local.date(), local.time());
}

QString text_of(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? json::qstr(it->get<std::string>()) : QString();
}

// Stored counts and durations are read leniently: anything that is not a number counts as 0.
double number_of(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0.0;
  const double value = it->get<double>();
  return std::isfinite(value) ? value : 0.0;
}

// A count beyond the 64-bit range (or a real too large to be one) reads as 0 like any other
// unusable count.
qint64 whole_of(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end()) return 0;
  return json::whole_number(*it).value_or(0);
}

// The calendar date in a row's first ten characters, or an invalid date.
QDate day_of(const Json& row) {
  const QString time = text_of(row, "time");
  if (time.size() < 10) return {};
  const QString head = time.left(10);
  // The shape is checked before toInt, which would also accept signs and spaces. "2026-02-30"
  // passes this loop, but QDate then makes it an invalid date.
  for (int i = 0; i < 10; ++i) {
    const QChar c = head.at(i);
    if (i == 4 || i == 7 ? c != u'-' : !(c >= u'0' && c <= u'9')) return {};
  }
  return QDate(head.left(4).toInt(), head.mid(5, 2).toInt(), head.mid(8, 2).toInt());
}

// The object test comes first; activity and active_days rely on it, as they pass rows in
// unchecked.
bool is_kind(const Json& row, const char* kind) { return row.is_object() && text_of(row, "kind") == QLatin1String(kind); }

}  // namespace

// Works on code points, so a letter outside the 16-bit range is not split in two. "don't
// stop--now" gives 3: the apostrophe joins two runs, but the first hyphen is followed by another
// hyphen and ends "stop".
qint64 count_words(const QString& text) {
  const std::u32string cps = unicode::to_u32(text);
  const size_t n = cps.size();
  qint64 words = 0;
  size_t i = 0;
  while (i < n) {
    if (!is_word_char(cps[i])) {
      ++i;
      continue;
    }
    ++words;
    while (true) {
      // A combining mark stays with the letter it sits on (Indic vowel signs, decomposed accents).
      while (i < n && (is_word_char(cps[i]) || unicode::is_mark(cps[i]))) ++i;
      // A joiner continues the word only when a further run follows at once.
      if (i + 1 < n && is_joiner(cps[i]) && is_word_char(cps[i + 1])) {
        // The character after the joiner is known to be a word character, so the next pass always
        // moves forward.
        ++i;
        continue;
      }
      break;
    }
  }
  return words;
}

Stats::Stats(QString path, std::shared_ptr<Clock> clock)
    : path_(path.isEmpty() ? data_path(QStringLiteral("stats.json")) : std::move(path)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  if (auto stored = json::read_file(path_); stored && stored->is_array()) rows_ = std::move(*stored);
}

void Stats::record_dictation(const QString& text, double seconds, const QString& language, std::optional<QDateTime> now) {
  append(QStringLiteral("dictation"), text, seconds, language, now);
}

void Stats::record_reading(const QString& text, double seconds, std::optional<QDateTime> now) {
  append(QStringLiteral("reading"), text, seconds, QString(), now);
}

void Stats::append(const QString& kind, const QString& text, double seconds, const QString& language,
                   std::optional<QDateTime> now) {
  Json row = Json::object();
  row["time"] = json::utf8(second_text(now ? *now : clock_->now()));
  row["kind"] = json::utf8(kind);
  row["words"] = count_words(text);
  // The finite test comes before the clamp, so NaN, infinity and negative durations are stored as
  // 0; 12.34 is stored as 12.3.
  row["seconds"] = one_decimal(std::max(0.0, std::isfinite(seconds) ? seconds : 0.0));
  row["language"] = json::utf8(language);
  rows_.push_back(std::move(row));
  json::atomic_json(path_, rows_);
}

StatsSummary Stats::summary(const QString& period, std::optional<QDateTime> now) const {
  const QDateTime at = (now ? *now : clock_->now()).toLocalTime();
  std::optional<QString> start;
  if (period == u"month") {
    // Stored times have fixed-width fields from year to second, so text order is time order. At
    // 2026-12-15T07:11:42 "month" starts at 2026-12-01T00:00:00 and "30d" at 2026-11-15T07:11:42.
    start = second_text(QDate(at.date().year(), at.date().month(), 1), QTime(0, 0));
  } else if (period == u"30d") {
    start = second_text(at.date().addDays(-30), at.time());
  }

  StatsSummary out;
  double seconds = 0.0;
  double read_seconds = 0.0;
  for (const Json& row : rows_) {
    if (!row.is_object()) continue;
    if (start) {
      const auto time = row.find("time");
      // A row exactly at the start is included. A row without a text time is left out here but
      // counted when the period has no start.
      if (time == row.end() || !time->is_string() || json::qstr(time->get<std::string>()) < *start) continue;
    }
    if (is_kind(row, "dictation")) {
      const qint64 words = whole_of(row, "words");
      out.words = json::saturating_add(out.words, words);
      seconds += number_of(row, "seconds");
      ++out.dictations;
      QString language = text_of(row, "language");
      if (language.isEmpty()) language = QStringLiteral("other");
      auto it = std::find_if(out.by_language.begin(), out.by_language.end(),
                             [&](const auto& entry) { return entry.first == language; });
      if (it == out.by_language.end()) {
        out.by_language.emplace_back(language, words);
      } else {
        it->second = json::saturating_add(it->second, words);
      }
    } else if (is_kind(row, "reading")) {
      out.read_words = json::saturating_add(out.read_words, whole_of(row, "words"));
      read_seconds += number_of(row, "seconds");
      ++out.readings;
    }
  }
  out.seconds = one_decimal(seconds);
  out.read_seconds = one_decimal(read_seconds);
  // Uses the raw sum, not the rounded out.seconds: 150 words in 90 seconds give 100. The zero test
  // prevents a division by zero.
  out.words_per_minute =
      seconds != 0.0 ? json::saturating_integer(std::nearbyint(static_cast<double>(out.words) / seconds * 60.0)) : 0;
  return out;
}

std::vector<std::pair<QDate, qint64>> Stats::activity(int days, std::optional<QDate> today) const {
  const QDate last = today ? *today : clock_->now().date();
  std::vector<std::pair<QDate, qint64>> out;
  // Must come before the size cast and out.front(), which need at least one day.
  if (days <= 0) return out;
  out.reserve(static_cast<size_t>(days));
  for (int back = days - 1; back >= 0; --back) out.emplace_back(last.addDays(-back), 0);
  const QDate first = out.front().first;
  for (const Json& row : rows_) {
    if (!is_kind(row, "dictation")) continue;
    const QDate day = day_of(row);
    if (!day.isValid() || day < first || day > last) continue;
    // The slots are consecutive days, so the distance from the first is the index: with three days
    // ending on the 15th, a row of the 14th goes to slot 1.
    qint64& words = out[static_cast<size_t>(first.daysTo(day))].second;
    words = json::saturating_add(words, whole_of(row, "words"));
  }
  return out;
}

namespace {

// Julian day numbers make neighbouring dates differ by exactly 1, even across months, and the set
// merges several dictations of one day. Readings do not make a day active.
std::set<qint64> active_days(const Json& rows) {
  std::set<qint64> days;
  for (const Json& row : rows) {
    if (!is_kind(row, "dictation")) continue;
    if (const QDate day = day_of(row); day.isValid()) days.insert(day.toJulianDay());
  }
  return days;
}

}  // namespace

int Stats::streak(std::optional<QDate> today) const {
  const std::set<qint64> days = active_days(rows_);
  qint64 day = (today ? *today : clock_->now().date()).toJulianDay();
  // Steps back only once: with activity on the 13th and 14th and today the 15th the streak is 2,
  // but with nothing on the 14th either it is 0.
  if (!days.count(day)) --day;
  int count = 0;
  while (days.count(day)) {
    ++count;
    --day;
  }
  return count;
}

int Stats::longest_streak() const {
  const std::set<qint64> days = active_days(rows_);
  int longest = 0;
  int run = 0;
  qint64 previous = 0;
  for (qint64 day : days) {
    // The set is in ascending order, so comparing with the previous day is enough: days 10, 11 and
    // 13 give runs 1, 2, 1 and a longest of 2. The run > 0 test keeps the first day from being
    // compared with the initial 0.
    run = run > 0 && day == previous + 1 ? run + 1 : 1;
    longest = std::max(longest, run);
    previous = day;
  }
  return longest;
}

}  // namespace vesk::records
