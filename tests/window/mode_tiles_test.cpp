// The cleanup mode tiles: their texts, the roving focus and keys, silent set_mode, and the row or
// column layout at 640 px.
#include "window/mode_tiles.h"

#include "render.h"
#include "surfaces/theme.h"
#include "window/main_window.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace w = vesk::window;

namespace {

// Drives the mode tiles as a user would, with clicks, keys and window widths, and compares the
// mode, the count of chosen signals, the focus and the layout. The widget tests build a Host, a
// shown and active window holding one set of tiles, because focus and layout need a real window
// around them. Mode and focus carry over from step to step within a test, so the order of the
// steps matters, while a new Host starts each test afresh.
struct Host {
  explicit Host(const QString& mode = "smart") {
    root = std::make_unique<QWidget>();
    root->setStyleSheet(w::window_style());
    root->setObjectName("host");
    // A new style sheet replaces the old one, so the window's style is included again. The
    // background rule names the host's object, which keeps it from spreading to the tiles inside.
    root->setStyleSheet(w::window_style() + QStringLiteral("\nQWidget#host { background: %1; }").arg(vesk::surfaces::theme::WINDOW_BG));
    auto* layout = new QVBoxLayout(root.get());
    tiles = new w::ModeTiles(mode);
    layout->addWidget(tiles);
    // The stretch takes the spare height, so the tiles are not pulled apart to fill the window.
    layout->addStretch();
    root->resize(900, 700);
    root->show();
    // The application's focus widget follows the active window; without this the key tests would
    // have no target.
    QApplication::setActiveWindow(root.get());
    QApplication::processEvents();
  }
  std::unique_ptr<QWidget> root;
  // Owned by root through its layout, so the pointer is valid as long as the Host lives.
  w::ModeTiles* tiles;
};

}  // namespace

TEST(ModeTiles, TextsAndNames) {
  EXPECT_EQ(w::spoken_text(), "um we should not merge this on Thursday, actually Friday");
  // Smart settles the correction on Friday, exact drops just the "um", and raw keeps every word.
  // All three add a capital and a full stop.
  EXPECT_EQ(w::written_text("smart"), "We should not merge this on Friday.");
  EXPECT_EQ(w::written_text("exact"), "We should not merge this on Thursday, actually Friday.");
  EXPECT_EQ(w::written_text("raw"), "Um, we should not merge this on Thursday, actually Friday.");
  const QString faint = vesk::surfaces::theme::W_FAINT;
  // The dimmed parts are the ones smart leaves out. One arg call fills both %1 places.
  EXPECT_EQ(w::spoken_html(), QStringLiteral("\u201C<span style=\"color:%1\">um</span> we should not merge this on "
                                             "<span style=\"color:%1\">Thursday, actually</span> Friday\u201D")
                                  .arg(faint));
  // Words are escaped before they become rich text.
  EXPECT_EQ(w::spoken_html({{"<b>", ""}, {"&", "filler"}}),
            QStringLiteral("\u201C&lt;b&gt; <span style=\"color:%1\">&amp;</span>\u201D").arg(faint));
  Host h;
  EXPECT_EQ(h.tiles->said->accessibleName(), "You say: um we should not merge this on Thursday, actually Friday");
  EXPECT_EQ(h.tiles->cards["exact"]->accessibleName(),
            "Exact. Keeps every word you say. Removes only ums and uhs. Example: We should not merge this on Thursday, actually Friday.");
  EXPECT_NE(h.tiles->cards["smart"]->chip, nullptr);
  EXPECT_EQ(h.tiles->cards["raw"]->chip, nullptr);
}

TEST(ModeTiles, SetModeIsSilentAndFallsBackToSmart) {
  Host h("exact");
  QSignalSpy chosen(h.tiles, &w::ModeTiles::chosen);
  EXPECT_EQ(h.tiles->mode(), "exact");
  h.tiles->set_mode("raw");
  EXPECT_EQ(h.tiles->mode(), "raw");
  // An unknown mode selects smart, and this fallback is silent too.
  h.tiles->set_mode("loud");
  EXPECT_EQ(h.tiles->mode(), "smart");
  EXPECT_EQ(chosen.count(), 0);
  int checked = 0;
  for (auto* tile : h.tiles->cards) checked += tile->isChecked() ? 1 : 0;
  EXPECT_EQ(checked, 1);
  // Clicking the chosen card chooses it again.
  QTest::mouseClick(h.tiles->cards["smart"], Qt::LeftButton);
  QTest::mouseClick(h.tiles->cards["smart"], Qt::LeftButton);
  // "loud" had already made smart the mode, so both clicks chose the current card and both
  // emitted.
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen[1][0].toString(), "smart");
}

TEST(ModeTiles, KeysMoveTheFocusRoundAndOnlyEnterOrSpaceChoose) {
  Host h("exact");
  QSignalSpy chosen(h.tiles, &w::ModeTiles::chosen);
  auto* smart = h.tiles->cards["smart"];
  auto* exact = h.tiles->cards["exact"];
  auto* raw = h.tiles->cards["raw"];
  EXPECT_EQ(exact->focusPolicy(), Qt::StrongFocus);
  // Cards that are not chosen take the focus by click or arrow key but are skipped by Tab, which
  // makes the group a single Tab stop.
  EXPECT_EQ(smart->focusPolicy(), Qt::ClickFocus);
  exact->setFocus(Qt::TabFocusReason);

  // The count is the running total of signals, not the number this step adds.
  struct Step {
    int key;
    QWidget* focus;
    int chosen;
    QString mode;
  };
  // The cards stand in the order smart, exact, raw. Each row starts from the focus and mode the
  // row before left behind, so rows cannot be moved on their own.
  const Step steps[] = {
      {Qt::Key_Right, raw, 0, "exact"},
      {Qt::Key_Down, smart, 0, "exact"},  // wraps round, chooses nothing
      {Qt::Key_Left, raw, 0, "exact"},
      {Qt::Key_Up, exact, 0, "exact"},
      {Qt::Key_Up, smart, 0, "exact"},
      {Qt::Key_Return, smart, 1, "smart"},
      {Qt::Key_Right, exact, 1, "smart"},
      {Qt::Key_Enter, exact, 2, "exact"},
      {Qt::Key_Space, exact, 3, "exact"},  // choosing the same mode again emits again
  };
  for (const Step& s : steps) {
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(s.key));
    EXPECT_EQ(QApplication::focusWidget(), s.focus) << s.key;
    EXPECT_EQ(chosen.count(), s.chosen) << s.key;
    EXPECT_EQ(h.tiles->mode(), s.mode) << s.key;
  }
  // Holding Space: auto-repeated presses choose nothing more.
  QTest::keyPress(exact, Qt::Key_Space);
  for (int i = 0; i < 3; ++i) {
    // The last argument marks the press as auto-repeated, as the system does while a key is held.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
    QApplication::sendEvent(exact, &repeat);
  }
  QTest::keyRelease(exact, Qt::Key_Space);
  // Three choices came from the table, so the whole hold added one.
  EXPECT_EQ(chosen.count(), 4);

  // Tab reaches only the chosen card.
  EXPECT_EQ(exact->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(raw->focusPolicy(), Qt::ClickFocus);
  EXPECT_EQ(smart->focusPolicy(), Qt::ClickFocus);
}

TEST(ModeTiles, RowFrom640ColumnBelow) {
  Host h("smart");
  // The Host opens with 878 px for the tiles, already a row, so 639 tests the change to a column
  // and 640 the change back.
  for (int width : {639, 640}) {
    h.root->resize(width + 22, 900);  // the host's margins are 11 on each side
    QApplication::processEvents();
    ASSERT_EQ(h.tiles->width(), width);
    const bool row = width >= w::WRAP_BELOW;
    EXPECT_EQ(h.tiles->box->direction(), row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    QList<int> divider_y;
    for (auto* tile : h.tiles->cards) {
      // A divider's own position is relative to its card; mapped to the tiles, the three heights
      // can be compared.
      divider_y << tile->divider->mapTo(h.tiles, QPoint()).y();
      if (!row) {
        // Stacked cards have no neighbour to line up with, so no minimum height may remain from
        // the row layout.
        EXPECT_EQ(tile->result->minimumHeight(), 0);
      }
    }
    if (row) {
      // The dividers line up across the row although the texts above them differ in length.
      EXPECT_EQ(divider_y[0], divider_y[1]);
      EXPECT_EQ(divider_y[1], divider_y[2]);
    }
    EXPECT_TRUE(h.root->grab().toImage().save(vesk::test::window_artefact(QStringLiteral("mode_tiles_%1px.png").arg(width))));
  }
  h.root->resize(600 + 22, 900);
  QApplication::processEvents();
  EXPECT_TRUE(h.root->grab().toImage().save(vesk::test::window_artefact("mode_tiles_600px.png")));
}
