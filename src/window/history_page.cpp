// The History page: the dictations kept on this computer, newest first, each with its meta line, its
// text and its actions; the list is rebuilt whole whenever something may have changed.

#include "core/log.h"
#include "core/threads.h"
#include "records/languages.h"
#include "records/storage.h"
#include "surfaces/glass_widgets.h"
#include "text/polish_styles.h"
#include "window/guard.h"
#include "window/main_window.h"
#include "window/pages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vesk::window {

namespace theme = surfaces::theme;

namespace {

// The button is made without a parent; the layout the caller adds it to gives it one. The
// accessible name is separate from the caption so that equal buttons on different rows can be told
// apart, as in "Fix a word in dictation 1a2b3c".
QPushButton* small_button(const QString& text, const QString& accessible) {
  auto* b = new QPushButton(text);
  b->setObjectName(QStringLiteral("small"));
  b->setAccessibleName(accessible);
  return b;
}

}  // namespace

// Call it only from inside a catch block, since it reads the exception being handled through
// std::current_exception(). The log gets the exception's type name, while the user sees one
// general sentence.
void MainWindow::report_write_failure(const QString& what) {
  log::warning(QStringLiteral("window: %1 not saved error=%2").arg(what, exception_type_name(std::current_exception())));
  message->setText(QStringLiteral("Could not save this change."));
}

// Uses the copy function from page_services_ when one is set, else the default. A failure is
// logged and ends here, so callers get no sign of it.
void MainWindow::copy_text(const QString& text) {
  try {
    if (page_services_.copy_text) {
      page_services_.copy_text(text);
    } else {
      default_copy_text(text);
    }
  } catch (...) {
    log::warning(QStringLiteral("window: copy failed error=%1").arg(exception_type_name(std::current_exception())));
  }
}

void MainWindow::build_history() {
  const Page history = page(QStringLiteral("History"));
  QVBoxLayout* body = history.body;
  auto* top = new QHBoxLayout();
  history_caption = label({}, QStringLiteral("muted"), true);
  top->addWidget(history_caption, 1);
  history_clear = small_button(QStringLiteral("Clear all"), QStringLiteral("Clear history"));
  connect(history_clear, &QPushButton::clicked, this, [this] { guarded([&] { clear_history(); }); });
  top->addWidget(history_clear);
  body->addLayout(top);
  history_scroll = new QScrollArea();
  history_scroll->setFrameShape(QFrame::NoFrame);
  history_scroll->setWidgetResizable(true);
  history_scroll->setFocusPolicy(Qt::NoFocus);  // the rows' buttons take the focus, the area none
  body->addWidget(history_scroll, 1);
  // Comes last because refresh_history writes to the caption, the clear button and the scroll area
  // made above.
  refresh_history();
}

void MainWindow::refresh_history() {
  // The pointer doubles as the sign that the page has been built, so callers elsewhere may refresh
  // before that.
  if (history_scroll == nullptr) return;
  // A limit of 0 stands for "history is off" in the caption and in the empty-list texts below. It
  // does not filter the rows, which come from history_ as they are.
  const int limit = settings_.keep_history ? settings_.history_limit : 0;
  history_caption->setText(limit != 0 ? QStringLiteral("Last %1 dictations, kept on this computer.").arg(limit)
                                      : QStringLiteral("History is off. Turn it on under Privacy & usage."));
  auto* list = new QWidget();
  list->setObjectName(QStringLiteral("root"));
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(14);
  const std::vector<records::HistoryRow>& rows = history_.rows();
  // Clearing is offered only while the list shows something to clear (rows kept earlier still show,
  // and can be cleared, while history is off).
  history_clear->setEnabled(!rows.empty());
  if (rows.empty()) {
    column->addSpacing(70);
    column->addWidget(label(limit != 0 ? QStringLiteral("No dictations saved yet.") : QStringLiteral("Your history stays off."),
                            QStringLiteral("sectionTitle"), true));
    column->addWidget(label(limit != 0 ? QStringLiteral("Finish a dictation and it will appear here.")
                                       : QStringLiteral("Your words are not saved here. You can choose to keep history in "
                                                        "Privacy & usage."),
                            QStringLiteral("muted"), true));
  }
  // `row` refers into history_, whose rows a later deletion can change. The click handlers below
  // therefore capture their own copies of the strings and never the row.
  for (const records::HistoryRow& row : rows) {
    auto* panel = new theme::SurfacePanel();
    panel->setObjectName(QStringLiteral("historyRow"));
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(20, 14, 20, 14);
    auto* inner = new QVBoxLayout();
    inner->setSpacing(4);
    outer->addLayout(inner);

    auto* meta = new QHBoxLayout();
    QString when = row.time;
    // Turns a time such as "2031-05-04T09:30" into "2031-05-04  09:30".
    when.replace(QLatin1Char('T'), QStringLiteral("  "));
    // The time stays on one line: a wrapped label in a line is squeezed to the width of its words.
    QLabel* time = label(when, QStringLiteral("rowTitle"));
    time->setTextFormat(Qt::PlainText);
    meta->addWidget(time);
    meta->setSpacing(10);
    QString polish;
    // A restored row says so even when it also has a polished text. The "Polished" note needs both
    // versions to be present, the same condition that offers the second copy button below.
    if (row.restored) {
      polish = QStringLiteral(" \u00B7 Original restored");
    } else if (row.polished && row.original) {
      polish = QStringLiteral(" \u00B7 Polished: ") + text::polish::STYLE_TITLES(row.style.value_or(QString()));
    }
    // The three values go into a single arg() call, which replaces all the places in one pass;
    // with chained calls, a "%1" inside an earlier value would itself be replaced.
    QLabel* facts = label(QStringLiteral("%1 \u00B7 %2%3").arg(records::languages::chip(row.language), row.status, polish),
                          QStringLiteral("small"), true);
    facts->setTextFormat(Qt::PlainText);
    // The wrapped facts take the spare width, so neither label is squeezed to a column.
    meta->addWidget(facts, 1);
    meta->addStretch(0);
    inner->addLayout(meta);

    QLabel* text = label(row.text, QStringLiteral("value"), true);
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The direction follows the language recorded with the row, so right-to-left and left-to-right
    // dictations can stand in the same list.
    text->setLayoutDirection(records::languages::is_rtl(row.language) ? Qt::RightToLeft : Qt::LeftToRight);
    inner->addWidget(text);

    auto* strip = new QWidget();
    auto* flow = new FlowLayout(strip, 8);
    // The short form only makes the accessible names distinct; deletion uses the whole id.
    const QString id = row.id.left(6);
    const QString content = row.text;
    QPushButton* copy = small_button(QStringLiteral("Copy"), QStringLiteral("Copy"));
    connect(copy, &QPushButton::clicked, this, [this, content] { guarded([&] { copy_text(content); }); });
    flow->addWidget(copy);
    if (vocabulary_ != nullptr) {
      QPushButton* fix = small_button(QStringLiteral("Fix a word"), QStringLiteral("Fix a word in dictation %1").arg(id));
      connect(fix, &QPushButton::clicked, this, [this, content] { guarded([&] { fix_word(content); }); });
      flow->addWidget(fix);
    }
    if (row.polished && row.original) {
      // Offers the version that is not on show: when the row displays its polished text the button
      // copies the original, and otherwise, for example after the original was restored, it copies
      // the polished one.
      if (row.text == *row.polished) {
        const QString original = *row.original;
        QPushButton* b = small_button(QStringLiteral("Copy original"), QStringLiteral("Copy original of dictation %1").arg(id));
        connect(b, &QPushButton::clicked, this, [this, original] { guarded([&] { copy_text(original); }); });
        flow->addWidget(b);
      } else {
        const QString polished = *row.polished;
        QPushButton* b = small_button(QStringLiteral("Copy polished"), QStringLiteral("Copy polished of dictation %1").arg(id));
        connect(b, &QPushButton::clicked, this, [this, polished] { guarded([&] { copy_text(polished); }); });
        flow->addWidget(b);
      }
    }
    // A draft equal to the final text would only repeat the first copy button, so it gets no
    // button of its own.
    if (!row.draft.isEmpty() && row.draft != row.text) {
      const QString draft = row.draft;
      QPushButton* b = small_button(QStringLiteral("Copy live draft"), QStringLiteral("Copy live draft"));
      b->setToolTip(QStringLiteral("Recover the last live text before final cleanup."));
      connect(b, &QPushButton::clicked, this, [this, draft] { guarded([&] { copy_text(draft); }); });
      flow->addWidget(b);
    }
    const QString full_id = row.id;
    QPushButton* remove = small_button(QStringLiteral("Delete"), QStringLiteral("Delete"));
    connect(remove, &QPushButton::clicked, this, [this, full_id] { guarded([&] { delete_history(full_id); }); });
    flow->addWidget(remove);
    outer->addWidget(strip);
    column->addWidget(panel);
  }
  column->addStretch();
  // The old list may hold the button whose click got us here: it goes once control returns.
  if (QWidget* previous = history_scroll->takeWidget()) previous->deleteLater();
  // setWidget deletes a widget the area still holds at once, which is why the old list is taken
  // out first. The area owns the new list from here on, and history_list is only a second pointer
  // to it.
  history_scroll->setWidget(list);
  history_list = list;
}

// The id belongs to the click handler of a button in the list being replaced. It stays valid
// through the rebuild because that list is deleted later. The refresh also runs after a failure,
// so the page shows what history_ really holds.
void MainWindow::delete_history(const QString& id) {
  try {
    history_.delete_(id);
  } catch (...) {
    report_write_failure(QStringLiteral("history"));
  }
  refresh_history();
}

void MainWindow::clear_history() {
  try {
    history_.clear();
  } catch (...) {
    report_write_failure(QStringLiteral("history"));
  }
  refresh_history();
}

// last_fix_dialog points to the dialog only while run_dialog is running and is cleared before the
// dialog is scheduled for deletion. No result is read from the dialog, so the vocabulary page is
// refreshed however it was closed.
void MainWindow::fix_word(const QString& text) {
  if (vocabulary_ == nullptr || text.isEmpty()) return;
  auto* dialog = new FixWordDialog(text, *vocabulary_, this, page_services_.is_real);
  last_fix_dialog = dialog;
  run_dialog(dialog);
  last_fix_dialog = nullptr;
  dialog->deleteLater();
  refresh_vocabulary();
}

}  // namespace vesk::window
