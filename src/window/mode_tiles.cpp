/*
 * Builds a radio group of cards that each show what one cleanup mode writes for the same spoken
 * example. Fixed tables supply the texts; a card looks up its own by mode name, and the block
 * above them makes one card per entry of records::CLEANUP_MODES. A mouse click and the Space or
 * Enter key both end in choose(), which checks the card and emits chosen, while set_mode() checks
 * a card silently. The checked state drives the ink, the border and the Tab stop. Resizes pass
 * through arrange() first and align_results() second, because the alignment depends on the
 * direction.
 */
#include "window/mode_tiles.h"

#include "records/storage.h"
#include "surfaces/theme.h"
#include "window/guard.h"

#include <QBoxLayout>
#include <QFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace vesk::window {

namespace theme = surfaces::theme;

// The rendering tests a role just for being empty or not. The wording has to be kept in step with
// WRITTEN by hand, since nothing computes one from the other.
const std::vector<SpokenWord> SPOKEN = {
    {QStringLiteral("um"), QStringLiteral("filler")},
    {QStringLiteral("we"), {}},
    {QStringLiteral("should"), {}},
    {QStringLiteral("not"), {}},
    {QStringLiteral("merge"), {}},
    {QStringLiteral("this"), {}},
    {QStringLiteral("on"), {}},
    {QStringLiteral("Thursday,"), QStringLiteral("correction")},
    {QStringLiteral("actually"), QStringLiteral("correction")},
    {QStringLiteral("Friday"), {}},
};

const QMap<QString, QString> TITLES = {
    {QStringLiteral("smart"), QStringLiteral("Smart")},
    {QStringLiteral("exact"), QStringLiteral("Exact")},
    {QStringLiteral("raw"), QStringLiteral("Raw")},
};

const QMap<QString, QString> SENTENCES = {
    {QStringLiteral("smart"),
     QStringLiteral("Tidies your speech and follows spoken corrections. Reads best, but can occasionally reword or drop a word.")},
    {QStringLiteral("exact"), QStringLiteral("Keeps every word you say. Removes only ums and uhs.")},
    {QStringLiteral("raw"), QStringLiteral("Everything exactly as the recognizer heard it, ums included.")},
};

// Example results written out by hand. From the spoken line, "smart" drops "um" and lets "Friday"
// replace "Thursday, actually", "exact" drops just "um", and "raw" keeps all ten words.
const QMap<QString, QStringList> WRITTEN = {
    {QStringLiteral("smart"), QStringList{"We", "should", "not", "merge", "this", "on", "Friday."}},
    {QStringLiteral("exact"),
     QStringList{"We", "should", "not", "merge", "this", "on", "Thursday,", "actually", "Friday."}},
    {QStringLiteral("raw"),
     QStringList{"Um,", "we", "should", "not", "merge", "this", "on", "Thursday,", "actually", "Friday."}},
};

QString spoken_text() {
  QStringList words;
  for (const SpokenWord& w : SPOKEN) words << w.word;
  return words.join(QLatin1Char(' '));
}

// A mode without an entry gives an empty string, since value() falls back to an empty list.
QString written_text(const QString& mode) { return WRITTEN.value(mode).join(QLatin1Char(' ')); }

// Neighbouring words with a role share one span, whatever the roles are. With SPOKEN, "um" gets a
// span of its own, the next six words stay plain, "Thursday, actually" becomes a single span and
// "Friday" is plain again.
QString spoken_html(const std::vector<SpokenWord>& words) {
  QStringList parts;
  QStringList run;
  auto close_run = [&] {
    if (run.isEmpty()) return;
    parts << QStringLiteral("<span style=\"color:%1\">%2</span>").arg(QString(theme::W_FAINT), run.join(QLatin1Char(' ')));
    run.clear();
  };
  for (const SpokenWord& w : words) {
    const QString escaped = w.word.toHtmlEscaped();
    if (w.role.isEmpty()) {
      close_run();
      parts << escaped;
    } else {
      run << escaped;
    }
  }
  // A run that reaches the end of the list has no plain word after it to close it.
  close_run();
  return QStringLiteral("\u201C") + parts.join(QLatin1Char(' ')) + QStringLiteral("\u201D");
}

// ---------------------------------------------------------------- card

namespace {

// The accessible name appends ". Example: " to the sentence, so a final stop left in place would
// be doubled.
QString sentence_without_stops(QString text) {
  while (text.endsWith(QLatin1Char('.'))) text.chop(1);
  return text;
}

// Lets the mouse through to the tile below, so a click on the text counts as a click on the card.
// Returns its argument so it can wrap the construction.
QLabel* passive(QLabel* l) {
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

}  // namespace

Tile::Tile(const QString& tile_mode, bool recommended, QWidget* parent) : QRadioButton(parent), mode(tile_mode) {
  // Exclusivity comes from the QButtonGroup in ModeTiles, not from being radio buttons under one
  // parent.
  setAutoExclusive(false);
  const QString title = TITLES.value(mode);
  setAccessibleName(title + QStringLiteral(". ") + sentence_without_stops(SENTENCES.value(mode)) + QStringLiteral(". Example: ") +
                    written_text(mode));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Makes Qt repaint the tile when the pointer enters or leaves; the hover border in paintEvent()
  // depends on it.
  setAttribute(Qt::WA_Hover);

  auto* column = new QVBoxLayout(this);
  // The left and right margins add up to the 44 that align_results() subtracts from the tile
  // width. Change them together.
  column->setContentsMargins(22, 22, 22, 20);
  column->setSpacing(0);
  result = passive(new QLabel());
  result->setTextFormat(Qt::RichText);
  // Qt style sheets have no line-height, so the spacing is set through rich text, and the words
  // must therefore be escaped.
  result->setText(QStringLiteral("<div style=\"line-height:140%\">%1</div>").arg(written_text(mode).toHtmlEscaped()));
  result->setWordWrap(true);
  result->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  column->addWidget(result);
  column->addSpacing(14);
  divider = new QFrame();
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(QString(theme::LINE)));
  divider->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(divider);
  column->addSpacing(12);
  auto* head = new QHBoxLayout();
  head->setContentsMargins(0, 0, 0, 0);
  name = passive(new QLabel(title));
  name->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; color: %1;").arg(QString(theme::TEXT)));
  head->addWidget(name, 1);
  if (recommended) {
    chip = passive(new QLabel(QStringLiteral("Recommended")));
    chip->setObjectName(QStringLiteral("chip"));
    chip->setStyleSheet(QStringLiteral("padding: 1px 9px; font-size: 12px; border-radius: 9px;"));
    head->addWidget(chip, 0, Qt::AlignVCenter);
  }
  column->addLayout(head);
  column->addSpacing(4);
  sentence = passive(new QLabel(SENTENCES.value(mode)));
  sentence->setWordWrap(true);
  sentence->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(QString(theme::W_MUTED)));
  column->addWidget(sentence);
  column->addStretch();
  // The toggled signal fires on a change alone, so a card that starts unchecked needs its first
  // style from here.
  restyle_result();
}

void Tile::restyle_result() {
  result->setStyleSheet(QStringLiteral("font-family: %1; font-size: 19px; color: %2;")
                            .arg(QString::fromLatin1(SERIF), isChecked() ? QString(theme::TEXT) : QString::fromLatin1(DIM_INK)));
}

// The button itself has no text, so its own hint would ignore the labels; the layout knows the
// real size.
QSize Tile::sizeHint() const { return layout()->sizeHint(); }
QSize Tile::minimumSizeHint() const { return layout()->minimumSize(); }

// A radio button normally reacts on its indicator and text; here the whole card is the target.
bool Tile::hitButton(const QPoint& pos) const { return rect().contains(pos); }

// The base class is not called, so no radio indicator is drawn. Checked wins over hover: a checked
// card keeps its cyan border under the pointer.
void Tile::paintEvent(QPaintEvent*) {
  guarded([&] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF whole = rect();
    p.setBrush(QColor(theme::CARD));
    p.drawRoundedRect(whole, TILE_RADIUS, TILE_RADIUS);
    if (isChecked()) {
      QColor wash(theme::CYAN);
      wash.setAlpha(16);
      p.setBrush(wash);
      p.drawRoundedRect(whole, TILE_RADIUS, TILE_RADIUS);
    }
    // A 1 px pen is centred on its path, so the half-pixel inset keeps the whole line inside the
    // widget.
    const QRectF edge = whole.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(Qt::NoBrush);
    if (isChecked()) {
      p.setPen(QPen(QColor(theme::CYAN), 1.0));
      p.drawRoundedRect(edge, TILE_RADIUS, TILE_RADIUS);
    } else if (underMouse()) {
      p.setPen(QPen(QColor(theme::EDGE), 1.0));
      p.drawRoundedRect(edge, TILE_RADIUS, TILE_RADIUS);
    }
    if (hasFocus()) {
      QColor ring(theme::CYAN);
      ring.setAlpha(140);
      QPen dashed(ring, 1.0, Qt::DashLine);
      p.setPen(dashed);
      p.drawRoundedRect(edge.adjusted(4, 4, -4, -4), 5, 5);
    }
  });
}

// ---------------------------------------------------------------- block

ModeTiles::ModeTiles(const QString& initial, QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  auto* outer = new QVBoxLayout(this);
  outer->setSizeConstraint(QLayout::SetNoConstraint);
  outer->setContentsMargins(0, 0, 0, GLOW);
  outer->setSpacing(0);

  said_label = new QLabel(QStringLiteral("You say"));
  said_label->setAlignment(Qt::AlignCenter);
  said_label->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(QString(theme::W_FAINT)));
  outer->addWidget(said_label);
  outer->addSpacing(2);
  said = new QLabel();
  said->setTextFormat(Qt::RichText);
  said->setText(spoken_html());
  said->setWordWrap(true);
  said->setAlignment(Qt::AlignCenter);
  said->setStyleSheet(QStringLiteral("font-family: %1; font-style: italic; font-size: 17px; color: %2;")
                          .arg(QString::fromLatin1(SERIF), QString(theme::W_MUTED)));
  said->setAccessibleName(QStringLiteral("You say: ") + spoken_text());
  outer->addWidget(said);
  outer->addSpacing(18);

  box = new QBoxLayout(QBoxLayout::LeftToRight);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(GAP);
  outer->addLayout(box);

  group = new QButtonGroup(this);
  group->setExclusive(true);
  for (const QString& m : records::CLEANUP_MODES) {
    auto* tile = new Tile(m, m == QStringLiteral("smart"), this);
    tile->installEventFilter(this);
    group->addButton(tile);
    box->addWidget(tile, 1);
    cards.insert(m, tile);
    // Qt emits clicked for user clicks but not for setChecked(), which keeps set_mode() from
    // reporting a choice.
    connect(tile, &QAbstractButton::clicked, this, [this, m] { guarded([&] { choose(m); }); });
    // Switching cards fires this for the one turned off as well as the one turned on, so both get
    // their new ink.
    connect(tile, &QAbstractButton::toggled, this, [this, tile] {
      guarded([&] {
        tile->restyle_result();
        apply_focus_rule();
        update();
      });
    });
  }
  set_mode(initial);
  apply_focus_rule();
}

QString ModeTiles::mode() const {
  for (auto it = cards.begin(); it != cards.end(); ++it) {
    if (it.value()->isChecked()) return it.key();
  }
  return QStringLiteral("smart");
}

// An unknown mode falls back to "smart", so CLEANUP_MODES must contain it: otherwise the lookup
// would give a null tile.
void ModeTiles::set_mode(const QString& wanted) {
  const QString m = cards.contains(wanted) ? wanted : QStringLiteral("smart");
  cards.value(m)->setChecked(true);
}

// Emits chosen even when the card was already checked, so receivers must accept a repeat of the
// current mode.
void ModeTiles::choose(const QString& m) {
  set_mode(m);
  emit chosen(m);
}

// Unchecked cards leave the Tab order but can still take focus from a click or from the arrow
// keys' setFocus().
void ModeTiles::apply_focus_rule() {
  for (Tile* tile : cards) tile->setFocusPolicy(tile->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
}

bool ModeTiles::eventFilter(QObject* watched, QEvent* event) {
  auto* tile = qobject_cast<Tile*>(watched);
  if (tile == nullptr) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::Resize) {
    guarded([&] { align_results(); });
    return false;
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const int code = key->key();
  // Press and release are both swallowed, or the button's own Space handling would click a second
  // time. A held key chooses once, because auto-repeats are ignored.
  if (code == Qt::Key_Space || code == Qt::Key_Return || code == Qt::Key_Enter) {
    if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) guarded([&] { choose(tile->mode); });
    return true;
  }
  if (event->type() != QEvent::KeyPress) return false;
  int step = 0;
  if (code == Qt::Key_Left || code == Qt::Key_Up) step = -1;
  if (code == Qt::Key_Right || code == Qt::Key_Down) step = 1;
  if (step == 0) return false;
  const QStringList& order = records::CLEANUP_MODES;
  const int at = static_cast<int>(order.indexOf(tile->mode));
  // Adding the size keeps the index from going negative. With three modes, Left from 0 gives (0 -
  // 1 + 3) % 3 = 2, and Right from 2 gives 6 % 3 = 0. The focus moves without changing the choice.
  const int next = (at + step + static_cast<int>(order.size())) % static_cast<int>(order.size());
  cards.value(order[next])->setFocus(Qt::TabFocusReason);
  return true;
}

void ModeTiles::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  guarded([&] {
    arrange();
    align_results();
  });
}

// At a width of 639 the cards stack, at 640 they stand in a row. The parent is told of a new size
// need just when the direction flips.
void ModeTiles::arrange() {
  const auto direction = width() < WRAP_BELOW ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
  if (direction == box->direction()) return;
  box->setDirection(direction);
  updateGeometry();
}

// Gives the example texts in a row one common height, so the dividers and titles below them line
// up: needs of 50, 75 and 75 make all three 75. Stacked cards go back to 0 and their natural
// height.
void ModeTiles::align_results() {
  if (cards.size() < 3) return;
  const bool in_row = box->direction() == QBoxLayout::LeftToRight;
  int tallest = 0;
  if (in_row) {
    for (Tile* tile : cards) tallest = std::max(tallest, tile->result->heightForWidth(std::max(1, tile->width() - 44)));
  }
  for (Tile* tile : cards) {
    const int wanted = in_row ? tallest : 0;
    // Setting a minimum height triggers a new layout, whose tile resizes come back here through
    // eventFilter(); skipping equal values lets that settle.
    if (tile->result->minimumHeight() != wanted) tile->result->setMinimumHeight(wanted);
  }
}

// Measures the stacked form: the widest single item, and the tile heights plus the two gaps
// between three cards. Asking for the row's width instead would stop the block from shrinking to
// where it wraps.
QSize ModeTiles::minimumSizeHint() const {
  int w = said->minimumSizeHint().width();
  int h = 0;
  for (Tile* tile : cards) {
    w = std::max(w, tile->minimumSizeHint().width());
    h += tile->minimumSizeHint().height();
  }
  return {w, h + 2 * GAP};
}

}  // namespace vesk::window
