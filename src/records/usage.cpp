/*
 * Prices each hosted call in US dollars and keeps the result in a JSON ledger that can be summed
 * by month. The estimators share one pattern: reported_tokens looks for usable counts in the
 * provider's metadata, and the fallback differs for each kind of call. Usage::record picks an
 * estimator by category, builds a row and rewrites the whole file. The month queries read only the
 * rows in memory, and they rely on each row's time being local text that starts with year and
 * month.
 */
#include "records/usage.h"

#include "core/unicode.h"
#include "records/storage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vesk::records::usage {

using json::Json;

namespace {

const QString REPORTED = QStringLiteral("reported tokens");
const QString NO_TOKENS = QStringLiteral("no tokens reported");

// Prices are per million tokens: 1000 in at 3.5 and 200 out at 21 give (3500 + 4200) / 1,000,000 =
// 0.0077 dollars.
double cost_of(double input, double output, double input_price, double output_price) {
  return (input * input_price + output * output_price) / 1'000'000.0;
}

// NaN, infinities and negatives all become 0, so a bad duration or estimate can't lower a total or
// spoil a sum.
double not_negative(double value) { return std::isfinite(value) && value > 0.0 ? value : 0.0; }

// Zero is a valid count here; only a missing, non-numeric, negative or non-finite value gives
// nullopt.
std::optional<double> count_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

// Three decimals, correctly rounded from the binary value; a value that is no finite number is 0.
double three_decimals(double value) {
  if (!std::isfinite(value)) return 0.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return std::strtod(buffer, nullptr);
}

// Expects micro in 0 to 999999 and pads it to six digits, so 42 becomes ".000042" and the texts
// keep a fixed width.
QString micro_text(const QDateTime& moment, qint64 micro) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micro));
  return moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1String(fraction);
}

// Local date and time to the microsecond (2026-12-15T07:11:42.123456).
QString micro_text(const QDateTime& moment) {
  const QDateTime local = moment.toLocalTime();
  // The clock time has millisecond precision, so the last three digits are zeros: 123 ms gives
  // ".123000".
  return micro_text(local, local.time().msec() * 1000LL);
}

QString micro_text(double epoch_seconds) {
  const auto total = static_cast<qint64>(std::llround(epoch_seconds * 1'000'000.0));
  qint64 seconds = total / 1'000'000;
  qint64 micro = total % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -0.25
  // s, seconds 0 and micro -250000 become -1 and 750000.
  if (micro < 0) {
    micro += 1'000'000;
    --seconds;
  }
  return micro_text(QDateTime::fromSecsSinceEpoch(seconds), micro);
}

}  // namespace

std::optional<TokenCounts> reported_tokens(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const Json* record = &metadata;
  // A "usageMetadata" that isn't an object is ignored and the counts are sought in the outer
  // record.
  if (const auto inner = metadata.find("usageMetadata"); inner != metadata.end() && inner->is_object()) record = &*inner;
  const std::optional<double> input = count_of(*record, "promptTokenCount");
  std::optional<double> output = count_of(*record, "responseTokenCount");
  // The second key is also tried when the first is present but unusable.
  if (!output) output = count_of(*record, "candidatesTokenCount");
  if (!input || !output) return std::nullopt;
  return TokenCounts{*input, *output};
}

Estimate estimate(double seconds, const Json& metadata) {
  if (const auto counts = reported_tokens(metadata)) {
    return {cost_of(counts->input, counts->output, INPUT_PER_MILLION, OUTPUT_PER_MILLION), REPORTED};
  }
  // 90 seconds without counts cost 1.5 * 0.009 = 0.0135 dollars.
  return {not_negative(seconds) / 60.0 * ESTIMATE_PER_MINUTE, QStringLiteral("audio duration")};
}

Estimate estimate_visual(const Json& metadata, double image_tokens, double prompt_tokens, double output_tokens) {
  if (const auto counts = reported_tokens(metadata)) {
    return {cost_of(counts->input, counts->output, VISUAL_INPUT_PER_MILLION, VISUAL_OUTPUT_PER_MILLION), REPORTED};
  }
  const double input = not_negative(image_tokens) + not_negative(prompt_tokens);
  return {cost_of(input, not_negative(output_tokens), VISUAL_INPUT_PER_MILLION, VISUAL_OUTPUT_PER_MILLION),
          QStringLiteral("estimated image and text tokens")};
}

Estimate estimate_translation(std::optional<double> input_tokens, std::optional<double> output_tokens,
                              const Json& metadata) {
  double input = not_negative(input_tokens.value_or(0.0));
  double output = not_negative(output_tokens.value_or(0.0));
  // Reported counts win even when both are 0, which then gives cost 0 and the "no tokens reported"
  // basis.
  if (const auto counts = reported_tokens(metadata)) {
    input = counts->input;
    output = counts->output;
  }
  return {cost_of(input, output, TRANSLATION_INPUT_PER_MILLION, TRANSLATION_OUTPUT_PER_MILLION),
          input != 0.0 || output != 0.0 ? REPORTED : NO_TOKENS};
}

Estimate estimate_format(const Json& metadata) {
  const auto counts = reported_tokens(metadata);
  if (!counts) return {0.0, NO_TOKENS};
  return {cost_of(counts->input, counts->output, FORMAT_INPUT_PER_MILLION, FORMAT_OUTPUT_PER_MILLION),
          counts->input != 0.0 || counts->output != 0.0 ? REPORTED : NO_TOKENS};
}

Estimate estimate_tts(double seconds, const Json& metadata, const QString& text) {
  if (const auto counts = reported_tokens(metadata)) {
    return {cost_of(counts->input, counts->output, TTS_INPUT_PER_MILLION, TTS_OUTPUT_PER_MILLION), REPORTED};
  }
  // Ten characters give ceil(2.5) = 3 input tokens, and 4 seconds of audio give 100 output tokens.
  const auto characters = static_cast<double>(unicode::length(text));
  const double input = std::ceil(characters / 4.0);
  const double output = not_negative(seconds) * TTS_AUDIO_TOKENS_PER_SECOND;
  return {cost_of(input, output, TTS_INPUT_PER_MILLION, TTS_OUTPUT_PER_MILLION),
          QStringLiteral("estimated text and audio tokens")};
}

Usage::Usage(QString path, std::shared_ptr<Clock> clock)
    : path_(path.isEmpty() ? data_path(QStringLiteral("usage.json")) : std::move(path)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  // rows_ stays an object whatever the file holds; the lookup and insertion by id in record depend
  // on that.
  if (auto stored = json::read_file(path_); stored && stored->is_object()) rows_ = std::move(*stored);
}

double Usage::record(const QString& request_id, double seconds, const Call& call) {
  const QString& category = call.category;
  Estimate priced;
  if (category == u"visual") {
    priced = estimate_visual(call.metadata);
  } else if (category == u"polish" || category == u"translation") {
    priced = estimate_translation(std::nullopt, std::nullopt, call.metadata);
  } else if (category == u"format") {
    priced = estimate_format(call.metadata);
  } else if (category == u"tts" || category == u"preview" || category == u"assistant_tts") {
    // No text is passed, so without reported counts only the audio seconds are priced.
    priced = estimate_tts(seconds, call.metadata);
  } else {
    priced = estimate(seconds, call.metadata);
  }
  // A report of zero tokens still counts as reported and keeps the caller's estimate out.
  if (!reported_tokens(call.metadata) && call.estimate_cost) {
    priced = {not_negative(*call.estimate_cost), QStringLiteral("provided estimate")};
  }

  const std::string id = json::utf8(request_id);
  QString time;
  // Keeping the first time holds a call in the month it began: one first recorded late on 31
  // January and again on 1 February stays in January.
  if (const auto earlier = rows_.find(id); earlier != rows_.end() && earlier->is_object()) {
    time = json::text_or(*earlier, "time");
  }
  if (time.isEmpty()) time = call.started ? micro_text(*call.started) : micro_text(clock_->wall());

  Json row = Json::object();
  row["time"] = json::utf8(time);
  row["seconds"] = three_decimals(seconds);
  row["cost"] = priced.cost;
  row["basis"] = json::utf8(priced.basis);
  row["finished"] = call.finished;
  row["category"] = json::utf8(category);
  row["model"] = json::utf8(call.model);
  row["price_date"] = json::utf8(PRICE_DATE);
  // Any other status is left out, and since the row is replaced whole, an earlier status goes too.
  if (call.status && (*call.status == u"failed" || *call.status == u"cancelled" || *call.status == u"completed")) {
    row["status"] = json::utf8(*call.status);
  }
  // Memory changes before the file does, so if the write fails the row still counts in this
  // object's month sums.
  rows_[id] = std::move(row);
  json::atomic_json(path_, rows_);
  return priced.cost;
}

namespace {

// Calls add for each row whose time starts with month, such as "2026-12". Types are checked before
// the values are read, so a malformed row is skipped and the rest still count.
void for_month(const Json& rows, const QString& month, const std::function<void(const QString&, double)>& add) {
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const auto time = row.find("time");
    const auto cost = row.find("cost");
    if (time == row.end() || !time->is_string() || cost == row.end() || !cost->is_number()) continue;
    if (!json::qstr(time->get<std::string>()).startsWith(month)) continue;
    const double value = cost->get<double>();
    if (!std::isfinite(value)) continue;
    add(json::text_or(row, "category", QStringLiteral("dictation")), value);
  }
}

}  // namespace

double Usage::month_total() const {
  double total = 0.0;
  for_month(rows_, clock_->now().toString(QStringLiteral("yyyy-MM")), [&](const QString&, double cost) { total += cost; });
  return total;
}

std::vector<std::pair<QString, double>> Usage::month_by_category() const {
  std::vector<std::pair<QString, double>> out;
  for_month(rows_, clock_->now().toString(QStringLiteral("yyyy-MM")), [&](const QString& category, double cost) {
    // A linear search over a vector keeps the categories in order of first appearance.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == category; });
    if (it == out.end()) {
      out.emplace_back(category, cost);
    } else {
      it->second += cost;
    }
  });
  return out;
}

}  // namespace vesk::records::usage
