#pragma once
// The practice-box region: writes a passage straight into the tour's practice box, a plain-text
// editor of this program, over the range it tracks, after checking that the window, the keyboard
// focus, the selection and the text are exactly as it last left them. Positions are the editor's
// cursor positions (UTF-16 code units of its plain text).
//
// The text library never links widgets, so the region talks to the box through PracticeBox; an
// adapter for a QPlainTextEdit lives with the widgets (tour/practice_box.h).

#include "text/live_edit.h"

#include <memory>
#include <utility>

namespace vesk::live_edit {

// The practice box as the region sees it.
class PracticeBox {
 public:
  virtual ~PracticeBox() = default;
  virtual QString plain_text() const = 0;
  // The cursor's selection start and end (equal for a bare cursor).
  virtual int selection_start() const = 0;
  virtual int selection_end() const = 0;
  virtual bool has_focus() const = 0;
  // Takes the editor's cursor, puts it at `start` and moves it to `end` keeping the anchor, inserts
  // `text` over that selection as plain text and gives the cursor back; answers its position after.
  virtual int replace(int start, int end, const QString& text) = 0;
  // Puts the cursor at `position`, selecting nothing.
  virtual void set_cursor(int position) = 0;
  // The editor widget behind the box, to tell which box a passage landed in.
  virtual const void* editor() const = 0;
};

class QtRegion final : public Region {
 public:
  QtRegion(std::shared_ptr<PracticeBox> box, const platform::Target& target);

  bool valid() override;
  void update(const QString& passage) override;

  std::shared_ptr<PracticeBox> editor;
  int start = 0;
  int end = 0;
  QString expected_document;
  std::pair<int, int> expected_selection{0, 0};
};

}  // namespace vesk::live_edit
