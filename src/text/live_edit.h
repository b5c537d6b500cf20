#pragma once
// Placing a finished passage into the field the dictation started in, through a tracked region.
//
// This header holds what every region shares: the closed set of failure sentences and the one way a
// failure reaches the log (`safe_error`), the separator rule, the re-cutting of the text pattern's
// three pieces on the value pattern's text, the comparisons that decide whether a field now shows
// the wanted passage, and the content-free outline of a text for failure lines. All of them are pure
// functions on text. Lengths, offsets and slices count code points, except where UTF-16 is named.
//
// It also holds the region protocol that callers use for all three kinds of region (Word, the
// practice box, any UI Automation field), and the timing collaborators the regions are built with.

#include "core/clock.h"
#include "platform/accessibility.h"
#include "platform/win32.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::live_edit {

// ---- failures ----

// The failure kind of the regions: one sentence, always one of SAFE_MESSAGES.
class TargetChanged : public std::runtime_error {
 public:
  explicit TargetChanged(const QString& sentence);
  const QString& sentence() const noexcept { return sentence_; }

 private:
  QString sentence_;
};

// A value failure: a call through a null interface pointer, or a focus that cannot be resolved. It
// is the automation boundary's own kind, carrying its sentence as its text.
using ValueError = platform::accessibility::ValueFailure;

// A failure of an operating-system call the regions make themselves (the clipboard).
class OsError : public std::runtime_error {
 public:
  explicit OsError(const char* what) : std::runtime_error(what) {}
};

inline const QString NULL_POINTER = QStringLiteral("NULL COM pointer access");
inline const QString NO_STABLE_EDITOR = QStringLiteral("No stable focused editor in the embedded window");
inline const QString SEVERAL_EDITORS = QStringLiteral("More than one focused editor in the embedded window");
inline const QString NO_VERIFIABLE_EDITOR = QStringLiteral("No verifiable focused editor in the embedded window");
inline const QString FIELD_CHANGED = QStringLiteral("The writing field changed");
inline const QString ONE_FIELD = QStringLiteral("Choose one editable text field");
inline const QString INSERT_REFUSED = QStringLiteral("Windows refused text insertion");
inline const QString WORD_NOT_SELECTED = QStringLiteral("Word is not the selected window");
inline const QString PASSWORD_FIELD = QStringLiteral("Cannot write in a password field");
inline const QString NOT_CONFIRMED = QStringLiteral("The editor did not confirm the live update");
inline const QString CANNOT_TRACK = QStringLiteral("The editor cannot track this passage reliably");
inline const QString INCONSISTENT_RANGE = QStringLiteral("This field cannot expose a consistent text range");
inline const QString TOO_MUCH_TEXT = QStringLiteral("This editor exposes too much text for safe live updates");
inline const QString CURSOR_CHANGED = QStringLiteral("The cursor or document changed. Your words are ready to copy.");

// The 14 sentences that may reach the log word for word.
const QStringList& SAFE_MESSAGES();

// Throws ValueError "NULL COM pointer access" when `pointer` is null; answers it otherwise. Every
// call through a pattern or element the provider may have answered as null goes through this.
template <class Pointer>
const Pointer& checked(const Pointer& pointer) {
  if (!pointer) throw ValueError(NULL_POINTER.toStdString());
  return pointer;
}

// The log-safe rendering of any failure: "COMError: 0x80004005", "TargetChanged: <sentence>",
// "ValueError: <sentence>", or the kind's name alone. Never fails and never uses a failure's own text.
QString safe_error(std::exception_ptr failure) noexcept;

// The kind name of a failure as the log shows it ("TargetChanged", "ValueError", "COMError", "OSError",
// else the failure's unqualified type name).
QString failure_kind(std::exception_ptr failure) noexcept;

// A region that could not be opened: the failure as it was raised, with the last opening stage
// reached and the focused element's control type when it was read. `safe_error` renders the failure.
class RegionRefused : public std::exception {
 public:
  RegionRefused(std::exception_ptr failure, QString stage, std::optional<int> control_type)
      : failure_(std::move(failure)), stage_(std::move(stage)), control_type_(control_type) {}
  const char* what() const noexcept override { return "RegionRefused"; }
  std::exception_ptr failure() const { return failure_; }
  const QString& stage() const { return stage_; }
  std::optional<int> control_type() const { return control_type_; }
  [[noreturn]] void rethrow_failure() const { std::rethrow_exception(failure_); }

 private:
  std::exception_ptr failure_;
  QString stage_;
  std::optional<int> control_type_;
};

// ---- constants ----

inline constexpr int SHAPE_EDGE = 1000;
inline constexpr int SHAPE_TOKENS = 60;
inline constexpr int INVISIBLE_SLACK = 8;
inline constexpr bool SOFT_SHADOW = true;
inline constexpr bool UNTRACKED_LANDS = true;
inline constexpr int SOFT_CHECKS = 3;
inline constexpr double CONFIRM_SECONDS = 2.5;
inline constexpr double MODIFIER_WAIT_SECONDS = 0.6;
inline constexpr double LATE_WATCH_SECONDS = 8.0;
inline constexpr int RESTORE_AFTER_FAILURE_MS = 8000;
inline constexpr int RESTORE_AFTER_SUCCESS_MS = 400;
inline constexpr int CONFIRM_POLL_MS = 35;
inline constexpr int LATE_WATCH_POLL_MS = 250;
inline constexpr int MAX_FIELD_CHARS = 200000;
// Invisible characters an outline shows by their code point.
const std::vector<char32_t>& SHAPE_CODES();

// Never restore the clipboard after a paste; the Controller sets it from the setting `keep_clipboard`.
void set_keep_clipboard(bool keep);
bool keep_clipboard();

// ---- helpers every region uses ----

// UTF-16 code units of the text (a character outside the Basic Multilingual Plane counts 2).
qsizetype utf16_length(const QString& text);
// " " when nothing is selected and `before` ends in a character that is neither white space nor one
// of the openers ( [ { and U+201C; "" otherwise.
QString leading_space(const QString& before, const QString& selected);

// Three pieces of a field's text: before, inside and after the selection.
struct Parts {
  QString prefix;
  QString selected;
  QString suffix;
  friend bool operator==(const Parts&, const Parts&) = default;
};
// The text pattern's pieces re-cut on the value pattern's text; throws TargetChanged
// "This field cannot expose a consistent text range".
Parts logical_parts(const QString& prefix, const QString& selected, const QString& suffix, const QString& value);
Parts without_widget_breaks(const QString& prefix, const QString& selected, const QString& suffix,
                            const QString& value);

// ---- character classes and views ----

bool invisible(char32_t character);
QString visible_text(const QString& text);
QStringList filled_lines(const QString& text);
std::vector<QStringList> line_words(const QString& text);
QStringList words(const QString& text);

// ---- comparison ----

// The editor's own rendering of `wanted` inside the whole field text `actual`, or none.
std::optional<QString> rendered_passage(const QString& actual, const QString& prefix, const QString& wanted,
                                        const QString& suffix);
// The soft verdict: "same", "differs" or none.
std::optional<QString> soft_landed(const QString& actual, const QString& before, const QString& prefix,
                                   const QString& wanted, const QString& suffix,
                                   const std::optional<QStringList>& expected_words = std::nullopt);
// Offsets (code points) at which exactly `visible` visible characters lie before them (after them,
// with `from_end`; then largest first).
std::vector<qsizetype> cuts(const QString& text, qsizetype visible, bool from_end = false);
bool same_passage(const QString& passage, const QString& wanted);

// ---- outlines for failure lines ----

QString shape(const QString& text);
// " shape_wanted=[...] shape_actual=[...]", or "" when anything fails.
QString shapes(const QString& wanted, const QString& actual) noexcept;

// ---- the region protocol ----

// What callers hold for any of the three kinds of region. Fields only the UI Automation region sets
// (error, invalid_reason, tracked, layout, confirmed_after, stage, control_type) keep their defaults
// on the others: tracked true, the rest none.
class Region {
 public:
  virtual ~Region() = default;
  // True only when the field and its document are exactly as this region last left them.
  virtual bool valid() = 0;
  // Writes separator + passage over the tracked range; throws TargetChanged.
  virtual void update(const QString& passage) = 0;

  platform::Target target;
  QString original;
  QString separator;
  QString text;
  bool pending = false;
  std::optional<QString> error;
  std::optional<QString> invalid_reason;
  bool tracked = true;
  std::optional<QString> layout;
  std::optional<double> confirmed_after;
  QString stage;
  std::optional<int> control_type;
};

// ---- timing collaborators ----

// Runs a task once on the UI thread after a delay. The regions schedule their confirmation readings,
// clipboard restores and late watch through it; tests drive a manual one with a manual clock.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void single_shot(int milliseconds, std::function<void()> task) = 0;
};
// Qt's single-shot timers on the calling thread's event loop.
std::shared_ptr<Scheduler> qt_scheduler();

// What a region is built with. The switches default to the module's constants.
struct RegionEnv {
  std::shared_ptr<Clock> clock = SystemClock::shared();
  std::shared_ptr<Scheduler> scheduler = qt_scheduler();
  bool untracked_lands = UNTRACKED_LANDS;
  bool soft_shadow = SOFT_SHADOW;
};

}  // namespace vesk::live_edit
