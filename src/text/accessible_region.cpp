#include "text/accessible_region.h"

#include "core/log.h"
#include "core/unicode.h"
#include "platform/accessibility.h"
#include "platform/os/installed.h"
#include "platform/unchecked.h"
#include "platform/win32.h"
#include "text/qt_region.h"
#include "text/word_region.h"

#include <algorithm>

namespace vesk::live_edit {

namespace u = vesk::unicode;
namespace acc = vesk::platform::accessibility;
using os::TextPatternRangeEndpoint_End;
using os::TextPatternRangeEndpoint_Start;

namespace {

QString from16(const std::u16string& text) { return QString::fromStdU16String(text); }
QString two(double value) { return QString::number(value, 'f', 2); }

QString app_name(const platform::Target& target) {
  return platform::executable_name(platform::process_name(target.focus != 0 ? target.focus : target.hwnd));
}

// ---- the clipboard ----

std::shared_ptr<os::Clipboard> clipboard() {
  auto cb = os::get<os::Clipboard>();
  if (!cb) throw OsError("no clipboard");
  return cb;
}

// Holds the clipboard open for one exchange.
class OpenClipboard {
 public:
  explicit OpenClipboard(os::Clipboard& cb) : cb_(cb) {
    if (!cb_.open_clipboard(0)) throw OsError("clipboard busy");
  }
  ~OpenClipboard() { cb_.close_clipboard(); }
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;

 private:
  os::Clipboard& cb_;
};

os::Blob text_blob(const QString& text) {
  os::Blob blob;
  blob.reserve(static_cast<std::size_t>(text.size() + 1) * 2);
  for (QChar c : text) {
    blob.push_back(static_cast<std::uint8_t>(c.unicode() & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(c.unicode() >> 8));
  }
  blob.push_back(0);
  blob.push_back(0);
  return blob;
}

QString blob_text(const os::Blob& blob) {
  QString text;
  for (std::size_t i = 0; i + 1 < blob.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(blob[i] | (blob[i + 1] << 8));
    if (unit == 0) break;
    text.append(QChar(unit));
  }
  return text;
}

os::Blob dword_zero() { return os::Blob{0, 0, 0, 0}; }

ClipboardData copy_clipboard(os::Clipboard& cb) {
  OpenClipboard open(cb);
  ClipboardData data;
  for (os::ClipFormat format = cb.enum_clipboard_formats(0); format != 0; format = cb.enum_clipboard_formats(format)) {
    if (auto blob = cb.get_clipboard_data(format)) data.emplace_back(format, std::move(*blob));
  }
  return data;
}

// Puts the passage on the clipboard, kept out of clipboard monitors, the clipboard history and the
// cloud clipboard: a transcript never leaves memory that way.
void write_passage(os::Clipboard& cb, const QString& text) {
  const os::ClipFormat exclude = cb.register_clipboard_format(os::EXCLUDE_FROM_MONITORS);
  const os::ClipFormat history = cb.register_clipboard_format(os::CAN_INCLUDE_IN_HISTORY);
  const os::ClipFormat cloud = cb.register_clipboard_format(os::CAN_UPLOAD_TO_CLOUD);
  OpenClipboard open(cb);
  if (!cb.empty_clipboard()) throw OsError("clipboard not emptied");
  if (!cb.set_clipboard_data(os::CF_UNICODETEXT, text_blob(text))) throw OsError("clipboard not written");
  if (exclude != 0) cb.set_clipboard_data(exclude, os::Blob{});
  if (history != 0) cb.set_clipboard_data(history, dword_zero());
  if (cloud != 0) cb.set_clipboard_data(cloud, dword_zero());
}

void put_back(os::Clipboard& cb, const ClipboardData& data) {
  OpenClipboard open(cb);
  if (!cb.empty_clipboard()) throw OsError("clipboard not emptied");
  for (const auto& [format, blob] : data) cb.set_clipboard_data(format, blob);
}

std::optional<QString> clipboard_text(os::Clipboard& cb) {
  OpenClipboard open(cb);
  auto blob = cb.get_clipboard_data(os::CF_UNICODETEXT);
  if (!blob) return std::nullopt;
  return blob_text(*blob);
}

// The region that last put a passage on the clipboard. A failed placement leaves its passage there
// for 8 s; a region that pastes meanwhile takes over what that one saved, the owner's content, rather
// than saving the earlier passage in its place. UI thread only, like the regions.
std::weak_ptr<AccessibleRegion>& last_writer() {
  static std::weak_ptr<AccessibleRegion> writer;
  return writer;
}

// ---- window facts for the failure reason ----

bool window_exists(platform::Handle window) {
  try {
    auto ws = os::get<os::WindowSystem>();
    return ws && ws->is_window(window);
  } catch (...) {
    return false;
  }
}

bool window_iconic(platform::Handle window) {
  try {
    auto ws = os::get<os::WindowSystem>();
    return ws && ws->is_iconic(window);
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- opening

std::shared_ptr<AccessibleRegion> AccessibleRegion::open(const platform::Target& target, RegionEnv env) {
  return std::make_shared<AccessibleRegion>(Key{}, target, std::move(env));
}

AccessibleRegion::AccessibleRegion(Key, const platform::Target& captured, RegionEnv env) : env_(std::move(env)) {
  target = captured;
  try {
    open();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    log::warning(QStringLiteral("field: refused app=%1 stage=%2 control=%3 error=%4")
                     .arg(app_name(target), stage,
                          control_type ? QString::number(*control_type) : QStringLiteral("None"), safe_error(failure)));
    throw RegionRefused(failure, stage, control_type);
  }
  log::warning(QStringLiteral("field: ready app=%1 control=%2 value=%3 doc=%4 prefix=%5 selected=%6 suffix=%7")
                   .arg(app_name(target), control_type ? QString::number(*control_type) : QStringLiteral("None"),
                        log::truth(value_pattern != nullptr))
                   .arg(u::length(expected))
                   .arg(u::length(prefix))
                   .arg(u::length(original))
                   .arg(u::length(suffix)));
}

AccessibleRegion::~AccessibleRegion() = default;

void AccessibleRegion::open() {
  stage = QStringLiteral("automation");
  control_type.reset();
  uia = checked(acc::uia_module());
  automation = checked(uia->create_automation());

  stage = QStringLiteral("focus");
  element = checked(acc::focused_element(automation, target.focus));
  control_type = element->current_control_type();

  stage = QStringLiteral("password");
  if (target.password || element->current_is_password()) throw TargetChanged(PASSWORD_FIELD);

  stage = QStringLiteral("identity");
  if (target.identity.empty() || element->runtime_id() != target.identity) throw TargetChanged(FIELD_CHANGED);

  stage = QStringLiteral("text-pattern");
  pattern = std::dynamic_pointer_cast<os::TextPattern>(element->current_pattern(os::UIA_TextPatternId));
  checked(pattern);
  try {
    value_pattern = std::dynamic_pointer_cast<os::ValuePattern>(element->current_pattern(os::UIA_ValuePatternId));
  } catch (...) {
    value_pattern.reset();
  }

  stage = QStringLiteral("selection");
  const auto selection = pattern->selection();
  if (selection.size() != 1) throw TargetChanged(ONE_FIELD);
  const os::TextRangePtr& selected = checked(selection.front());

  stage = QStringLiteral("range");
  const os::TextRangePtr document = checked(pattern->document_range());
  const os::TextRangePtr before = checked(document->clone());
  before->move_endpoint_by_range(TextPatternRangeEndpoint_End, selected, TextPatternRangeEndpoint_Start);
  const os::TextRangePtr after = checked(document->clone());
  after->move_endpoint_by_range(TextPatternRangeEndpoint_Start, selected, TextPatternRangeEndpoint_End);
  prefix = from16(before->text(-1));
  suffix = from16(after->text(-1));
  original = from16(selected->text(-1));

  if (value_pattern) {
    stage = QStringLiteral("logical-range");
    const Parts parts = logical_parts(prefix, original, suffix, from16(value_pattern->current_value()));
    prefix = parts.prefix;
    original = parts.selected;
    suffix = parts.suffix;
  }

  text = original;
  separator = leading_space(prefix, original);
  expected = document_text();

  if (u::length(expected) > MAX_FIELD_CHARS) {
    stage = QStringLiteral("too-long");
    throw TargetChanged(TOO_MUCH_TEXT);
  }

  range = checked(selected->clone());
  pending = false;
  error.reset();
  invalid_reason.reset();
  sequence.reset();
  saved.reset();
}

QString AccessibleRegion::document_text() {
  if (value_pattern) return from16(value_pattern->current_value());
  return from16(checked(checked(pattern)->document_range())->text(-1));
}

// ---------------------------------------------------------------- checking

bool AccessibleRegion::valid() {
  if (error) {
    invalid_reason = QStringLiteral("error:") + *error;
    return false;
  }
  if (!platform::same_target(target)) {
    const platform::Target now = platform::capture_target(!target.identity.empty());
    invalid_reason = QStringLiteral("target hwnd=%1/%2 focus=%3/%4 id_same=%5 pw=%6 window=%7 iconic=%8")
                         .arg(target.hwnd)
                         .arg(now.hwnd)
                         .arg(target.focus)
                         .arg(now.focus)
                         .arg(log::truth(target.identity == now.identity), log::truth(now.password),
                              log::truth(window_exists(target.hwnd)), log::truth(window_iconic(target.hwnd)));
    return false;
  }
  if (pending) return true;
  if (!tracked) {
    invalid_reason = QStringLiteral("untracked");
    return false;
  }
  const QString actual = document_text();
  if (actual != expected) {
    invalid_reason = QStringLiteral("doc-mismatch expected=%1 actual=%2").arg(u::length(expected)).arg(u::length(actual));
    return false;
  }
  const auto selection = checked(pattern)->selection();
  if (selection.size() != 1) {
    invalid_reason = QStringLiteral("selection-count=%1").arg(selection.size());
    return false;
  }
  QString held;
  try {
    held = from16(checked(range)->text(-1));
  } catch (...) {
    invalid_reason = QStringLiteral("range-stale");
    return false;
  }
  const bool intact = value_pattern ? u::length(held) == u::length(text) : held == text;
  if (!intact) invalid_reason = QStringLiteral("range-text=%1 want=%2").arg(u::length(held)).arg(u::length(text));
  return intact;
}

// ---------------------------------------------------------------- writing

void AccessibleRegion::schedule(int milliseconds, void (AccessibleRegion::*step)()) {
  env_.scheduler->single_shot(milliseconds, [self = shared_from_this(), step] { ((*self).*step)(); });
}

QStringList AccessibleRegion::wait_for_keys() {
  const double started = env_.clock->monotonic();
  QStringList held = platform::held_modifiers();
  paste_keys = held;
  while (!held.isEmpty() && env_.clock->monotonic() - started < MODIFIER_WAIT_SECONDS) {
    env_.clock->sleep(0.01);
    held = platform::held_modifiers();
  }
  return held;
}

void AccessibleRegion::update(const QString& passage) {
  const QString writing = separator + passage;
  if (pending) return;
  if (!valid()) throw TargetChanged(CURSOR_CHANGED);

  // Paste over exactly the tracked passage when the owner's caret has moved away from it.
  // The field belongs to another program and may have changed since `valid` read its selection.
  const auto selection = checked(pattern)->selection();
  if (selection.size() != 1) throw TargetChanged(CURSOR_CHANGED);
  const os::TextRangePtr& current = checked(selection.front());
  const bool moved = current->compare_endpoints(TextPatternRangeEndpoint_Start, range, TextPatternRangeEndpoint_Start) != 0 ||
                     current->compare_endpoints(TextPatternRangeEndpoint_End, range, TextPatternRangeEndpoint_End) != 0;
  if (moved && !visible_text(expected).isEmpty()) {
    range->select();
    reselected = true;
  } else {
    reselected = false;
  }

  // A Ctrl+V sent while Shift, Alt or Windows is still down reaches the field as another chord
  // (Ctrl+Alt+V is AltGr+V and can type a character; Win+Ctrl+V opens a system flyout), so a key
  // still held after the wait refuses the paste before anything is written.
  const QStringList still_held = wait_for_keys();
  if (!still_held.isEmpty()) {
    error = INSERT_REFUSED;
    invalid_reason = QStringLiteral("keys held=%1").arg(still_held.join(QLatin1Char('+')));
    log::warning(QStringLiteral("paste: refused keys=%1").arg(still_held.join(QLatin1Char('+'))));
    throw TargetChanged(INSERT_REFUSED);
  }

  const platform::Target seen = platform::capture_target(false);
  if (!platform::same_target(target)) throw TargetChanged(FIELD_CHANGED);

  auto cb = clipboard();
  std::shared_ptr<AccessibleRegion> earlier;
  const os::Dword current_sequence = cb->clipboard_sequence_number();
  if (!sequence || current_sequence != *sequence) {
    earlier = last_writer().lock();
    if (!earlier || earlier.get() == this || earlier->sequence != current_sequence || !earlier->saved) {
      earlier.reset();
      saved = copy_clipboard(*cb);
    }
  }
  write_passage(*cb, writing);
  sequence = cb->clipboard_sequence_number();
  if (earlier) {
    saved = std::move(earlier->saved);
    earlier->saved.reset();
  }
  last_writer() = weak_from_this();

  trace.fg = seen.hwnd == target.hwnd;
  trace.focus = seen.focus == target.focus;
  try {
    const auto back = clipboard_text(*cb);
    trace.clip = back.has_value() && u::length(*back) == u::length(writing);
  } catch (...) {
    trace.clip = false;
  }
  trace.clip_open = platform::clipboard_holder();

  // SendInput may stop part-way. Without Ctrl and V both down nothing can have pasted: refuse and
  // give the clipboard back now. With both down the field may paste, possibly late, so the
  // passage stays on the clipboard and the readings decide as for any paste; giving the clipboard
  // back now could paste the owner's old content instead. Keys left down were let go either way.
  const platform::PasteKeys keys = platform::send_paste();
  if (!keys.complete()) {
    log::warning(QStringLiteral("paste: %1 accepted=%2 released=%3/%4")
                     .arg(keys.pressed() ? QStringLiteral("partial") : QStringLiteral("refused"))
                     .arg(keys.accepted)
                     .arg(keys.released)
                     .arg(keys.to_release));
  }
  if (!keys.pressed()) {
    error = INSERT_REFUSED;
    restore();
    throw TargetChanged(INSERT_REFUSED);
  }

  pending = true;
  wanted = writing;
  attempts = 0;
  paste_sent = env_.clock->monotonic();
  log::warning(QStringLiteral("paste: sent chars=%1 keys=%2 reselected=%3")
                   .arg(u::length(writing))
                   .arg(paste_keys.isEmpty() ? QStringLiteral("-") : paste_keys.join(QLatin1Char('+')),
                        log::truth(reselected)));
  confirmed_after.reset();
  changed_after.reset();
  schedule(CONFIRM_POLL_MS, &AccessibleRegion::acknowledge);
}

// ---------------------------------------------------------------- confirming

QString AccessibleRegion::confirm_detail(const QString& actual, bool found, int selections, bool collapsed) {
  const QString whole = prefix + wanted + suffix;
  return QStringLiteral(" doc=%1 before=%2 wanted=%3 prefix=%4 suffix=%5 passage=%6 visible=%7 selections=%8 collapsed=%9")
             .arg(u::length(actual))
             .arg(u::length(expected))
             .arg(u::length(wanted))
             .arg(log::truth(actual.startsWith(prefix)), log::truth(actual.endsWith(suffix)),
                  found ? QStringLiteral("found") : QStringLiteral("missing"),
                  visible_text(actual) == visible_text(whole) ? QStringLiteral("same") : QStringLiteral("differs"))
             .arg(selections)
             .arg(log::truth(collapsed)) +
         QStringLiteral(" keys=%1 reselected=%2")
             .arg(paste_keys.isEmpty() ? QStringLiteral("-") : paste_keys.join(QLatin1Char('+')), log::truth(reselected));
}

void AccessibleRegion::acknowledge() {
  if (!pending) return;
  attempts += 1;
  const double waited = env_.clock->monotonic() - paste_sent;
  QString detail;
  try {
    if (!platform::same_target(target)) throw TargetChanged(FIELD_CHANGED);

    const QString actual = document_text();
    const std::optional<QString> found = rendered_passage(actual, prefix, wanted, suffix);
    if (actual != expected && !changed_after) changed_after = waited;

    const auto selection = checked(pattern)->selection();
    os::TextRangePtr caret = selection.size() == 1 ? selection.front() : nullptr;
    const bool collapsed =
        caret && caret->compare_endpoints(TextPatternRangeEndpoint_Start, caret, TextPatternRangeEndpoint_End) == 0;
    const bool settled = found.has_value() && collapsed;

    if (!settled && waited < CONFIRM_SECONDS) {
      schedule(CONFIRM_POLL_MS, &AccessibleRegion::acknowledge);
      if (env_.soft_shadow) soft_check(actual, collapsed, waited);
      return;
    }
    if (!settled) {
      if (env_.soft_shadow) soft_check(actual, collapsed, waited);
      detail = confirm_detail(actual, found.has_value(), static_cast<int>(selection.size()), collapsed) +
               trace_detail() + soft_note() + shapes(prefix + wanted + suffix, actual);
      throw TargetChanged(NOT_CONFIRMED);
    }

    expected = actual;
    text = *found;
    const int length = static_cast<int>(u::length(text));
    const os::TextRangePtr rebuilt = checked(caret->clone());
    const int first_move = rebuilt->move_endpoint_by_unit(TextPatternRangeEndpoint_Start, os::TextUnit_Character, -length);
    QString held = from16(rebuilt->text(-1));
    const int returns = static_cast<int>(text.count(QLatin1Char('\r')));
    for (int step = 0; step < 2 * returns; ++step) {
      if (!(u::length(held) < length && text.endsWith(held))) break;
      if (rebuilt->move_endpoint_by_unit(TextPatternRangeEndpoint_Start, os::TextUnit_Character, -1) == 0) break;
      held = from16(rebuilt->text(-1));
    }
    const bool matches =
        -first_move == length && (value_pattern ? u::length(held) == length : held == text);

    if (matches) {
      range = rebuilt;
      confirmed_after = waited;
      log::warning(QStringLiteral("paste: confirmed after=%1 attempts=%2 chars=%3")
                       .arg(two(waited))
                       .arg(attempts)
                       .arg(length));
    } else if (env_.untracked_lands) {
      tracked = false;
      range.reset();
      layout = line_words(actual) == line_words(prefix + wanted + suffix) ? QStringLiteral("same") : QStringLiteral("differs");
      confirmed_after = waited;
      log::warning(QStringLiteral("paste: landed untracked after=%1 attempts=%2 chars=%3 layout=%4%5")
                       .arg(two(waited))
                       .arg(attempts)
                       .arg(length)
                       .arg(*layout, shapes(text, held)));
    } else {
      detail = soft_note(QStringLiteral("untracked")) + QStringLiteral(" soft_reason=untracked");
      throw TargetChanged(CANNOT_TRACK);
    }
    finish(true, false);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    bool not_confirmed = false;
    try {
      std::rethrow_exception(failure);
    } catch (const TargetChanged& changed) {
      error = changed.sentence();
      not_confirmed = changed.sentence() == NOT_CONFIRMED;
    } catch (...) {
      error = safe_error(failure);
    }
    invalid_reason = QStringLiteral("confirm: %1 waited=%2 attempts=%3%4")
                         .arg(safe_error(failure), two(waited))
                         .arg(attempts)
                         .arg(detail);
    finish(false, not_confirmed);
  }
}

void AccessibleRegion::finish(bool success, bool not_confirmed) {
  pending = false;
  const std::optional<os::Dword> owned = sequence;
  env_.scheduler->single_shot(success ? RESTORE_AFTER_SUCCESS_MS : RESTORE_AFTER_FAILURE_MS,
                              [self = shared_from_this(), owned] {
                                // Without a clipboard write of this region there is nothing to give back.
                                if (owned) self->restore(owned);
                              });
  if (not_confirmed) {
    late_started_ = env_.clock->monotonic();
    schedule(LATE_WATCH_POLL_MS, &AccessibleRegion::watch_late);
  }
}

// ---------------------------------------------------------------- the clipboard back

void AccessibleRegion::restore(std::optional<os::Dword> owned) {
  if (pending) return;
  if (owned && owned != sequence) return;
  if (keep_clipboard()) {
    saved.reset();
    return;
  }
  try {
    if (!saved) return;
    auto cb = clipboard();
    if (!sequence || cb->clipboard_sequence_number() != *sequence) return;
    put_back(*cb, *saved);
    saved.reset();
  } catch (...) {
    log::warning(QStringLiteral("paste: clipboard not restored error=%1").arg(safe_error(std::current_exception())));
  }
}

// ---------------------------------------------------------------- choosing a region

std::shared_ptr<Region> create_region(const platform::Target& target, std::shared_ptr<PracticeBox> practice,
                                      RegionEnv env) {
  if (practice && practice->has_focus()) return std::make_shared<QtRegion>(std::move(practice), target);
  try {
    return std::make_shared<WordRegion>(target);
  } catch (...) {
    // Word not running, not in front, or failing: UI Automation is tried instead.
  }
  return AccessibleRegion::open(target, std::move(env));
}

// ---------------------------------------------------------------- copying a passage

void copy_passage(const QString& text) { write_passage(*clipboard(), text); }

}  // namespace vesk::live_edit
