// What the UI Automation region writes to the log while it confirms a paste, none of which changes
// what it does: the trace detail of a paste that was not confirmed, the soft shadow verdict (a looser
// judgement of whether the words landed, only logged) and the late watch, which keeps reading a field
// after an unconfirmed paste to tell whether the words arrived late. Counts, flags and outlines only;
// never field text.

#include "core/log.h"
#include "core/unicode.h"
#include "platform/accessibility.h"
#include "platform/os/installed.h"
#include "platform/win32.h"
#include "text/accessible_region.h"

namespace vesk::live_edit {

namespace u = vesk::unicode;

namespace {
constexpr int KEY_V = 86;
// Seconds by which a key press may precede paste_sent and still count: with a paste at 10.00, one
// seen at 9.96 is accepted.
constexpr double INJECTED_V_SLACK = 0.05;
}  // namespace

// Each answer starts at a default and changes only on evidence. The clipboard and focus readings
// have their own handlers, so a failure in one still leaves the rest of the line.
QString AccessibleRegion::trace_detail() {
  QString clip_now = QStringLiteral("replaced");
  try {
    auto cb = os::get<os::Clipboard>();
    // An equal sequence number means the clipboard has not changed since that number was taken. A
    // missing clipboard, a missing number or a failed call all leave "replaced".
    if (cb && sequence && cb->clipboard_sequence_number() == *sequence) clip_now = QStringLiteral("ours");
  } catch (...) {
  }
  const QString changed = changed_after ? QString::number(*changed_after, 'f', 2) + QStringLiteral("s") : QStringLiteral("never");
  const auto injected = platform::key_seen_at(KEY_V, true);
  const QString injected_v =
      injected && *injected >= paste_sent - INJECTED_V_SLACK ? QStringLiteral("seen") : QStringLiteral("unseen");
  QString fresh_focus = QStringLiteral("unknown");
  try {
    const os::ElementPtr fresh = platform::accessibility::focused_element(automation, target.focus);
    fresh_focus = checked(automation)->compare_elements(fresh, element) ? QStringLiteral("same") : QStringLiteral("other");
  } catch (...) {
    fresh_focus = QStringLiteral("unknown");
  }
  // All eight values go into one arg call, so a percent sign inside a value is not taken for a
  // placeholder.
  return QStringLiteral(" fg=%1 focus=%2 clip=%3 clip_open=%4 clip_now=%5 changed=%6 injected_v=%7 fresh_focus=%8")
      .arg(log::truth(trace.fg), log::truth(trace.focus), log::truth(trace.clip), trace.clip_open, clip_now, changed,
           injected_v, fresh_focus);
}

// Takes one reading of the field and counts how many in a row support the same verdict. The
// outcome goes only into the soft fields, which soft_note reads later.
void AccessibleRegion::soft_check(const QString& actual, bool collapsed, double waited) noexcept {
  try {
    // paste_sent identifies the paste; when it changes, everything is reset so that readings of an
    // earlier paste cannot count for this one.
    if (soft_.paste != paste_sent) {
      soft_ = SoftState{};
      soft_.paste = paste_sent;
      soft_checks = 0;
      soft_after.reset();
      soft_layout.reset();
    }
    // After a failure the judging stays off until the next paste resets the state.
    if (soft_.broken) return;
    std::optional<QString> verdict;
    bool again = false;
    // An unchanged text reuses its verdict, but the reading counts as a repeat only if the
    // collapsed flag is unchanged too.
    if (soft_.last && soft_.last->actual == actual) {
      verdict = soft_.last->verdict;
      again = soft_.last->collapsed == collapsed;
    } else if (actual != expected) {
      if (!soft_.expected_words) soft_.expected_words = words(prefix + wanted + suffix);
      verdict = soft_landed(actual, expected, prefix, wanted, suffix, soft_.expected_words);
    }
    soft_.last = SoftState::Reading{actual, collapsed, verdict};
    const bool eligible = verdict.has_value() && collapsed;
    // Three equal eligible readings count 1, 2, 3, and the third records the time waited. An
    // eligible reading of another text starts again at 1, and an ineligible one sets 0.
    soft_checks = eligible ? (again ? soft_checks + 1 : 1) : 0;
    if (soft_checks >= SOFT_CHECKS && !soft_after) {
      soft_after = waited;
      soft_layout = verdict;
    }
  } catch (...) {
    soft_.broken = true;
  }
}

// Besides returning the note, this writes a warning of its own when the soft verdict was landed.
// State left from an earlier paste is reported as "no".
QString AccessibleRegion::soft_note(const QString& reason) {
  if (soft_.paste == paste_sent && soft_.broken) return QStringLiteral(" soft=error");
  if (soft_.paste != paste_sent || !soft_.last) return QStringLiteral(" soft=no");
  if (soft_after) {
    const QString layout_text = soft_layout.value_or(QStringLiteral("None"));
    log::warning(QStringLiteral("soft: would=landed layout=%1 after=%2 reason=%3")
                     .arg(layout_text, QString::number(*soft_after, 'f', 2), reason));
    return QStringLiteral(" soft=landed layout=%1 soft_after=%2").arg(layout_text, QString::number(*soft_after, 'f', 2));
  }
  const bool eligible = soft_.last->verdict.has_value() && soft_.last->collapsed;
  if (eligible && soft_checks > 0) return QStringLiteral(" soft=eligible soft_checks=%1").arg(soft_checks);
  return QStringLiteral(" soft=no");
}

// One step of a watch that reschedules itself. It ends when the field cannot be read, the passage
// is found, the time is up or a check throws.
void AccessibleRegion::watch_late() {
  const double elapsed = env_.clock->monotonic() - late_started_;
  QString actual;
  try {
    actual = document_text();
  } catch (...) {
    log::warning(QStringLiteral("paste watch: field unreadable after %1s").arg(QString::number(elapsed, 'f', 1)));
    return;
  }
  try {
    // Tested before the time limit, so a passage found on the last reading still counts as landed.
    if (rendered_passage(actual, prefix, wanted, suffix)) {
      // A V key press since the watch began, looked up with false where trace_detail asks for
      // injected ones with true, marks the text as possibly pasted by hand.
      const auto physical = platform::key_seen_at(KEY_V, false);
      const bool owner_pasted = physical && *physical >= late_started_;
      log::warning(QStringLiteral("paste landed late: %1s after the failure owner_pasted=%2")
                       .arg(QString::number(elapsed, 'f', 1), log::truth(owner_pasted)));
      return;
    }
    if (elapsed >= LATE_WATCH_SECONDS) {
      log::warning(QStringLiteral("paste never landed: watched %1s, field %2")
                       .arg(QString::number(elapsed, 'f', 0),
                            actual == expected ? QStringLiteral("unchanged") : QStringLiteral("changed")));
      return;
    }
  } catch (...) {
    return;
  }
  // At 250 ms a step, the 8 second limit allows about 32 readings.
  schedule(LATE_WATCH_POLL_MS, &AccessibleRegion::watch_late);
}

}  // namespace vesk::live_edit
