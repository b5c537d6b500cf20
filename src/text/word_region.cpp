/*
 * Keeps a stretch of the active Word document in step with a passage that is written again and
 * again. The constructor takes a snapshot of the selection and the whole document, valid()
 * compares Word with that snapshot, and update() writes and then renews it. A change from
 * elsewhere therefore stops the next update() before it writes.
 */
#include "text/word_region.h"

#include "core/unicode.h"
#include "platform/os/installed.h"

#include <algorithm>

namespace vesk::live_edit {

namespace u = vesk::unicode;

namespace {
QString from16(const std::u16string& text) { return QString::fromStdU16String(text); }

QString with_carriage_returns(QString text) { return text.replace(QLatin1Char('\n'), QLatin1Char('\r')); }
}  // namespace

QString word_text(const os::WordRangePtr& range) {
  const auto text = checked(range)->text();
  return text.has_value() ? from16(*text) : QString();
}

WordRegion::WordRegion(const platform::Target& captured) {
  target = captured;
  auto automation = os::get<os::WordAutomation>();
  if (!automation) throw os::ComError(os::MK_E_UNAVAILABLE);
  word = checked(automation->active_object(u"Word.Application"));
  if (checked(word->active_window())->hwnd() != target.hwnd) throw TargetChanged(WORD_NOT_SELECTED);
  doc = checked(word->active_document());
  const os::WordRangePtr selected = checked(checked(word->selection())->range());
  start = selected->start();
  end = selected->end();
  original = word_text(selected);
  // The character before the selection decides the separator; at position 0 the clamp gives an
  // empty range.
  separator = leading_space(word_text(doc->range(std::max(0, start - 1), start)), original);
  text = original;
  expected_document = word_text(doc->content());
  expected_selection = {start, end};
  pending = false;
}

bool WordRegion::valid() {
  if (!platform::same_target(target)) return false;
  if (checked(word->active_document())->full_name() != doc->full_name()) return false;
  const os::WordSelectionPtr selection = checked(word->selection());
  if (std::make_pair(selection->start(), selection->end()) != expected_selection) return false;
  // An edit outside the range could shift start and end, so the whole document is compared.
  if (word_text(doc->content()) != expected_document) return false;
  return word_text(doc->range(start, end)) == text;
}

void WordRegion::update(const QString& passage) {
  const QString written = with_carriage_returns(separator + passage);
  if (!valid()) throw TargetChanged(CURSOR_CHANGED);
  // Only the tail after the common head is rewritten; the head stays untouched in the document.
  const std::u32string old_text = u::to_u32(text);
  // Comparing code points keeps a surrogate pair whole. From "one two" to "one ten" the common
  // head is 5, so only "wo" is replaced, by "en".
  const std::u32string new_text = u::to_u32(written);
  std::size_t common = 0;
  while (common < old_text.size() && common < new_text.size() && old_text[common] == new_text[common]) ++common;
  const QString head = u::from_u32(new_text.substr(0, common));
  const QString tail = u::from_u32(new_text.substr(common));
  const os::WordRangePtr range = checked(doc->range(start, end));
  // Word counts UTF-16 units, so the head is measured again.
  range->set_start(start + static_cast<int>(utf16_length(head)));
  range->set_text(tail.toStdU16String());
  end = start + static_cast<int>(utf16_length(written));
  text = written;
  checked(word->selection())->set_range(end, end);
  expected_selection = {end, end};
  // Read back last, after the write, as the baseline for the next valid().
  expected_document = word_text(doc->content());
}

}  // namespace vesk::live_edit
