// The Insights page: its figures whatever the locale, the language shares and blocks, the unfurl and
// when it replays, the year grid, and the tiles either side of 800 px.
#include "pages_fixture.h"

#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"

#include <QLabel>
#include <QLocale>

using vesk::test::PagesTest;
using namespace vesk::window;

namespace {

// Checks the Insights page from its parts up: plain functions that turn seconds, word counts and
// language totals into text, shares and pixel spans, then the language bar, year grid and tile
// grid as widgets on their own, and the full window around them. In the window tests, dictations
// built from n repeated words go straight into the fixture's statistics and reach the labels once
// the page is navigated to again. Widths and animation times are set by hand, so nothing waits on
// a real clock. Several tests also save pictures to look at.
QString words_of(int n) { return QStringLiteral("word ").repeated(n).trimmed(); }

}  // namespace

TEST(InsightsFigures, MinutesThousandsAndPages) {
  // The default locale is shared by the whole process, and German swaps comma and point, so text
  // formatted through it would read "1,5 h" or "12.345" here. The C locale is put back at the end
  // for later tests; the checks between are EXPECTs, which never leave the test early.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));  // commas and points stay English
  // Halves go to the even neighbour: 90 s is 1.5 minutes and 150 s is 2.5, and both show 2, while
  // 30 s rounds to 0 and shows as under a minute. 5370 s is 89.5 minutes, which rounds to 90 and
  // already shows as hours. Hours keep one decimal by the same rule: 2.25 gives 2.2 and 2.75 gives
  // 2.8.
  const std::vector<std::pair<double, QString>> minutes = {
      {0, "0 min"},    {10, "<1 min"},  {29, "<1 min"},   {30, "<1 min"},   {31, "1 min"},  {45, "1 min"},
      {90, "2 min"},   {150, "2 min"},  {5340, "89 min"}, {5370, "1.5 h"},  {8100, "2.2 h"}, {9900, "2.8 h"},
  };
  for (const auto& [seconds, text] : minutes) EXPECT_EQ(minutes_text(seconds), text) << seconds;
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(12345), "12,345");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  QLocale::setDefault(QLocale::c());
}

TEST(InsightsFigures, LanguageSharesMergeRankAndFold) {
  const auto three = language_shares({{"en-US", 900}, {"he", 90}, {"fr-FR", 10}});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].name, "English (US)");
  // 900 of 1,000 words: a share is a fraction of the total, not a percentage.
  EXPECT_DOUBLE_EQ(three[0].share, 0.9);
  EXPECT_EQ(three[1].name, "Hebrew");
  EXPECT_EQ(three[2].name, "French");

  // "de" and "de-DE" count together; seven languages give four rows and "Other languages".
  const auto seven = language_shares(
      {{"de", 50}, {"de-DE", 50}, {"en-US", 90}, {"he", 80}, {"fr-FR", 70}, {"es-ES", 5}, {"it-IT", 3}, {"ja-JP", 2}});
  ASSERT_EQ(seven.size(), 5u);
  EXPECT_EQ(seven[0].name, "German");
  EXPECT_EQ(seven[0].words, 100);
  EXPECT_EQ(seven[4].name, "Other languages");
  // German 100, English 90, Hebrew 80 and French 70 keep their rows; the remaining 5 + 3 + 2 words
  // are summed here.
  EXPECT_EQ(seven[4].words, 10);

  // Ties go by key; codes outside the table stay apart, both named "Other"; zero rows go.
  const auto odd = language_shares({{"und", 5}, {"", 5}, {"he", 0}});
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].name, "Other");
  EXPECT_EQ(odd[1].name, "Other");
  EXPECT_TRUE(language_shares({}).empty());
  EXPECT_TRUE(language_shares({{"en-US", 0}}).empty());
}

TEST(InsightsFigures, SegmentsKeepAMinimumAndEndAtTheEdge) {
  const auto rows = language_shares({{"en-US", 900}, {"he", 90}, {"fr-FR", 10}});
  // Each block is a start and a width, with 3 px between neighbours. Two gaps leave 394 px, of
  // which French at 1 % would get about 4, so it is raised to 10. The other 384 px are split 900
  // to 90, giving 349.09 and 34.91, and the last block still ends at exactly 400.
  const auto blocks = language_segments(rows, 400);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_NEAR(blocks[0].first, 0, 1e-9);
  EXPECT_NEAR(blocks[0].second, 349.09, 0.005);
  EXPECT_NEAR(blocks[1].first, 352.09, 0.005);
  EXPECT_NEAR(blocks[1].second, 34.91, 0.005);
  EXPECT_NEAR(blocks[2].first, 390, 1e-9);
  EXPECT_NEAR(blocks[2].second, 10, 1e-9);  // the 1 % language gets its 10 px
  // A single language has no neighbour and so no gap: it takes the full width.
  const auto one = language_segments({{"English (US)", 5, 1.0}}, 321);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], std::make_pair(0.0, 321.0));
  EXPECT_TRUE(language_segments({}, 400).empty());
}

TEST_F(PagesTest, TheUnfurlStepsAndEqualRowsNeverReplayIt) {
  // The callback answers whether motion is reduced; false lets the unfurl run.
  LanguageBar bar([] { return false; });
  bar.resize(600, 56);
  EXPECT_EQ(bar.accessibleName(), "Languages: nothing dictated yet");
  const auto rows = language_shares({{"en-US", 900}, {"he", 90}, {"fr-FR", 10}});
  bar.set_shares(rows);
  EXPECT_EQ(bar.accessibleName(),
            "Languages: English (US) 90 percent, 900 words, Hebrew 9 percent, 90 words, French 1 percent, 10 words");
  EXPECT_EQ(bar.growth->state(), QAbstractAnimation::Running);
  EXPECT_DOUBLE_EQ(bar.progress, 0.0);
  EXPECT_EQ(bar.grown(0), 0.0);
  // Moving the animation's clock by hand updates progress at once. No events are processed before
  // the next checks, so the time stays at 380 of 760 ms.
  bar.growth->setCurrentTime(380);  // OutCubic at half time: 0.875
  EXPECT_NEAR(bar.progress, 0.875, 1e-9);
  EXPECT_NEAR(bar.grown(0), 1.0, 1e-9);
  // Later blocks start later: the third lags by 0.28 and stands at 0.84 while the first, at 1.12,
  // is already capped at 1. The factor 1.28 makes up for the lag, so at progress 1 the third block
  // is exactly full too.
  EXPECT_NEAR(bar.grown(2), 0.875 * 1.28 - 0.28, 1e-9);
  bar.set_shares(rows);  // the same figures: the unfurl goes on where it was
  EXPECT_EQ(bar.growth->currentTime(), 380);
  bar.growth->setCurrentTime(760);
  EXPECT_DOUBLE_EQ(bar.progress, 1.0);
  EXPECT_EQ(bar.grown(2), 1.0);
  // The colours: by position, and the faint ink for "Other languages".
  EXPECT_EQ(bar.colour(1), QColor("#6470E8"));
  // One language too many is enough to fold: "a1" with 1 word ranks below 9, 8, 7 and 6 and
  // becomes the fifth row.
  bar.set_shares(language_shares({{"a1", 1}, {"en-US", 9}, {"he", 8}, {"fr-FR", 7}, {"es-ES", 6}}));
  EXPECT_EQ(bar.shares.back().name, "Other languages");
  EXPECT_EQ(bar.colour(4), QColor(vesk::surfaces::theme::W_FAINT));

  LanguageBar still([] { return true; });
  still.set_shares(rows);
  EXPECT_DOUBLE_EQ(still.progress, 1.0);  // reduced motion: no unfurl
  EXPECT_NE(still.growth->state(), QAbstractAnimation::Running);
}

TEST_F(PagesTest, TheGridCountsWeeksBackFromTheLastMonday) {
  ActivityGrid grid;
  EXPECT_EQ(grid.height(), 134);
  grid.resize(1000, 134);
  EXPECT_EQ(grid.columns(), 60);
  grid.resize(900, 134);
  EXPECT_EQ(grid.columns(), 53);
  grid.resize(20, 134);
  // Too narrow for a week beside the margin, the grid still reports one column, never zero.
  EXPECT_EQ(grid.columns(), 1);
  // Without days there is no last Monday to count back from, so the optional stays empty.
  EXPECT_FALSE(grid.first_day());
  grid.resize(1000, 134);
  grid.set_days({{QDate(2026, 12, 17), 4}});  // a Thursday
  // The last column starts on Monday 14 December, and 60 columns span 59 weeks back from it, to 27
  // October 2025. The width decides this, not the single day of data.
  EXPECT_EQ(*grid.first_day(), QDate(2026, 12, 14).addDays(-7 * 59));
  EXPECT_EQ(grid.first_day()->dayOfWeek(), 1);
}

TEST_F(PagesTest, MonthLabelsNeverOverlap) {
  // A year of days ending on `last`, shaded by a pattern.
  const auto year_to = [](QDate last) {
    std::map<QDate, qint64> days;
    // 37 and 11 share no factor, so eleven days in a row take each count from 0 to 10 once, empty
    // days included.
    for (int i = 0; i < 365; ++i) days[last.addDays(-i)] = (i * 37) % 11;
    return days;
  };
  struct Case {
    int width;
    QDate last;          // a Monday: the grid's last column
    QDate first_monday;  // the grid's first column
    QStringList first_labels;
  };
  const std::vector<Case> cases = {
      // The first column is the last Monday of May: its label would run into June's, so it gives way.
      {860, QDate(2027, 5, 10), QDate(2026, 5, 25), {"Jun", "Jul", "Aug"}},
      // Early in May the first column keeps its label, four columns before June's.
      {860, QDate(2027, 4, 19), QDate(2026, 5, 4), {"May", "Jun", "Jul"}},
      {1920, QDate(2028, 8, 14), QDate(2026, 5, 25), {"Jun", "Jul", "Aug"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    QWidget holder;
    holder.setStyleSheet(window_style());
    holder.setAutoFillBackground(true);
    QPalette palette = holder.palette();
    palette.setColor(QPalette::Window, QColor(vesk::surfaces::theme::WINDOW_BG));
    holder.setPalette(palette);
    // The holder owns the grid and deletes it at the end of each case. There is no layout, so the
    // grid has to be resized by hand as well.
    auto* grid = new ActivityGrid(&holder);
    holder.resize(c.width, grid->height());
    grid->resize(c.width, grid->height());
    grid->set_days(year_to(c.last));
    holder.show();
    QApplication::processEvents();
    // The expected labels hold only for this first column, so a different one ends the test here.
    ASSERT_EQ(*grid->first_day(), c.first_monday);
    const std::vector<ActivityGrid::MonthLabel> labels = grid->month_labels();
    ASSERT_GE(labels.size(), 3u);
    QStringList names;
    for (std::size_t i = 0; i < 3; ++i) names << labels[i].text;
    EXPECT_EQ(names, c.first_labels);
    // Columns are 16 px apart. When May gives way, the first label is June's, one column in,
    // because 1 June 2026 is the Monday after 25 May.
    EXPECT_EQ(labels[0].x, c.first_labels[0] == "Jun" ? ActivityGrid::LEFT + 16 : ActivityGrid::LEFT);
    QFont font = grid->font();
    // The labels are measured at 11 px; with another size than the one they are drawn in, the
    // overlap check below would prove nothing.
    font.setPixelSize(11);
    const QFontMetrics metrics(font);
    for (std::size_t i = 1; i < labels.size(); ++i) {
      EXPECT_GE(labels[i].x, labels[i - 1].x + metrics.horizontalAdvance(labels[i - 1].text)) << i;
    }
    // Two cases share the width 860, so the first label in the name keeps their pictures apart.
    EXPECT_TRUE(vesk::test::save_grab(
        &holder, QStringLiteral("insights_year_grid_%1_%2").arg(c.width).arg(c.first_labels[0].toLower())));
  }
  // The whole page at both widths, as the owner sees it.
  MainWindow& w = make_full();
  const QDateTime day(QDate(2026, 12, 15), QTime(9, 0));
  // Every third day gets a dictation of 40 to 109 words, so the grid shows both gaps and varied
  // shades.
  for (int i = 0; i < 200; i += 3) stats->record_dictation(words_of(40 + i % 70), 60, "en-US", day.addDays(-i));
  w.navigate("General");
  w.navigate("Insights");
  for (const int width : {860, 1920}) {
    w.resize(width, 900);
    w.show();
    QApplication::processEvents();
    EXPECT_TRUE(vesk::test::save_grab(&w, QStringLiteral("insights_page_%1").arg(width)));
  }
}

TEST_F(PagesTest, RefreshFillsTheTilesFromTheStatistics) {
  MainWindow& w = make_full();
  // Without dictations: zeros and a year of empty days.
  w.navigate("Insights");
  EXPECT_EQ(w.tiles["words"].first->text(), "0");
  EXPECT_EQ(w.tiles["words"].second->text(), "about 0 pages");
  EXPECT_EQ(w.tiles["speaking"].first->text(), "0 min");
  EXPECT_EQ(w.streak_label->text(), QStringLiteral("0 days in a row  \u00B7  longest 0"));
  EXPECT_EQ(w.activity_grid->days.size(), 365u);

  const QDateTime today(QDate(2026, 12, 15), QTime(9, 0));
  stats->record_dictation(words_of(400), 5340, "de", today);
  // No speaking time, yet it counts as a dictation: the time stays at 5340 s, 89 min, across 2
  // dictations.
  stats->record_dictation(words_of(225), 0, "de-DE", today);
  // Words read aloud stay out of the dictated figures: the tile and the grid's day both show 400 +
  // 225 = 625, not 635.
  stats->record_reading(words_of(10), 9900, today);
  // The records went in behind the window's back; leaving the page and returning makes it read
  // them.
  w.navigate("General");
  w.navigate("Insights");
  EXPECT_EQ(w.tiles["words"].first->text(), "625");
  EXPECT_EQ(w.tiles["words"].second->text(), "about 2 pages");
  EXPECT_EQ(w.tiles["speaking"].first->text(), "89 min");
  EXPECT_EQ(w.tiles["speaking"].second->text(), "across 2 dictations");
  EXPECT_EQ(w.tiles["read"].first->text(), "2.8 h");
  EXPECT_EQ(w.tiles["read"].second->text(), "1 readings");
  EXPECT_EQ(w.tiles["wpm"].second->text(), "typing averages 40");
  // "de" and "de-DE" merge into one row, as in language_shares.
  ASSERT_EQ(w.split_bar->shares.size(), 1u);
  EXPECT_EQ(w.split_bar->shares[0].name, "German");
  EXPECT_EQ(w.streak_label->text(), QStringLiteral("1 day in a row  \u00B7  longest 1"));
  EXPECT_EQ(w.activity_grid->days.at(QDate(2026, 12, 15)), 625);

  // A period change refreshes at once; the title follows the period.
  w.insights_period->setCurrentIndex(2);
  EXPECT_EQ(w.insights_title->text(), "All time");
}

TEST_F(PagesTest, TilesStandTwoByTwoBelow800AndInOneRowFrom800) {
  QList<QWidget*> panels;
  for (const char* caption : {"words dictated", "time speaking", "words per minute", "read aloud"}) {
    auto* tile = new vesk::surfaces::theme::SurfacePanel();
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(20, 16, 20, 16);
    column->addWidget(label("1,234", "title"));
    column->addWidget(label(caption, "rowSub", true));
    panels << tile;
  }
  QWidget holder;
  holder.setStyleSheet(window_style());
  auto* layout = new QVBoxLayout(&holder);
  auto* grid = new StatGrid(panels);
  layout->addWidget(grid);
  for (int width : {799, 800}) {
    // The layout's margins are added so that the grid itself, not the holder, gets exactly 799 or
    // 800 px.
    holder.resize(width + layout->contentsMargins().left() + layout->contentsMargins().right(), 260);
    holder.show();
    QApplication::processEvents();
    EXPECT_EQ(grid->width(), width);
    EXPECT_EQ(grid->columns, width >= 800 ? 4 : 2);
    EXPECT_EQ(panels[1]->y() == panels[0]->y(), true);
    // The third tile tells the layouts apart: it drops to a second row in the two by two and stays
    // level in the single row.
    EXPECT_EQ(panels[2]->y() > panels[0]->y(), width < 800);
    EXPECT_TRUE(vesk::test::save_grab(&holder, QStringLiteral("insights_tiles_%1").arg(width)));
  }
}
