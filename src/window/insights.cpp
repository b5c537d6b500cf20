// The Insights page: four figure tiles, the language bar with its unfurl and legend, a year of days
// as a heat grid and the streaks. Counts only; no text is read or shown.

#include "records/languages.h"
#include "records/stats.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "window/guard.h"
#include "window/main_window.h"
#include "window/pages.h"

#include <QEasingCurve>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vesk::window {

namespace theme = surfaces::theme;
namespace languages = records::languages;

// The first string is the key handed to the statistics' summary, the second the text shown. The
// first entry is what the box starts on, and refresh_insights also falls back to "month".
const std::vector<std::pair<QString, QString>> INSIGHT_PERIODS = {
    {QStringLiteral("month"), QStringLiteral("This month")},
    {QStringLiteral("30d"), QStringLiteral("Last 30 days")},
    {QStringLiteral("all"), QStringLiteral("All time")},
};

// LanguageBar::colour wraps its index with a literal 4, so adding or removing a hue means changing
// that number too.
const QStringList LANGUAGE_HUES = {QStringLiteral("#1FA5BD"), QStringLiteral("#6470E8"), QStringLiteral("#B8862E"),
                                   QStringLiteral("#C05BA8")};

namespace {

// LanguageBar::colour recognizes the collected rest by this exact name. It is not the same as
// "Other", which language_shares gives to a single code it does not know.
const QString OTHER_LANGUAGES = QStringLiteral("Other languages");
// How much later each segment starts than the one before it, as a fraction of one segment's own
// growth.
constexpr double STAGGER = 0.14;

// Each share is rounded on its own, so the percentages need not add up to 100: three equal shares
// show 33, 33 and 33.
int percent_of(double share) { return static_cast<int>(std::nearbyint(share * 100.0)); }

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Commas are inserted from the right, so positions still to come do not shift: 1234567 becomes
// 1234,567 and then 1,234,567. The sign is taken off first, since it would otherwise count as a
// digit and -123 would come out as "-,123".
QString thousands(qint64 value) {
  const bool negative = value < 0;
  QString digits = QString::number(negative ? -value : value);
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
  return negative ? QLatin1Char('-') + digits : digits;
}

// Rounds to whole minutes before choosing a form. 0 seconds gives "0 min", 20 seconds gives "<1
// min", 89 minutes stays "89 min", and 90 minutes is 15 tenths of an hour, "1.5 h".
QString minutes_text(double seconds) {
  const double minutes = std::nearbyint(seconds / 60.0);
  if (seconds != 0.0 && minutes == 0.0) return QStringLiteral("<1 min");
  if (minutes >= 90.0) {
    // Tenths of an hour are minutes / 6: a tie (135 minutes, 22.5 tenths) is exact and goes to even.
    const double tenths = std::nearbyint(minutes / 6.0);
    return QString::number(tenths / 10.0, 'f', 1) + QStringLiteral(" h");
  }
  return QString::number(static_cast<qint64>(minutes)) + QStringLiteral(" min");
}

std::vector<ShareRow> language_shares(const std::vector<std::pair<QString, qint64>>& words, int limit) {
  std::vector<std::pair<QString, qint64>> sums;
  for (const auto& [code, count] : words) {
    // Different spellings that normalize to one code are added together. A code that cannot be
    // normalized keeps its own entry, and an empty one is filed under "other".
    QString key = languages::normalize(code).value_or(code);
    if (key.isEmpty()) key = QStringLiteral("other");
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == key; });
    if (it == sums.end()) {
      // Negative counts are taken as zero, so they cannot reduce another entry of the same
      // language.
      sums.emplace_back(key, std::max<qint64>(0, count));
    } else {
      it->second += std::max<qint64>(0, count);
    }
  }
  // Languages without words go before the limit is applied, so they use up none of its places.
  std::erase_if(sums, [](const auto& s) { return s.second <= 0; });
  // Equal counts are ordered by code. Without that the order could differ between refreshes, and
  // LanguageBar would take it for new data, swap the colours and replay its animation.
  std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  const qint64 total = std::accumulate(sums.begin(), sums.end(), qint64{0}, [](qint64 t, const auto& s) { return t + s.second; });
  std::vector<ShareRow> rows;
  // Nothing counted means no rows, which also keeps the divisions below away from zero.
  if (total == 0) return rows;
  qint64 rest = 0;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (static_cast<int>(i) < limit) {
      const QString& key = sums[i].first;
      const QString name = languages::LANGUAGES.contains(key) ? languages::english_name(key) : QStringLiteral("Other");
      rows.push_back({name, sums[i].second, static_cast<double>(sums[i].second) / static_cast<double>(total)});
    } else {
      rest += sums[i].second;
    }
  }
  if (rest != 0) rows.push_back({OTHER_LANGUAGES, rest, static_cast<double>(rest) / static_cast<double>(total)});
  return rows;
}

// Returns the left edge and width of each segment, widening narrow ones to `minimum` at the cost
// of the others. With width 100, gap 2, minimum 10 and shares 0.9, 0.05 and 0.05, the usable 96
// splits into 86.4, 4.8 and 4.8. The small ones gain 10.4 together, so the widths become 76, 10
// and 10, starting at 0, 78 and 90.
std::vector<std::pair<double, double>> language_segments(const std::vector<ShareRow>& rows, double width, double gap,
                                                          double minimum) {
  std::vector<std::pair<double, double>> out;
  if (rows.empty()) return out;
  const double n = static_cast<double>(rows.size());
  // The floor of 1 keeps the widths from turning negative when the gaps alone would fill the bar.
  const double usable = std::max(1.0, width - gap * (n - 1));
  std::vector<double> widths;
  for (const ShareRow& row : rows) widths.push_back(std::max(0.0, row.share) * usable);
  const bool some_narrow = std::any_of(widths.begin(), widths.end(), [&](double w) { return w < minimum; });
  const bool some_wide = std::any_of(widths.begin(), widths.end(), [&](double w) { return w >= minimum; });
  // Both kinds are needed: with no narrow segment there is nothing to correct, and with only
  // narrow ones there is none to take width from, so the proportional widths stand.
  if (some_narrow && some_wide) {
    double gained = 0.0;
    double others = 0.0;
    for (double w : widths) {
      if (w < minimum) {
        gained += minimum - w;
      } else {
        others += w;
      }
    }
    for (double& w : widths) {
      if (w < minimum) {
        w = minimum;
      } else if (others > 0.0) {
        // Each wide segment gives in proportion to its width. If 9 px are needed from segments of
        // 60 and 30, they give 6 and 3. `others` was summed beforehand and must not change during
        // this loop.
        w -= gained * w / others;
      }
    }
  }
  double x = 0.0;
  for (double w : widths) {
    out.emplace_back(x, w);
    x += w + gap;
  }
  // The last segment takes what is left up to the right edge, so rounding errors, or shares that
  // do not sum to exactly 1, leave no sliver at the end.
  out.back().second = width - out.back().first;
  return out;
}

// ---------------------------------------------------------------- the language bar

LanguageBar::LanguageBar(std::function<bool()> reduced, QWidget* parent)
    : QWidget(parent), reduced_motion(reduced ? std::move(reduced) : std::function<bool()>([] { return false; })) {
  growth = new QVariantAnimation(this);
  growth->setStartValue(0.0);
  growth->setEndValue(1.0);
  growth->setDuration(760);
  growth->setEasingCurve(QEasingCurve::OutCubic);
  // A tick only stores the overall progress and asks for a repaint; grown() derives each segment's
  // own amount from it while painting.
  connect(growth, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    progress = value.toDouble();
    update();
  });
  setFixedHeight(56);
  setAccessibleName(QStringLiteral("Languages: nothing dictated yet"));
}

void LanguageBar::set_shares(const std::vector<ShareRow>& rows) {
  std::vector<ShareRow> normalized;
  for (const ShareRow& row : rows) {
    normalized.push_back({row.name, row.words, row.share});
  }
  // Refreshing with unchanged figures stops here, so the unfurl plays only when the data differs.
  if (normalized == shares) return;
  shares = normalized;
  QStringList parts;
  for (const ShareRow& row : shares) {
    parts << QStringLiteral("%1 %2 percent, %3 words").arg(row.name).arg(percent_of(row.share)).arg(thousands(row.words));
  }
  // The bar and legend are painted, not built from labels, so this name is what gives assistive
  // tools the figures.
  setAccessibleName(QStringLiteral("Languages: ") + (parts.isEmpty() ? QStringLiteral("nothing dictated yet") : parts.join(QStringLiteral(", "))));
  fit_height();
  // Stopped before progress is set; an animation still running from the previous data would
  // overwrite the final 1.0 on its next tick.
  growth->stop();
  bool reduced = false;
  try {
    // Asked at each change of data, so a changed preference counts from the next one. If the test
    // throws, motion is taken as allowed.
    reduced = reduced_motion();
  } catch (...) {
    reduced = false;
  }
  if (!shares.empty() && !reduced) {
    progress = 0.0;
    growth->start();
  } else {
    progress = 1.0;
  }
  update();
}

QColor LanguageBar::colour(int index) const {
  if (index >= 0 && index < static_cast<int>(shares.size()) && shares[index].name == OTHER_LANGUAGES) {
    return QColor(theme::W_FAINT);
  }
  // The double modulo keeps the index within 0 to 3 even for negative input: -1 becomes 3. A fifth
  // segment, index 4, starts again with the first hue.
  return QColor(LANGUAGE_HUES[((index % 4) + 4) % 4]);
}

// Maps the overall progress to one segment's growth from 0 to 1. The progress is stretched so that
// the last segment finishes exactly at 1.0. With three segments the factor is 1.28: the first is
// full at about 0.78, and the third starts at about 0.22.
double LanguageBar::grown(int index) const {
  const double n = static_cast<double>(shares.size());
  const double value = progress * (1.0 + STAGGER * (n - 1.0)) - STAGGER * index;
  return std::clamp(value, 0.0, 1.0);
}

// Places the legend entries from left to right, wrapping like words, with positions relative to
// the legend's top. Height fitting and painting both use it, so the space reserved matches what is
// drawn.
std::vector<LanguageBar::Entry> LanguageBar::legend(int width) const {
  std::vector<Entry> entries;
  const QFontMetrics metrics(font());
  int x = 0;
  int y = 0;
  for (const ShareRow& row : shares) {
    Entry e;
    e.title = QStringLiteral("%1  %2%").arg(row.name).arg(percent_of(row.share));
    e.tail = QStringLiteral("%1 words").arg(thousands(row.words));
    const int span = DOT + 8 + metrics.horizontalAdvance(e.title) + 8 + metrics.horizontalAdvance(e.tail);
    // An entry wider than the whole widget is not wrapped again when it already starts a row, so
    // no empty row comes before it.
    if (x + span > width && !entries.empty() && x > 0) {
      x = 0;
      y += ROW_HEIGHT;
    }
    e.x = x;
    e.y = y;
    entries.push_back(e);
    x += span + COLUMN_GAP;
  }
  return entries;
}

// The last entry is on the lowest row, so its y gives the count: two row heights down means three
// rows. An empty legend still counts one, for the sentence painted in its place.
int LanguageBar::legend_rows(int width) const {
  const auto entries = legend(width);
  return entries.empty() ? 1 : entries.back().y / ROW_HEIGHT + 1;
}

void LanguageBar::fit_height() { setFixedHeight(BAR_HEIGHT + BAR_GAP + ROW_HEIGHT * legend_rows(width())); }

void LanguageBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new width can wrap the legend differently. Setting the height from here may cause another
  // resize, but the rows depend only on the width, so the second pass finds the same height and it
  // ends there.
  guarded([&] { fit_height(); });
}

void LanguageBar::paintEvent(QPaintEvent*) {
  guarded([&] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::NoPen);
    // The track goes down first over the full width and stays visible in the gaps and wherever
    // segments have not grown yet.
    p.setBrush(QColor(theme::TRACK));
    p.drawRoundedRect(QRectF(0, 0, width(), BAR_HEIGHT), 7, 7);
    const int legend_top = BAR_HEIGHT + BAR_GAP;
    if (shares.empty()) {
      p.setPen(QColor(theme::W_FAINT));
      p.drawText(QRect(0, legend_top, width(), ROW_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter,
                 QStringLiteral("Nothing dictated in this period yet."));
      return;
    }
    const auto segments = language_segments(shares, width());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const double g = grown(static_cast<int>(i));
      const auto [left, w] = segments[i];
      // Segments that have not started are skipped; otherwise the 2 px minimum below would show a
      // stub of each from the first frame.
      if (g <= 0.0 || w <= 0.0) continue;
      const QColor c = colour(static_cast<int>(i));
      QLinearGradient fill(0, 0, 0, BAR_HEIGHT);
      fill.setColorAt(0.0, c.lighter(118));
      fill.setColorAt(1.0, c);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(QRectF(left, 0, std::max(2.0, w * g), BAR_HEIGHT), 7, 7);
    }
    const QFontMetrics metrics(font());
    const auto entries = legend(width());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      // The entry fades in at the pace of its segment. Both lists follow the order of `shares`, so
      // one index serves for segment, colour and entry.
      p.setOpacity(grown(static_cast<int>(i)));
      const QRect box(e.x, legend_top + e.y, std::max(1, width() - e.x), ROW_HEIGHT);
      p.setPen(Qt::NoPen);
      p.setBrush(colour(static_cast<int>(i)));
      p.drawEllipse(QRectF(box.x(), box.center().y() - DOT / 2.0 + 0.5, DOT, DOT));
      p.setPen(QColor(theme::TEXT));
      const QRect title_box = box.adjusted(17, 0, 0, 0);
      p.drawText(title_box, Qt::AlignLeft | Qt::AlignVCenter, e.title);
      p.setPen(QColor(theme::W_MUTED));
      p.drawText(title_box.adjusted(metrics.horizontalAdvance(e.title) + 8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, e.tail);
    }
    p.setOpacity(1.0);
  });
}

// ---------------------------------------------------------------- the activity grid

ActivityGrid::ActivityGrid(QWidget* parent) : QWidget(parent) {
  // Seven rows, one for each weekday, below the strip for the month names.
  setFixedHeight(TOP + 7 * (CELL + GAP) + 4);
  setAccessibleName(QStringLiteral("Activity"));
}

// The latest date in the map sets the right end of the grid even if its count is zero, so the
// caller should include days without words up to the day the grid is to end on.
void ActivityGrid::set_days(const std::map<QDate, qint64>& given) {
  days = given;
  update();
}

int ActivityGrid::columns() const { return std::max(1, (width() - LEFT) / (CELL + GAP)); }

// Goes back to the Monday of the last day's week, then one week for each further column. With 10
// columns and a last day on a Wednesday, that is 2 days and then 63 more. The result is therefore
// a Monday, which the row arithmetic in paintEvent relies on.
std::optional<QDate> ActivityGrid::first_day() const {
  if (days.empty()) return std::nullopt;
  const QDate last = days.rbegin()->first;
  return last.addDays(-(last.dayOfWeek() - 1)).addDays(-7LL * (columns() - 1));
}

std::vector<ActivityGrid::MonthLabel> ActivityGrid::month_labels() const {
  std::vector<MonthLabel> wanted;
  const std::optional<QDate> first = first_day();
  if (!first) return wanted;
  int label_month = -1;
  int label_year = -1;
  for (int col = 0; col < columns(); ++col) {
    const QDate monday = first->addDays(7LL * col);
    // A column belongs to the month of its Monday, so a month that begins in midweek gets its
    // label one column later.
    if (monday.month() != label_month || monday.year() != label_year) {
      wanted.push_back({LEFT + col * (CELL + GAP), QString::fromLatin1(MONTHS[monday.month() - 1])});
      label_month = monday.month();
      label_year = monday.year();
    }
  }
  QFont f = font();
  // The same size as in paintEvent; the overlap tests below are only right if the text is measured
  // as it is drawn.
  f.setPixelSize(11);
  const QFontMetrics metrics(f);
  const auto right_of = [&metrics](const MonthLabel& label) { return label.x + metrics.horizontalAdvance(label.text); };
  // The first column's month is only its last days: its label gives way to the next month's.
  if (wanted.size() >= 2 && wanted[1].x < right_of(wanted[0])) wanted.erase(wanted.begin());
  std::vector<MonthLabel> shown;
  for (const MonthLabel& label : wanted) {
    // Compared with the last label kept, not the last one wanted, so a dropped label does not hold
    // back the next.
    if (!shown.empty() && label.x < right_of(shown.back())) continue;
    shown.push_back(label);
  }
  return shown;
}

void ActivityGrid::paintEvent(QPaintEvent*) {
  guarded([&] {
    if (days.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont f = font();
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(QColor(theme::W_FAINT));
    const QStringList names = {QStringLiteral("Mon"), QStringLiteral("Wed"), QStringLiteral("Fri"), QStringLiteral("Sun")};
    // The names mark every second row: Monday is row 0, Wednesday 2, Friday 4 and Sunday 6.
    for (int i = 0; i < 4; ++i) p.drawText(0, TOP + (2 * i) * (CELL + GAP) + 10, names[i]);
    const QDate last = days.rbegin()->first;
    const QDate first = *first_day();
    for (const MonthLabel& label : month_labels()) p.drawText(label.x, 12, label.text);
    qint64 top = 0;
    // The maximum covers the days left of the visible columns too, so resizing the widget does not
    // change the shades.
    for (const auto& [day, words] : days) top = std::max(top, words);
    QColor level1(theme::CYAN);
    level1.setAlpha(80);
    QColor level2(theme::CYAN);
    level2.setAlpha(160);
    const QColor level3(theme::CYAN);
    p.setPen(Qt::NoPen);
    // Walks over calendar days, not map entries, so a date missing from the map still gets an
    // empty cell. Counting from a Monday, offset 16 falls in column 2, row 2, a Wednesday.
    for (QDate day = first; day <= last; day = day.addDays(1)) {
      const qint64 offset = first.daysTo(day);
      const int col = static_cast<int>(offset / 7);
      const int row = static_cast<int>(offset % 7);
      const auto it = days.find(day);
      const qint64 words = it == days.end() ? 0 : it->second;
      QColor shade(theme::TRACK);
      if (words > 0 && top > 0) {
        // Splits the range up to the busiest day into three levels. With a top of 300, 100 words
        // give level 1, 101 give level 2 and 201 give level 3. The factor stays just under 3 so
        // that the top itself lands on level 3.
        const int level = 1 + std::min(2, static_cast<int>(2.999 * static_cast<double>(words) / static_cast<double>(top)));
        shade = level == 1 ? level1 : level == 2 ? level2 : level3;
      }
      p.setBrush(shade);
      p.drawRoundedRect(QRectF(LEFT + col * (CELL + GAP), TOP + row * (CELL + GAP), CELL, CELL), 3, 3);
    }
  });
}

// ---------------------------------------------------------------- the tiles' grid

StatGrid::StatGrid(const QList<QWidget*>& panels_, QWidget* parent) : QWidget(parent), panels(panels_) {
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(14);
  arrange(2);
}

void StatGrid::arrange(int count) {
  // Resize events arrive far more often than the column count changes; this skips the rebuilding
  // when it has not.
  if (count == columns) return;
  columns = count;
  for (QWidget* panel : std::as_const(panels)) grid_->removeWidget(panel);
  // All four columns are set each time, since a grid layout keeps the stretch of columns that have
  // become empty: going from four to two, the unused ones would still take half the width.
  for (int c = 0; c < 4; ++c) grid_->setColumnStretch(c, c < columns ? 1 : 0);
  for (int i = 0; i < panels.size(); ++i) grid_->addWidget(panels[i], i / columns, i % columns);
}

void StatGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  guarded([&] { arrange(width() >= 800 ? 4 : 2); });
}

// ---------------------------------------------------------------- the page

void MainWindow::build_insights() {
  const Page insights = page(QStringLiteral("Insights"), QStringLiteral("How you use your voice."));
  QVBoxLayout* body = insights.body;

  auto* head = new QHBoxLayout();
  insights_title = label(QStringLiteral("This month"), QStringLiteral("sectionTitle"));
  head->addWidget(insights_title);
  head->addStretch();
  insights_period = combo();
  for (const auto& [key, text] : INSIGHT_PERIODS) insights_period->addItem(text, key);
  insights_period->setAccessibleName(QStringLiteral("Insights period"));
  insights_period->setFixedWidth(160);
  // Connected after the items are added, because the first addItem changes the index and would run
  // refresh_insights before the tiles, bar and grid below exist.
  connect(insights_period, &QComboBox::currentIndexChanged, this, [this] { guarded([&] { refresh_insights(); }); });
  head->addWidget(insights_period);
  body->addLayout(head);

  // refresh_insights looks the tiles up by these keys, so the two places must change together. The
  // figures stay at "0" until it first runs.
  const std::vector<std::pair<QString, QString>> captions = {
      {QStringLiteral("words"), QStringLiteral("words dictated")},
      {QStringLiteral("speaking"), QStringLiteral("time speaking")},
      {QStringLiteral("wpm"), QStringLiteral("words per minute")},
      {QStringLiteral("read"), QStringLiteral("read aloud")},
  };
  QList<QWidget*> panels;
  for (const auto& [key, caption] : captions) {
    auto* tile = new theme::SurfacePanel();
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(2);
    QLabel* figure = label(QStringLiteral("0"), QStringLiteral("title"));
    figure->setAccessibleName(caption);
    column->addWidget(figure);
    column->addWidget(label(caption, QStringLiteral("rowSub"), true));
    column->addSpacing(6);
    QLabel* sub = label({}, QStringLiteral("rowSub"), true);
    column->addWidget(sub);
    tiles[key] = {figure, sub};
    panels << tile;
  }
  stat_grid = new StatGrid(panels);
  body->addWidget(stat_grid);

  QVBoxLayout* languages_card = card(body, QStringLiteral("Languages"));
  auto* bar_box = new QWidget();
  auto* bar_column = new QVBoxLayout(bar_box);
  bar_column->setContentsMargins(0, 14, 0, 14);
  bar_column->setSpacing(8);
  split_bar = new LanguageBar(reduced_motion_test());
  bar_column->addWidget(split_bar);
  languages_card->addWidget(bar_box);

  QVBoxLayout* activity_card = card(body, QStringLiteral("Activity"));
  auto* grid_box = new QWidget();
  auto* grid_column = new QVBoxLayout(grid_box);
  grid_column->setContentsMargins(0, 12, 0, 10);
  activity_grid = new ActivityGrid();
  grid_column->addWidget(activity_grid);
  auto* foot = new QHBoxLayout();
  streak_label = label({}, QStringLiteral("rowSub"), true);
  // Both lines wrap: each takes a share of the width, so neither is squeezed to its longest word.
  foot->addWidget(streak_label, 1);
  foot->addStretch(0);
  QLabel* counts_only = label(QStringLiteral("Counts only. No text is stored for this page."), QStringLiteral("small"), true);
  counts_only->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  foot->addWidget(counts_only, 1);
  grid_column->addLayout(foot);
  activity_card->addWidget(grid_box);

  body->addStretch();
  insights_page = insights.scroll;
}

void MainWindow::refresh_insights() {
  // The period box is made in build_insights, so a null pointer here means there is no page to
  // fill yet.
  if (insights_period == nullptr) return;
  QString period = insights_period->currentData().toString();
  if (period.isEmpty()) period = QStringLiteral("month");
  for (const auto& [key, text] : INSIGHT_PERIODS) {
    if (key == period) insights_title->setText(text);
  }
  records::StatsSummary summary;
  std::vector<std::pair<QDate, qint64>> activity;
  int streak = 0;
  int longest = 0;
  if (stats_ != nullptr) {
    // Only the summary follows the chosen period; the activity grid and the streaks cover the same
    // span whatever is selected.
    summary = stats_->summary(period);
    activity = stats_->activity(365);
    streak = stats_->streak();
    longest = stats_->longest_streak();
  } else {
    const QDate today = QDate::currentDate();
    // Without statistics the grid still gets 365 days of zero ending today, so it paints empty
    // cells; with no days at all it would paint nothing.
    for (int i = 364; i >= 0; --i) activity.emplace_back(today.addDays(-i), 0);
  }
  // Counts 250 words to a page, and at least one page once there are any words: 60 words round to
  // 0 and are raised to 1, while 0 words stay at 0.
  const qint64 pages = summary.words == 0 ? 0 : std::max<qint64>(1, static_cast<qint64>(std::nearbyint(summary.words / 250.0)));
  tiles["words"].first->setText(thousands(summary.words));
  tiles["words"].second->setText(QStringLiteral("about %1 pages").arg(pages));
  tiles["speaking"].first->setText(minutes_text(summary.seconds));
  tiles["speaking"].second->setText(QStringLiteral("across %1 dictations").arg(summary.dictations));
  tiles["wpm"].first->setText(QString::number(summary.words_per_minute));
  tiles["wpm"].second->setText(QStringLiteral("typing averages 40"));
  tiles["read"].first->setText(minutes_text(summary.read_seconds));
  tiles["read"].second->setText(QStringLiteral("%1 readings").arg(summary.readings));
  split_bar->set_shares(language_shares(summary.by_language));
  activity_grid->set_days(std::map<QDate, qint64>(activity.begin(), activity.end()));
  streak_label->setText(QStringLiteral("%1 %2 in a row  \u00B7  longest %3")
                            .arg(streak)
                            .arg(streak == 1 ? QStringLiteral("day") : QStringLiteral("days"))
                            .arg(longest));
  if (insights_page != nullptr && insights_page->widget() != nullptr) {
    // The new texts and the bar's height can change the sizes around them. Activating the layouts
    // applies that now instead of when the event loop gets to it, and the page's own layout is
    // activated once more after the inner ones have settled.
    for (QLayout* layout : insights_page->widget()->findChildren<QLayout*>()) layout->activate();
    if (insights_page->widget()->layout() != nullptr) insights_page->widget()->layout()->activate();
  }
}

}  // namespace vesk::window
