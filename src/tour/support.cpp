/*
 * Builds the plain-text diagnostics that can go with a report, and keeps a short-lived record of a
 * failed text insertion. InsertionFailure::capture reduces loosely typed values to listed words,
 * bounded numbers and an executable name, and stamps them with monotonic time. build_diagnostics
 * writes its fixed lines from settings and snapshot and puts the failure block last, as long as it
 * has not expired. without_failure relies on that order: it cuts the text where the block's "App:
 * " line begins. report_text finally joins message and diagnostics.
 */
#include "tour/support.h"

#include "vesk/build_config.h"
#include "core/clock.h"
#include "core/unicode.h"
#include "platform/system_info.h"
#include "platform/unchecked.h"
#include "records/languages.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace vesk::tour::support {

namespace {

// These lists hold the exact words that may appear in the diagnostics; any other state, phase or
// shortcut is written as "unknown". A new value has to be added here before it can show up.
const QStringList ACCOUNT_STATES = {QStringLiteral("active"), QStringLiteral("waitlist"), QStringLiteral("signed-out")};
const QStringList DICTATION_PHASES = {QStringLiteral("idle"),      QStringLiteral("recording"),
                                      QStringLiteral("transcribing"), QStringLiteral("inserting"),
                                      QStringLiteral("success"),   QStringLiteral("error")};
const QStringList READER_PHASES = {QStringLiteral("idle"),    QStringLiteral("selecting"), QStringLiteral("extracting"),
                                   QStringLiteral("buffering"), QStringLiteral("reading"), QStringLiteral("paused"),
                                   QStringLiteral("success"), QStringLiteral("error")};
const QStringList SHORTCUTS = {QStringLiteral("right_ctrl"), QStringLiteral("f8"), QStringLiteral("ctrl_space")};

// Each trace key with the whole-value pattern of what it may hold.
const std::vector<std::pair<QString, QRegularExpression>>& trace_values() {
  // The group keeps the alternatives together where the pattern is repeated: "keys" accepts "-" or
  // one to six names joined by plus signs, such as "Alt+LShift".
  static const QString modifier = QStringLiteral("(?:Alt|Shift|Win|LAlt|RAlt|LShift|RShift|LWin|RWin)");
  static const QString truth = QStringLiteral("True|False");
  // The order of this table is also the order of trace_keys() and of the pairs in a captured
  // trace.
  static const std::vector<std::pair<QString, QRegularExpression>> table = {
      {QStringLiteral("keys"), QRegularExpression(QStringLiteral("-|%1(?:\\+%1){0,5}").arg(modifier))},
      {QStringLiteral("reselected"), QRegularExpression(truth)},
      {QStringLiteral("fg"), QRegularExpression(truth)},
      {QStringLiteral("focus"), QRegularExpression(truth)},
      {QStringLiteral("clip"), QRegularExpression(truth)},
      {QStringLiteral("clip_open"), QRegularExpression(QStringLiteral("none|other|ours|unknown"))},
      {QStringLiteral("clip_now"), QRegularExpression(QStringLiteral("ours|replaced"))},
      {QStringLiteral("changed"), QRegularExpression(QStringLiteral("never|[0-9]{1,4}\\.[0-9]{2}s"))},
      {QStringLiteral("injected_v"), QRegularExpression(QStringLiteral("seen|unseen"))},
      {QStringLiteral("fresh_focus"), QRegularExpression(QStringLiteral("same|other|unknown"))},
  };
  return table;
}

// Anchoring wraps the whole pattern, so both sides of "True|False" must match from start to end
// and "Truest" is refused.
bool whole_match(const QRegularExpression& pattern, const QString& value) {
  const QRegularExpression anchored(QRegularExpression::anchoredPattern(pattern.pattern()));
  return anchored.match(value).hasMatch();
}

// Tokens split on white space as the Unicode module defines it.
QStringList white_tokens(const QString& text) {
  QStringList tokens;
  QString current;
  // Walks code points rather than UTF-16 units, so a character made of a surrogate pair is tested
  // and copied whole. Runs of white space give no empty tokens.
  for (const char32_t cp : unicode::to_u32(text)) {
    if (unicode::is_space(cp)) {
      if (!current.isEmpty()) tokens << current;
      current.clear();
    } else {
      current += unicode::from_code_point(cp);
    }
  }
  if (!current.isEmpty()) tokens << current;
  return tokens;
}

// A time passed in must come from the same monotonic scale as the one it is compared with, or the
// lifetime check means nothing.
double monotonic_now(std::optional<double> now) { return now ? *now : SystemClock().monotonic(); }

// A true integer (never a truth value) as a 64-bit number, else nothing.
std::optional<qint64> true_integer(const QVariant& value) {
  // The stored type is checked before converting, because QVariant would also turn truth values
  // and numeric strings into numbers.
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong: {
      const qulonglong n = value.toULongLong();
      // Larger unsigned values stop at the maximum; a plain cast would make them negative.
      if (n > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::numeric_limits<qint64>::max();
      return static_cast<qint64>(n);
    }
    default:
      return std::nullopt;
  }
}

// A number that is not a truth value, as a real, else nothing.
std::optional<double> real_number(const QVariant& value) {
  if (const auto n = true_integer(value)) return static_cast<double>(*n);
  if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) return value.toDouble();
  return std::nullopt;
}

// The system strings have no list to be checked against, so they are bounded by length instead.
QString part(const QVariant& value) { return unicode::left(value.toString(), 80); }

QString on_off(bool value) { return value ? QStringLiteral("on") : QStringLiteral("off"); }

// The count covers only the scales that were kept: 1.0, 1.25 and 9.0 give "2 (100%, 125%)".
QString displays(const QVariantList& scales) {
  QStringList kept;
  for (const QVariant& scale : scales) {
    const auto value = real_number(scale);
    // The finite check is needed for NaN, which would pass both range comparisons.
    if (!value || !std::isfinite(*value) || *value < 0.5 || *value > 5.0) continue;
    kept << QStringLiteral("%1%").arg(static_cast<qint64>(std::nearbyint(*value * 100.0)));
  }
  if (kept.isEmpty()) return QStringLiteral("0");
  return QStringLiteral("%1 (%2)").arg(kept.size()).arg(kept.join(QStringLiteral(", ")));
}

}  // namespace

QString support_address() { return QString::fromUtf8(build::SUPPORT_ADDRESS); }

const QStringList& failure_stages() {
  static const QStringList stages = {
      QStringLiteral("automation"), QStringLiteral("focus"),      QStringLiteral("password"),
      QStringLiteral("identity"),   QStringLiteral("text-pattern"), QStringLiteral("selection"),
      QStringLiteral("range"),      QStringLiteral("logical-range"), QStringLiteral("too-long"),
      QStringLiteral("field-lost"), QStringLiteral("insert"),     QStringLiteral("confirm"),
      QStringLiteral("unknown")};
  return stages;
}

// Taken from the pattern table, so the keys cannot drift from what capture accepts.
const QStringList& trace_keys() {
  static const QStringList keys = [] {
    QStringList out;
    for (const auto& [key, pattern] : trace_values()) out << key;
    return out;
  }();
  return keys;
}

// Input that fails its check is replaced, not reported: the control becomes 0, the stage
// "unknown", and the trace pair is left out. A reason of "focus=True clip=maybe other" keeps only
// focus=True.
InsertionFailure InsertionFailure::capture(const QVariant& app, const QVariant& control, const QVariant& stage,
                                           const QVariant& reason, std::optional<double> now) {
  InsertionFailure failure;
  // The reason is read once for allowlisted tokens; the last token of a key wins.
  std::vector<std::optional<QString>> values(trace_values().size());
  // A reason that is not a string leaves the trace empty.
  if (reason.typeId() == QMetaType::QString) {
    for (const QString& token : white_tokens(reason.toString())) {
      // Splits at the first equals sign, so "fg=True=x" has the value "True=x" and is refused. A
      // token without one gets an empty value, which no pattern accepts.
      const qsizetype equals = token.indexOf(QLatin1Char('='));
      const QString key = equals < 0 ? token : token.left(equals);
      const QString value = equals < 0 ? QString() : token.mid(equals + 1);
      for (std::size_t i = 0; i < trace_values().size(); ++i) {
        // Only an accepted value overwrites: "fg=True fg=False" ends as False, but "fg=True
        // fg=maybe" stays True.
        if (trace_values()[i].first == key && whole_match(trace_values()[i].second, value)) values[i] = value;
      }
    }
  }
  // Pairs come out in table order, whatever their order in the reason: "fg=True keys=Alt" is
  // stored with keys first.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) failure.trace.emplace_back(trace_values()[i].first, *values[i]);
  }
  failure.app = platform::executable_name(app);
  const auto number = true_integer(control);
  // The upper bound keeps the cast to int from overflowing. A stored 0 can mean a real zero or a
  // refused value.
  failure.control = number && *number >= 0 && *number <= 2147483647 ? static_cast<int>(*number) : 0;
  const bool stage_text = stage.typeId() == QMetaType::QString;
  failure.stage = stage_text && failure_stages().contains(stage.toString()) ? stage.toString() : QStringLiteral("unknown");
  failure.captured_at = monotonic_now(now);
  return failure;
}

bool InsertionFailure::expired(std::optional<double> now) const {
  // The limit itself counts as expired.
  return monotonic_now(now) - captured_at >= FAILURE_LIFETIME;
}

QString InsertionFailure::diagnostics(std::optional<double> now) const {
  // An empty result tells build_diagnostics to leave the block out.
  if (expired(now)) return {};
  QStringList pairs;
  for (const auto& [key, value] : trace) pairs << key + QLatin1Char('=') + value;
  // "App: " has to stay the first line, since without_failure finds the block by it. An empty
  // trace is written as "none=unknown".
  return QStringList{QStringLiteral("App: ") + app, QStringLiteral("Control: ") + QString::number(control),
                     QStringLiteral("Stage: ") + stage,
                     QStringLiteral("Trace: ") + (pairs.isEmpty() ? QStringLiteral("none=unknown") : pairs.join(' '))}
      .join('\n');
}

// The result is a snapshot: a failure that expires later stays in a text already built until
// without_failure removes it.
QString build_diagnostics(const records::Settings& settings, const DiagnosticSnapshot& snapshot, const QString& version,
                          const std::optional<OsInfo>& os_info, const std::optional<InsertionFailure>& failure,
                          std::optional<double> now) {
  OsInfo os;
  if (os_info) {
    os = *os_info;
  } else {
    // The system is asked only when the caller gave no details.
    const platform::SystemDetails details = platform::system_details();
    os = {details.system, details.release, details.version};
  }
  const QString language = settings.language == QLatin1String("auto") || records::languages::LANGUAGES.contains(settings.language)
                               ? settings.language
                               : QStringLiteral("unknown");
  const QString shortcut = SHORTCUTS.contains(settings.shortcut) ? settings.shortcut : QStringLiteral("unknown");
  const auto history_number = true_integer(snapshot.history_entries);
  // A missing, negative or non-integer count is shown as 0 entries.
  const qint64 history = history_number && *history_number >= 0 ? *history_number : 0;
  // Says only whether a particular device was chosen, not which one. A chosen device with a count
  // of 3 gives "specific (3 available)"; without a valid count the bracket is left out.
  QString microphone = settings.microphone.isEmpty() ? QStringLiteral("default") : QStringLiteral("specific");
  if (const auto count = true_integer(snapshot.microphone_count); count && *count >= 0)
    microphone += QStringLiteral(" (%1 available)").arg(*count);
  const auto allowed = [](const QStringList& list, const QString& value) {
    return list.contains(value) ? value : QStringLiteral("unknown");
  };
  // The three system strings go into one arg call, which fills the places in a single pass, so a
  // "%2" inside one of them is not replaced in turn.
  QStringList lines = {
      QStringLiteral("Vesk diagnostics (privacy-safe)"),
      QStringLiteral("Vesk version: ") + (version.isEmpty() ? QString::fromUtf8(build::VERSION) : version),
      QStringLiteral("Windows: %1 %2 (build %3)").arg(part(os.system), part(os.release), part(os.build)),
      snapshot.packaged ? QStringLiteral("Build: packaged") : QStringLiteral("Build: source"),
      QStringLiteral("Account: ") + allowed(ACCOUNT_STATES, snapshot.account_state),
      QStringLiteral("Dictation: ") + allowed(DICTATION_PHASES, snapshot.dictation_phase),
      QStringLiteral("Reader: ") + allowed(READER_PHASES, snapshot.reader_phase),
      QStringLiteral("Displays: ") + displays(snapshot.screen_scales),
      QStringLiteral("Microphone: ") + microphone,
      QStringLiteral("Language: ") + language,
      QStringLiteral("Shortcut: ") + shortcut,
      QStringLiteral("Screen reader: ") + on_off(settings.reader_enabled),
      QStringLiteral("Word highlighting: ") + on_off(settings.reader_word_alignment),
      QStringLiteral("Local history: %1 (%2 entries)").arg(on_off(settings.keep_history)).arg(history),
      QStringLiteral("Update checks: ") + on_off(settings.check_updates),
      QStringLiteral("Reduced motion: ") + on_off(settings.reduced_motion),
  };
  // Must remain the last addition, because without_failure drops everything from the block to the
  // end.
  if (failure) {
    const QString block = failure->diagnostics(now);
    if (!block.isEmpty()) lines << block;
  }
  return lines.join('\n');
}

QString report_text(const QString& message, const std::optional<QString>& diagnostics) {
  // Missing and empty diagnostics are treated alike, so the message gets no trailing blank lines.
  if (!diagnostics || diagnostics->isEmpty()) return message;
  return message + QStringLiteral("\n\n") + *diagnostics;
}

QString without_failure(const QString& diagnostics) {
  // The leading newline ties the match to the start of a line and is cut as well, so the text ends
  // as it would have without a failure. Text that has no such line comes back unchanged.
  const qsizetype cut = diagnostics.indexOf(QStringLiteral("\nApp: "));
  return cut < 0 ? diagnostics : diagnostics.left(cut);
}

}  // namespace vesk::tour::support
