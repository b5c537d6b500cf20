// The Words page's two panels, the wrapping layout of chips and buttons, the fix-a-word dialog, and
// the page services' defaults (the spell-checker test and the clipboard writer).

#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "surfaces/glass_widgets.h"
#include "text/accessible_region.h"
#include "text/spelling.h"
#include "text/vocabulary.h"
#include "window/guard.h"
#include "window/page_kit.h"
#include "window/pages.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QStyleOption>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk::window {

namespace u = vesk::unicode;
namespace vocab = vesk::text::vocabulary;

// Stands in when the panel or the dialog is given no checker. An empty result means no answer,
// which the callers here treat as not a real word.
std::optional<bool> default_is_real(const QString& text) { return text::spelling::is_real_word(text); }

void default_copy_text(const QString& text) { live_edit::copy_passage(text); }

namespace {

// Label for text that can contain the user's own words: PlainText keeps Qt from reading such a
// word as markup.
QLabel* plain(const QString& text, const QString& object_name = {}, bool wrap = false) {
  QLabel* l = label(text, object_name, wrap);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QPushButton* button(const QString& text, const QString& object_name, const QString& accessible = {}) {
  auto* b = new QPushButton(text);
  b->setObjectName(object_name);
  if (!accessible.isEmpty()) b->setAccessibleName(accessible);
  return b;
}

// A tooltip shows rich text when it looks like markup: such a text goes in escaped, inside a
// paragraph so that the escapes are read as rich text and show the characters themselves.
QString tip(const QString& text) {
  return Qt::mightBeRichText(text) ? QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>") : text;
}

// Call it only from inside a catch block: the error's type name comes from
// std::current_exception().
void log_failure(const QString& what) {
  log::warning(QStringLiteral("words: %1 failed error=%2").arg(what, exception_type_name(std::current_exception())));
}

const QString TIMES = QStringLiteral("\u00D7");

}  // namespace

// ---------------------------------------------------------------- flow layout

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

// Deletes the layout items, which the layout owns. The widgets they refer to belong to their
// parent widget and are not deleted here.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
// Qt walks a layout by raising the index until it gets null, so an index out of range must return
// null and not fail.
QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_[index] : nullptr; }
// Hands the item over to the caller, who must delete it; the destructor relies on the null at the
// end to stop its loop.
QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return true; }
// A dry run of arrange() at this width: nothing moves, only the height is returned.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

// The hint is just the room for the largest single item. The real height depends on the width and
// comes from heightForWidth().
QSize FlowLayout::sizeHint() const { return minimumSize(); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  return size;
}

// Places items from left to right, starts a new row when the next one would cross the right edge,
// and returns the total height. With width 100, spacing 6 and three items of 40 by 20, the first
// two sit at x 0 and 46; the third would end at 132, so it goes to y 26 and the result is 46. Both
// measuring and placing use this one loop, so the height promised and the height used agree.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const int x0 = rect.x();
  const int y0 = rect.y();
  int x = x0;
  int y = y0;
  int line = 0;
  for (QLayoutItem* item : items_) {
    // Hidden widgets take neither room nor a gap. isHidden() is the right test because it is false
    // for a widget whose parent is merely not shown yet, and such a widget must still be measured.
    if (QWidget* w = item->widget(); w != nullptr && w->isHidden()) continue;
    const QSize hint = item->sizeHint();
    // line is above 0 only once the row holds something, so an item wider than the whole row stays
    // on the row it starts instead of leaving an empty one above it.
    if (x + hint.width() > x0 + rect.width() && line > 0) {
      x = x0;
      y = y + line + spacing_;
      line = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
    x = x + hint.width() + spacing_;
    line = std::max(line, hint.height());
  }
  // The last row adds its height but no spacing after it; with no items the result is 0.
  return y + line - y0;
}

// ---------------------------------------------------------------- helpers

QString real_word_warning(const QString& heard) {
  return QStringLiteral("\u26A0 \u201C%1\u201D is a real word: you could never write it").arg(heard);
}

// True only for a single word that the checker confirms. Blank text, text with a space inside, a
// missing checker and a checker without an answer all give false, so the warning appears only on a
// clear yes. An exception from the checker passes on to the caller.
bool takes_a_word(const QString& heard, const IsReal& is_real) {
  const QString word = u::strip(heard);
  if (word.isEmpty()) return false;
  for (const QChar c : word) {
    if (u::is_space(c.unicode())) return false;
  }
  if (!is_real) return false;
  const std::optional<bool> answer = is_real(word);
  return answer.value_or(false);
}

// Shared by the ledger's heading and each replacement row, which are separate grids: equal
// stretches and the same reserved third column make their columns line up. The heading has nothing
// in that third column, where the rows have their remove button.
void ledger_columns(QGridLayout* grid) {
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  grid->setColumnMinimumWidth(2, 26);
  grid->setHorizontalSpacing(12);
}

// ---------------------------------------------------------------- chips and ledger rows

Chip::Chip(const QString& term_, bool suggestion, QWidget* parent) : QWidget(parent), term(term_) {
  setObjectName(suggestion ? QStringLiteral("suggestChip") : QStringLiteral("wordChip"));
  // Together with paintEvent() this lets the style sheet draw the chip's background, which a
  // QWidget subclass does not get by itself.
  setAttribute(Qt::WA_StyledBackground);
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(12, 3, 4, 3);
  line->setSpacing(2);
  text = plain(term);
  line->addWidget(text);
  // The kind of chip decides which buttons exist: a word gets remove_button, a suggestion gets
  // add_button and dismiss_button. Code that connects them must know which kind it made.
  if (!suggestion) {
    remove_button = button(TIMES, QStringLiteral("rowRemove"), QStringLiteral("Remove %1").arg(term));
    // The term is part of this tooltip, so it goes through tip(); the fixed texts below have no
    // need of it.
    remove_button->setToolTip(tip(QStringLiteral("Remove \u201C%1\u201D.").arg(term)));
    line->addWidget(remove_button);
  } else {
    add_button = button(QStringLiteral("Add"), QStringLiteral("chipAdd"), QStringLiteral("Add %1 to your words").arg(term));
    add_button->setToolTip(QStringLiteral("Vesk will listen for this word from now on."));
    dismiss_button = button(TIMES, QStringLiteral("rowRemove"), QStringLiteral("Dismiss %1").arg(term));
    dismiss_button->setToolTip(QStringLiteral("Not a word you use. Vesk will not suggest it again."));
    line->addWidget(add_button);
    line->addWidget(dismiss_button);
  }
}

// Asks the style to paint the widget's background and border, so the look follows the object name
// chosen in the constructor.
void Chip::paintEvent(QPaintEvent*) {
  QStyleOption option;
  option.initFrom(this);
  QPainter p(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
}

ReplacementRow::ReplacementRow(const QString& heard_, const QString& term_, bool warned, QWidget* parent)
    : QWidget(parent), heard(heard_), term(term_) {
  setObjectName(warned ? QStringLiteral("ledgerRowWarn") : QStringLiteral("ledgerRow"));
  setAttribute(Qt::WA_StyledBackground);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(12, 7, 6, 7);
  grid->setVerticalSpacing(3);
  // The side margins of 12 and 6 match those of the ledger's heading; change both together or the
  // columns drift apart.
  ledger_columns(grid);
  QLabel* left = plain(heard, QStringLiteral("replacementHeard"), true);
  left->setAccessibleName(QStringLiteral("Vesk writes %1").arg(heard));
  QLabel* right = plain(term, QStringLiteral("replacementTerm"), true);
  right->setAccessibleName(QStringLiteral("You meant %1").arg(term));
  remove_button = button(TIMES, QStringLiteral("rowRemove"),
                         QStringLiteral("Remove the replacement %1 to %2").arg(heard, term));
  remove_button->setToolTip(
      tip(QStringLiteral("Stop replacing \u201C%1\u201D. \u201C%2\u201D stays in your words.").arg(heard, term)));
  grid->addWidget(left, 0, 0);
  grid->addWidget(right, 0, 1);
  grid->addWidget(remove_button, 0, 2, Qt::AlignTop);
  // The warning is built for each row and only its visibility depends on warned. It lies under the
  // two text columns and leaves the button's column free.
  warning = plain(real_word_warning(heard), QStringLiteral("wordWarning"), true);
  grid->addWidget(warning, 1, 0, 1, 2);
  warning->setVisible(warned);
}

void ReplacementRow::paintEvent(QPaintEvent*) {
  QStyleOption option;
  option.initFrom(this);
  QPainter p(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
}

// ---------------------------------------------------------------- the panel

namespace {

struct Section {
  QLabel* title;
  QLabel* count;
};

// Adds a heading line to the column and returns both labels, so that the caller can keep the count
// label and update it on each refresh. The labels have no parent until their line joins the
// column.
Section section(QVBoxLayout* column, const QString& heading) {
  column->addSpacing(12);
  auto* line = new QHBoxLayout();
  line->setSpacing(8);
  Section s{label(heading, QStringLiteral("wordSection")), label({}, QStringLiteral("small"))};
  line->addWidget(s.title);
  line->addWidget(s.count);
  line->addStretch();
  column->addLayout(line);
  return s;
}

// Both panels are added with the same stretch, so they share the width evenly. The returned column
// is the panel's own layout, and open_panel() finds the panel again through its parent widget.
QVBoxLayout* side(QHBoxLayout* outer) {
  auto* panel = new surfaces::theme::SurfacePanel();
  panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(6);
  outer->addWidget(panel, 1);
  return column;
}

// A panel's opening: its question, the line under it and the space before its entry line.
struct Opening {
  QWidget* panel = nullptr;
  QVBoxLayout* column = nullptr;
  QLabel* question = nullptr;
  QLabel* line = nullptr;
  QSpacerItem* space = nullptr;
};

// The gap both openings start from, and the one the taller opening keeps.
constexpr int OPENING_SPACE = 6;

// Opens a panel with its question and line, then the space before its entry line.
Opening open_panel(QVBoxLayout* column, const QString& question, const QString& line) {
  Opening o;
  o.panel = column->parentWidget();
  o.column = column;
  o.question = label(question, QStringLiteral("questionTitle"), true);
  o.line = label(line, QStringLiteral("rowSub"), true);
  column->addWidget(o.question);
  column->addWidget(o.line);
  // The column owns the spacer; the Opening only points to it so that OpeningLeveller can resize
  // it later.
  o.space = new QSpacerItem(0, OPENING_SPACE, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column->addItem(o.space);
  return o;
}

// Keeps the two panels' entry lines level: where one opening wraps to more lines than the other,
// the shorter opening's space grows by the difference. It follows every resize of either panel.
class OpeningLeveller final : public QObject {
 public:
  // Copies the two openings, but their widgets and spacers still belong to the panels, so the
  // leveller must not be used after those are gone.
  OpeningLeveller(Opening left, Opening right, QObject* parent) : QObject(parent), sides_{left, right} {
    for (const Opening& o : sides_) o.panel->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // A resize changes how the texts wrap; a layout request covers changes of content or font that
    // leave the panel's size alone.
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
      guarded([&] { level(); });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // The opening's height at the panel's present width, its own space left out.
  static int height_of(const Opening& o) {
    const QMargins m = o.column->contentsMargins();
    const int width = o.panel->width() - m.left() - m.right();
    // A panel without usable width has not been laid out yet; 0 tells level() to leave its space
    // at the base value.
    if (width <= 0) return 0;
    return o.question->heightForWidth(width) + o.column->spacing() + o.line->heightForWidth(width);
  }

  void level() {
    const int left = height_of(sides_[0]), right = height_of(sides_[1]);
    const int tallest = std::max(left, right);
    const int heights[2] = {left, right};
    for (int i = 0; i < 2; ++i) {
      const Opening& o = sides_[i];
      // With openings of 90 and 70 the left space stays 6 and the right one becomes 26, so both
      // entry lines start at the same height.
      const int space = OPENING_SPACE + (heights[i] > 0 ? tallest - heights[i] : 0);
      // Invalidating a layout posts another layout request, which leads back here. Leaving an
      // unchanged space alone is what ends that cycle.
      if (o.space->sizeHint().height() == space) continue;
      // changeSize() does not notify the layout, so the column has to be invalidated for the new
      // height to count.
      o.space->changeSize(0, space, QSizePolicy::Minimum, QSizePolicy::Fixed);
      o.column->invalidate();
    }
  }

  Opening sides_[2];
};

}  // namespace

// Builds both panels, connects their controls and fills the lists through refresh(). An empty
// checker is replaced by default_is_real, so the rest of the panel starts with one it can call.
WordsPanel::WordsPanel(vocab::Vocabulary& vocabulary_, IsReal is_real_, QWidget* parent)
    : QWidget(parent), vocabulary(vocabulary_), is_real(is_real_ ? std::move(is_real_) : IsReal(default_is_real)) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(16);

  QVBoxLayout* left = side(outer);
  const Opening left_opening = open_panel(left, QStringLiteral("It doesn\u2019t know a name or term"),
                                          QStringLiteral("A product, a colleague\u2019s name, a term from your work. "
                                                         "Vesk listens for it and spells it your way. Other words stay "
                                                         "as they are."));
  auto* add_line = new QHBoxLayout();
  word_entry = new QLineEdit();
  word_entry->setPlaceholderText(QStringLiteral("Type the word"));
  word_entry->setAccessibleName(QStringLiteral("New word"));
  add_word_button = button(QStringLiteral("Add"), QStringLiteral("wordAction"), QStringLiteral("Add word"));
  add_line->addWidget(word_entry, 1);
  add_line->addWidget(add_word_button);
  left->addLayout(add_line);
  // One notice serves all actions on words and suggestions; the replacements have their own in the
  // other panel.
  word_notice = plain({}, QStringLiteral("small"), true);
  word_notice->hide();
  left->addWidget(word_notice);
  const Section words = section(left, QStringLiteral("Your words"));
  words_title = words.title;
  words_count = words.count;
  words_empty = label(QStringLiteral("No words yet. Add a name Vesk keeps getting wrong."), QStringLiteral("small"), true);
  left->addWidget(words_empty);
  // The flow layout is this box's own layout. refresh() depends on that: it reaches the layout of
  // an old chip through the chip's parent widget.
  auto* words_box = new QWidget();
  words_flow = new FlowLayout(words_box, 6);
  left->addWidget(words_box);
  // Divider, heading, chips and the button below them sit in one widget, so refresh() can hide the
  // whole group when there is nothing to suggest.
  suggestions_card = new QWidget();
  auto* card_column = new QVBoxLayout(suggestions_card);
  card_column->setContentsMargins(0, 0, 0, 0);
  card_column->setSpacing(6);
  card_column->addSpacing(10);
  card_column->addWidget(divider());
  const Section noticed = section(card_column, QStringLiteral("Vesk noticed you say"));
  suggestions_title = noticed.title;
  suggestions_count = noticed.count;
  auto* suggestions_box = new QWidget();
  suggestions_flow = new FlowLayout(suggestions_box, 6);
  card_column->addWidget(suggestions_box);
  show_all_button = button({}, QStringLiteral("rowAction"), QStringLiteral("Show all suggestions"));
  card_column->addWidget(show_all_button, 0, Qt::AlignLeft);
  left->addWidget(suggestions_card);
  left->addStretch();

  QVBoxLayout* right = side(outer);
  const Opening right_opening = open_panel(right, QStringLiteral("It always writes one thing wrong"),
                                           QStringLiteral("Every time Vesk writes the first, it writes the second instead."));
  // Can only be made once both openings exist. It is a child of this panel, which deletes it.
  new OpeningLeveller(left_opening, right_opening, this);
  auto* pair_line = new QHBoxLayout();
  heard_entry = new QLineEdit();
  heard_entry->setPlaceholderText(QStringLiteral("It writes\u2026"));
  heard_entry->setAccessibleName(QStringLiteral("What Vesk writes"));
  meant_entry = new QLineEdit();
  meant_entry->setPlaceholderText(QStringLiteral("I meant\u2026"));
  meant_entry->setAccessibleName(QStringLiteral("What you meant"));
  save_replacement_button = button(QStringLiteral("Save"), QStringLiteral("wordAction"), QStringLiteral("Save replacement"));
  pair_line->addWidget(heard_entry, 1);
  pair_line->addWidget(label(QStringLiteral("\u2192"), QStringLiteral("muted")));
  pair_line->addWidget(meant_entry, 1);
  pair_line->addWidget(save_replacement_button);
  right->addLayout(pair_line);
  replacement_notice = plain({}, QStringLiteral("small"), true);
  replacement_notice->hide();
  right->addWidget(replacement_notice);
  const Section replaced = section(right, QStringLiteral("Your replacements"));
  replacements_title = replaced.title;
  replacements_count = replaced.count;
  replacements_empty = label(QStringLiteral("None yet. Add one when Vesk writes the same wrong thing every time."),
                             QStringLiteral("small"), true);
  right->addWidget(replacements_empty);
  ledger_head = new QWidget();
  auto* head = new QGridLayout(ledger_head);
  head->setContentsMargins(12, 0, 6, 0);
  ledger_columns(head);
  head->addWidget(label(QStringLiteral("Vesk writes"), QStringLiteral("rowSub")), 0, 0);
  head->addWidget(label(QStringLiteral("You meant"), QStringLiteral("rowSub")), 0, 1);
  right->addWidget(ledger_head);
  rows_layout = new QVBoxLayout();
  rows_layout->setSpacing(5);
  right->addLayout(rows_layout);
  right->addStretch();

  connect(add_word_button, &QPushButton::clicked, this, [this] { guarded([&] { add_word(); }); });
  connect(word_entry, &QLineEdit::returnPressed, this, [this] { guarded([&] { add_word(); }); });
  // textEdited fires for typing but not for changes made by code, so clearing the entry from
  // add_word() does not pass through here.
  connect(word_entry, &QLineEdit::textEdited, this, [this] { say(word_notice, {}); });
  connect(show_all_button, &QPushButton::clicked, this, [this] { guarded([&] { reveal_all(); }); });
  connect(save_replacement_button, &QPushButton::clicked, this, [this] { guarded([&] { save_replacement(); }); });
  connect(heard_entry, &QLineEdit::returnPressed, this, [this] { guarded([&] { save_replacement(); }); });
  connect(meant_entry, &QLineEdit::returnPressed, this, [this] { guarded([&] { save_replacement(); }); });
  // textChanged, unlike textEdited, also fires when code changes the entry, which is why
  // save_replacement() blocks signals while it clears both.
  connect(heard_entry, &QLineEdit::textChanged, this, [this] { guarded([&] { preview_replacement(); }); });
  connect(meant_entry, &QLineEdit::textChanged, this, [this] { guarded([&] { preview_replacement(); }); });
  refresh();
}

// The map is a copy, but the chips in it live only until the next refresh() replaces them.
QMap<QString, Chip*> WordsPanel::word_chips() const { return chips_; }
QMap<QString, Chip*> WordsPanel::suggestion_chips() const { return suggestions_; }

// Remembers the checker's verdict for each text, because refresh() asks about every replacement
// and the preview asks on each change. If the checker throws, nothing is stored and the next call
// asks again.
bool WordsPanel::real_(const QString& heard) {
  auto it = real_cache_.find(heard);
  if (it == real_cache_.end()) it = real_cache_.emplace(heard, takes_a_word(heard, is_real)).first;
  return it->second;
}

bool WordsPanel::ordinary_(const QString& term) {
  // The leading null character keeps these answers apart from those of real_() in the same map.
  // The two ask different questions: this one lowercases the term and accepts spaces, so for
  // "March" it asks about "march" while real_() asks about "March".
  const QString key = QChar(u'\0') + term;
  auto it = real_cache_.find(key);
  if (it == real_cache_.end()) {
    std::optional<bool> answer;
    try {
      answer = is_real ? is_real(term.toLower()) : std::nullopt;
    } catch (...) {
      // A failed check counts as no answer, so the term is not taken for an ordinary word and
      // stays among the suggestions. That verdict is cached like any other.
      answer = std::nullopt;
    }
    it = real_cache_.emplace(key, answer.value_or(false)).first;
  }
  return it->second;
}

// Throws away all chips and rows and builds them again from the vocabulary, so the page can't
// drift from the stored list. Every action that changes the list ends here.
void WordsPanel::refresh() {
  const auto drop = [](QWidget* w) {
    if (QWidget* parent = w->parentWidget(); parent != nullptr && parent->layout() != nullptr) {
      parent->layout()->removeWidget(w);
    }
    w->hide();
    // refresh() often runs from the click of a button inside the very chip being dropped, so
    // deleting it at once would destroy the sender during its own signal. Hiding it first takes it
    // off the page immediately.
    w->deleteLater();
  };
  for (Chip* c : std::as_const(chips_)) drop(c);
  for (Chip* c : std::as_const(suggestions_)) drop(c);
  for (ReplacementRow* r : std::as_const(rows_)) {
    // The rows sit in a layout nested inside the panel's column, and removeWidget() on the column
    // would not find them there, so drop() can't be used for them.
    rows_layout->removeWidget(r);
    r->hide();
    r->deleteLater();
  }
  chips_.clear();
  suggestions_.clear();
  rows_.clear();
  chip_order_.clear();
  suggestion_order_.clear();

  for (const QString& term : vocabulary.terms(std::nullopt)) {
    auto* chip = new Chip(term, false);
    words_flow->addWidget(chip);
    // The term is captured by value because the click comes long after this loop and its list are
    // gone.
    connect(chip->remove_button, &QPushButton::clicked, this, [this, term] { guarded([&] { remove_word(term); }); });
    chips_.insert(term, chip);
    // The map sorts by term; this list keeps the order in which the vocabulary gave them.
    chip_order_ << term;
  }

  QStringList suggested;
  for (const QString& term : vocabulary.suggestions()) {
    // Ordinary words are left out before the list is cut, so they neither use up places among the
    // shown suggestions nor count in the total.
    if (!ordinary_(term)) suggested << term;
  }
  const QStringList shown = show_all_ ? suggested : suggested.mid(0, SUGGESTIONS_SHOWN);
  for (const QString& term : shown) {
    auto* chip = new Chip(term, true);
    suggestions_flow->addWidget(chip);
    connect(chip->add_button, &QPushButton::clicked, this, [this, term] { guarded([&] { keep(term); }); });
    connect(chip->dismiss_button, &QPushButton::clicked, this, [this, term] { guarded([&] { dismiss(term); }); });
    suggestions_.insert(term, chip);
    suggestion_order_ << term;
  }

  for (const auto& [heard, term] : vocabulary.replacements()) {
    auto* row = new ReplacementRow(heard, term, real_(heard));
    rows_layout->addWidget(row);
    // heard and term are structured bindings, so they are copied into named captures that stay
    // valid after the loop.
    connect(row->remove_button, &QPushButton::clicked, this,
            [this, heard = heard, term = term] { guarded([&] { remove_replacement(heard, term); }); });
    rows_ << row;
  }

  const int words = static_cast<int>(chip_order_.size());
  words_count->setText(words > 0 ? QString::number(words) : QString());
  words_empty->setVisible(words == 0);
  // Counts all suggestions left after filtering, not just the visible ones: with nine left and
  // four shown, the button reads "Show all (9)" and is visible.
  const int count = static_cast<int>(suggested.size());
  suggestions_card->setVisible(count > 0);
  suggestions_count->setText(QString::number(count));
  show_all_button->setText(QStringLiteral("Show all (%1)").arg(count));
  show_all_button->setVisible(count > shown.size());
  const int rows = static_cast<int>(rows_.size());
  replacements_count->setText(rows > 0 ? QString::number(rows) : QString());
  replacements_empty->setVisible(rows == 0);
  ledger_head->setVisible(rows > 0);
}

void WordsPanel::reveal_all() {
  // The flag outlasts this call, so refreshes after adding or dismissing a suggestion go on
  // showing the full list.
  show_all_ = true;
  refresh();
}

// An empty message hides the label, so that it takes no room in the column.
void WordsPanel::say(QLabel* notice, const QString& message) {
  notice->setText(message);
  notice->setVisible(!message.isEmpty());
}

// Runs one change to the vocabulary and turns any exception into a log line, a notice and the
// write_failed signal. True means only that nothing was thrown, not that the list took the entry;
// add_word() and save_replacement() check that for themselves.
template <class F>
bool WordsPanel::write_(QLabel* notice, F&& body) {
  try {
    body();
    return true;
  } catch (...) {
    log_failure(QStringLiteral("word list write"));
    say(notice, QStringLiteral("Could not save this change."));
    emit write_failed();
    return false;
  }
}

void WordsPanel::add_word() {
  const QString term = u::strip(word_entry->text());
  if (u::length(term) < 2) {
    say(word_notice, QStringLiteral("A word needs at least two characters."));
    return;
  }
  bool made = false;
  // After a failed write the typed word stays in the entry, ready for another try.
  if (!write_(word_notice, [&] { made = vocabulary.add(term, QStringLiteral("manual")); })) return;
  // add() can return false for a word that is already listed as well as for one it refuses. The
  // list is searched for the normalized and folded form to tell them apart: a known word counts as
  // done and clears the entry, anything else gets the notice.
  if (!made) {
    const QString key = u::fold(vocab::normalize_term(term));
    bool known = false;
    for (const QString& existing : vocabulary.terms(std::nullopt)) known = known || u::fold(existing) == key;
    if (!known) {
      say(word_notice, QStringLiteral("That word could not be added (2\u2013100 characters)."));
      return;
    }
  }
  word_entry->clear();
  say(word_notice, {});
  refresh();
}

// Runs on each change of either field and replaces whatever the notice said before, including an
// earlier error. The warning is advice only: save_replacement() does not refuse a real word.
void WordsPanel::preview_replacement() {
  const QString heard = u::strip(heard_entry->text());
  say(replacement_notice, real_(heard) ? real_word_warning(heard) : QString());
}

namespace {

// Whether the word list now replaces `heard` by `meant` (the term as stored may differ in case).
bool replaces(const vocab::Vocabulary& vocabulary, const QString& heard, const QString& meant) {
  // The heard side has to equal the stored form exactly once normalized; only the meant side is
  // compared folded.
  const QString form = vocab::normalize_term(heard);
  const QString key = u::fold(vocab::normalize_term(meant));
  for (const auto& [h, t] : vocabulary.replacements()) {
    if (h == form && u::fold(t) == key) return true;
  }
  return false;
}

}  // namespace

void WordsPanel::save_replacement() {
  const QString heard = u::strip(heard_entry->text());
  const QString meant = u::strip(meant_entry->text());
  // Blank fields are handled first, because two empty sides would otherwise be reported as the
  // same word below.
  if (heard.isEmpty() || meant.isEmpty()) {
    say(replacement_notice, QStringLiteral("Fill in both: what Vesk writes, and what you meant."));
    return;
  }
  if (u::fold(heard) == u::fold(meant)) {
    say(replacement_notice, QStringLiteral("The two sides are the same word."));
    return;
  }
  if (u::length(meant) < 2) {
    say(replacement_notice, QStringLiteral("What you meant needs at least two characters."));
    return;
  }
  // The result of add() is not used here, as false need not mean a refusal. Whether the pair was
  // stored is read back from the list by replaces().
  if (!write_(replacement_notice, [&] { vocabulary.add(meant, QStringLiteral("fix"), heard); })) return;
  // The list refuses a meant side over its length limit: the entries stay for the owner to mend.
  if (!replaces(vocabulary, heard, meant)) {
    say(replacement_notice, QStringLiteral("That replacement could not be saved (2\u2013100 characters)."));
    return;
  }
  {
    // Without the blockers each clear() would fire textChanged and run preview_replacement() on a
    // half-cleared pair. They end with this block, so later typing is heard again.
    const QSignalBlocker quiet_heard(heard_entry);
    const QSignalBlocker quiet_meant(meant_entry);
    heard_entry->clear();
    meant_entry->clear();
  }
  say(replacement_notice, {});
  refresh();
}

void WordsPanel::remove_word(const QString& term) {
  write_(word_notice, [&] { vocabulary.remove(term); });
  // Refreshes even when the write failed, so that the page shows what the list really holds.
  refresh();
}

void WordsPanel::remove_replacement(const QString& heard, const QString& term) {
  // Failures are reported beside the replacements, not in the notice for words.
  write_(replacement_notice, [&] { vocabulary.remove_replacement(heard, term); });
  refresh();
}

void WordsPanel::keep(const QString& term) {
  // Stored with the same "manual" source as a typed word. refresh() then reads the words and the
  // suggestions afresh, so both groups follow from what the vocabulary reports.
  write_(word_notice, [&] { vocabulary.add(term, QStringLiteral("manual")); });
  refresh();
}

void WordsPanel::dismiss(const QString& term) {
  write_(word_notice, [&] { vocabulary.dismiss(term); });
  refresh();
}

// ---------------------------------------------------------------- fix a word

FixWordDialog::FixWordDialog(const QString& text, vocab::Vocabulary& vocabulary_, QWidget* parent, IsReal is_real_)
    : QDialog(parent), vocabulary(vocabulary_), is_real(is_real_ ? std::move(is_real_) : IsReal(default_is_real)) {
  setWindowTitle(QStringLiteral("Fix a word"));
  auto* column = new QVBoxLayout(this);
  column->addWidget(label(QStringLiteral("Select what Vesk heard wrong:"), QStringLiteral("muted")));
  text_view = new QPlainTextEdit();
  // Read-only text can still be selected, and the selection is what fills the heard field.
  text_view->setReadOnly(true);
  text_view->setPlainText(text);
  text_view->setAccessibleName(QStringLiteral("Dictated text"));
  column->addWidget(text_view, 1);
  auto* fields = new QHBoxLayout();
  fields->addWidget(label(QStringLiteral("Heard"), QStringLiteral("muted")));
  heard = new QLineEdit();
  heard->setAccessibleName(QStringLiteral("Heard form"));
  fields->addWidget(heard, 1);
  fields->addWidget(label(QStringLiteral("Write"), QStringLiteral("muted")));
  correct = new QLineEdit();
  correct->setAccessibleName(QStringLiteral("Correct form"));
  fields->addWidget(correct, 1);
  column->addLayout(fields);
  consequence = plain({}, QStringLiteral("small"), true);
  column->addWidget(consequence);
  warning = plain({}, QStringLiteral("wordWarning"), true);
  warning->hide();
  column->addWidget(warning);
  notice = plain({}, QStringLiteral("small"), true);
  notice->hide();
  column->addWidget(notice);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  cancel_button = button(QStringLiteral("Cancel"), QStringLiteral("small"));
  save_button = button(QStringLiteral("Save"), QStringLiteral("small"));
  buttons->addWidget(cancel_button);
  buttons->addWidget(save_button);
  column->addLayout(buttons);

  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  // Save goes through accept(), which closes the dialog only after the pair is found in the list;
  // Cancel closes it without touching the vocabulary.
  connect(save_button, &QPushButton::clicked, this, [this] { guarded([&] { accept(); }); });
  connect(text_view, &QPlainTextEdit::selectionChanged, this, [this] { guarded([&] { selection_changed(); }); });
  connect(heard, &QLineEdit::textChanged, this, [this] { guarded([&] { update_consequence(); }); });
  connect(correct, &QLineEdit::textChanged, this, [this] { guarded([&] { update_consequence(); }); });
  // Both fields are still empty, so this first call leaves Save disabled and the consequence line
  // blank.
  update_consequence();
}

void FixWordDialog::selection_changed() {
  QString selected = text_view->textCursor().selectedText();
  // Qt marks a paragraph break in selected text with U+2029. A space in its place lets a selection
  // across lines fit the one-line field.
  selected.replace(QChar(0x2029), QLatin1Char(' '));
  selected = u::strip(selected);
  // An empty selection, such as after a plain click in the text, leaves the heard field as it was.
  // Setting a new text fires textChanged and so updates the rest of the dialog.
  if (!selected.isEmpty()) heard->setText(selected);
}

// The conditions for Save, tested on stripped text: something heard, at least two characters to
// write, and two sides that differ once folded. "teh" to "the" passes, "teh" to "a" is too short,
// and "the" to "the" changes nothing.
bool FixWordDialog::can_save() const {
  const QString h = u::strip(heard->text());
  const QString c = u::strip(correct->text());
  return !h.isEmpty() && u::length(c) >= 2 && u::fold(h) != u::fold(c);
}

void FixWordDialog::update_consequence() {
  const QString h = u::strip(heard->text());
  const QString c = u::strip(correct->text());
  // The sentence needs only two non-blank fields, so it can already be showing while can_save()
  // still refuses the pair.
  consequence->setText(!h.isEmpty() && !c.isEmpty()
                           ? QStringLiteral("Every time Vesk writes \u201C%1\u201D it will write \u201C%2\u201D instead.").arg(h, c)
                           : QString());
  // Asks the checker on every change, without the cache that the Words panel has. The warning
  // informs and does not disable Save.
  if (takes_a_word(h, is_real)) {
    warning->setText(real_word_warning(h));
    warning->show();
  } else {
    warning->clear();
    warning->hide();
  }
  // A message from a failed save refers to the old fields, so any edit removes it.
  notice->clear();
  notice->hide();
  save_button->setEnabled(can_save());
}

void FixWordDialog::accept() {
  // Tested again here because accept() can be called without going through the Save button.
  if (!can_save()) return;
  const QString h = u::strip(heard->text());
  const QString c = u::strip(correct->text());
  try {
    vocabulary.add(c, QStringLiteral("fix"), h);
  } catch (...) {
    log_failure(QStringLiteral("fix a word"));
    notice->setText(QStringLiteral("Could not save this change."));
    notice->show();
    return;
  }
  // Reads the list back, since add() can return without having stored the pair. stored_ keeps the
  // outcome, and only a stored pair lets the dialog close as accepted.
  stored_ = replaces(vocabulary, h, c);
  if (!stored_) {
    notice->setText(QStringLiteral("That replacement could not be saved (2\u2013100 characters)."));
    notice->show();
    return;
  }
  QDialog::accept();
}

}  // namespace vesk::window
