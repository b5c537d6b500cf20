#pragma once
// The practice box of the tour as the practice-box region sees it: any QPlainTextEdit, through its
// own text cursor. Header-only, so that only code that already links widgets uses it.

#include "text/qt_region.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>

#include <algorithm>

namespace vesk::tour {

class PlainTextPracticeBox final : public live_edit::PracticeBox {
 public:
  explicit PlainTextPracticeBox(QPlainTextEdit* edit) : edit_(edit) {}

  QString plain_text() const override { return edit_ ? edit_->toPlainText() : QString(); }
  int selection_start() const override { return edit_ ? edit_->textCursor().selectionStart() : 0; }
  int selection_end() const override { return edit_ ? edit_->textCursor().selectionEnd() : 0; }
  bool has_focus() const override { return edit_ && edit_->hasFocus(); }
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
};

}  // namespace vesk::tour
