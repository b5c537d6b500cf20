#pragma once
// The practice box of the tour as the practice-box region sees it: any QPlainTextEdit, through its
// own text cursor. Header-only, so that only code that already links widgets uses it.

#include "text/qt_region.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>

#include <algorithm>
#include <functional>
#include <utility>

namespace vesk::tour {

class PlainTextPracticeBox final : public live_edit::PracticeBox {
 public:
  // `focused` says whether the box has the keyboard; without it, the toolkit's own focus decides.
  explicit PlainTextPracticeBox(QPlainTextEdit* edit, std::function<bool()> focused = {})
      : edit_(edit), focused_(std::move(focused)) {}

  QString plain_text() const override { return edit_ ? edit_->toPlainText() : QString(); }
  int selection_start() const override { return edit_ ? edit_->textCursor().selectionStart() : 0; }
  int selection_end() const override { return edit_ ? edit_->textCursor().selectionEnd() : 0; }
  bool has_focus() const override { return edit_ && (focused_ ? focused_() : edit_->hasFocus()); }
  int replace(int start, int end, const QString& text) override {
    if (!edit_) return 0;
    QTextCursor cursor = edit_->textCursor();
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.insertText(text);
    edit_->setTextCursor(cursor);
    return cursor.position();
  }
  void set_cursor(int position) override {
    if (!edit_) return;
    QTextCursor cursor = edit_->textCursor();
    cursor.setPosition(position);
    edit_->setTextCursor(cursor);
  }
  const void* editor() const override { return edit_.data(); }

 private:
  QPointer<QPlainTextEdit> edit_;
  std::function<bool()> focused_;
};

}  // namespace vesk::tour
