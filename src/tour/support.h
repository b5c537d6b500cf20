#pragma once
// What a problem report may say about the owner's machine and the last failed insertion: values
// handed in are turned into short text from closed lists, counts and a few fixed words. No widgets,
// no input or output of its own.

#include "records/storage.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <utility>
#include <vector>

namespace vesk::tour::support {

// The support address the dialogs show; never part of the diagnostics text.
QString support_address();

// How long an insertion failure may be reported, in seconds.
inline constexpr double FAILURE_LIFETIME = 1800.0;

// The stages a failure may name (matched exactly).
const QStringList& failure_stages();
// The trace keys a failure keeps, in the order its pairs are written.
const QStringList& trace_keys();

// The latest failed insertion, held in memory only. `trace` keeps at most one pair per key, in
// the order of trace_keys().
struct InsertionFailure {
  QString app;
  int control = 0;
  QString stage;
  std::vector<std::pair<QString, QString>> trace;
  double captured_at = 0.0;

  // Reads the reason once for allowlisted tokens and drops the rest. Accepts any value and never
  // fails; `now` (monotonic seconds) stands in for the monotonic clock.
  static InsertionFailure capture(const QVariant& app, const QVariant& control, const QVariant& stage,
                                  const QVariant& reason, std::optional<double> now = std::nullopt);
  bool expired(std::optional<double> now = std::nullopt) const;
  // The four failure lines ("App: …", "Control: …", "Stage: …", "Trace: …"), or "" once expired.
  QString diagnostics(std::optional<double> now = std::nullopt) const;
};

// Live state at the moment Help opens. Values that are not of their kind read as their fallbacks.
struct DiagnosticSnapshot {
  QString account_state = QStringLiteral("signed-out");
  QString dictation_phase = QStringLiteral("idle");
  QString reader_phase = QStringLiteral("idle");
  QVariantList screen_scales;
  QVariant history_entries = 0;
  bool packaged = false;
  QVariant microphone_count;  // null: not counted
};

// The operating system as (system, release, build).
struct OsInfo {
  QVariant system;
  QVariant release;
  QVariant build;
};

// The privacy-safe diagnostics: sixteen lines, and the failure's four while it is unexpired;
// joined by line feeds with none at the end.
QString build_diagnostics(const records::Settings& settings, const DiagnosticSnapshot& snapshot,
                          const QString& version = {}, const std::optional<OsInfo>& os_info = std::nullopt,
                          const std::optional<InsertionFailure>& failure = std::nullopt,
                          std::optional<double> now = std::nullopt);

// The message alone when there are no diagnostics, else the message, a blank line and the diagnostics.
QString report_text(const QString& message, const std::optional<QString>& diagnostics);

// The diagnostics text without its failure block: what precedes the first line feed before "App: ".
QString without_failure(const QString& diagnostics);

}  // namespace vesk::tour::support
