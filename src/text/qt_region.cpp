/*
 * Keeps a passage in the practice box up to date by replacing one tracked range as a whole. The
 * constructor records the selection and the document, and `update` writes only while `valid` finds
 * both unchanged.
 */
#include "text/qt_region.h"

#include <algorithm>

namespace vesk::live_edit {

QtRegion::QtRegion(std::shared_ptr<PracticeBox> box, const platform::Target& captured) : editor(std::move(box)) {
  target = captured;
  checked(editor);
  start = editor->selection_start();
  end = editor->selection_end();
  const QString plain = editor->plain_text();
  original = plain.mid(start, end - start);
  separator = leading_space(plain.left(start), original);
  text = original;
  expected_document = plain;
  expected_selection = {start, end};
  pending = false;
}

bool QtRegion::valid() {
  return platform::same_target(target) && editor->has_focus() &&
         std::make_pair(editor->selection_start(), editor->selection_end()) == expected_selection &&
         editor->plain_text() == expected_document;
}

void QtRegion::update(const QString& passage) {
  const QString written = separator + passage;
  if (!valid()) throw TargetChanged(CURSOR_CHANGED);
  // `start` stays fixed and `end` follows the new text, separator included, so the next update
  // overwrites this one instead of adding to it.
  end = editor->replace(start, end, written);
  text = written;
  expected_selection = {end, end};
  expected_document = editor->plain_text();
}

}  // namespace vesk::live_edit
