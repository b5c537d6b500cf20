// The shared widgets: glass and slate panels, the pill switch and the wheel-blind combo box.
#include "surfaces/glass_widgets.h"

#include "render.h"
#include "surfaces/glass.h"
#include "surfaces/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#if VESK_HAVE_QPA
#include <qpa/qwindowsysteminterface.h>
#endif
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace theme = vesk::surfaces::theme;

namespace {

// The widget alone on a transparent image, as its own painting leaves it.
QImage render(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

QImage on(const QImage& image, const QString& backdrop) {
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(QColor::fromString(backdrop));
  QPainter p(&out);
  p.drawImage(0, 0, image);
  return out;
}

void expect_color(const QColor& actual, const QColor& expected, int tolerance, const char* what) {
  EXPECT_NEAR(actual.red(), expected.red(), tolerance) << what;
  EXPECT_NEAR(actual.green(), expected.green(), tolerance) << what;
  EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << what;
  EXPECT_NEAR(actual.alpha(), expected.alpha(), tolerance) << what;
}

// A switch on the slate it sits on in the windows, enlarged to look at.
QImage on_pixels(const QImage& image) { return vesk::test::magnified(on(image, theme::WINDOW_BG), 4); }

}  // namespace

TEST(Panels, PaintThemselvesWithoutAStyledBackground) {
  theme::GlassPanel notched(nullptr, true, 22, true);
  theme::GlassPanel plain;
  theme::SurfacePanel card(nullptr, true, 20, true);
  for (QWidget* w : std::initializer_list<QWidget*>{&notched, &plain, &card}) {
    EXPECT_FALSE(w->testAttribute(Qt::WA_StyledBackground));
    EXPECT_FALSE(w->autoFillBackground());
  }
  notched.resize(260, 110);
  plain.resize(260, 110);
  EXPECT_EQ(notched.glass_rect(), QRectF(1, 17, 258, 92));
  EXPECT_EQ(plain.glass_rect(), QRectF(1, 1, 258, 108));
  EXPECT_FALSE(plain.notch);
  EXPECT_EQ(plain.radius, 22);
  EXPECT_FALSE(plain.shadow);

  // A style sheet background never shows under a panel.
  notched.setStyleSheet("background: #FF0000;");
  card.setStyleSheet("background: #FF0000;");
  const QImage glass = render(notched);
  ASSERT_TRUE(vesk::test::save_render(on(glass, theme::WINDOW_BG), "glass_panel_notched_shadowed"));
  EXPECT_EQ(glass.pixelColor(3, 3).alpha(), 0);
  const QPointF mark = theme::mark_center(notched.glass_rect(), std::nullopt, std::nullopt, 22.0);
  EXPECT_GE(mark.y() - 0.7 * theme::notch_radius_of(notched.glass_rect()), 0.0);  // the disc stays inside

  // The card rounds by 8 whatever radius it was given.
  card.resize(120, 60);
  EXPECT_EQ(card.radius, 8);
  const QImage slate = render(card);
  ASSERT_TRUE(vesk::test::save_render(on(slate, theme::WINDOW_BG), "surface_panel"));
  EXPECT_EQ(slate.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(slate.pixelColor(3, 3).name().toUpper(), theme::CARD);  // outside a 20 px corner, inside an 8 px one
  EXPECT_EQ(slate.pixelColor(60, 30).name().toUpper(), theme::CARD);
}

TEST(GlassSwitch, SizeHintFollowsTheLabel) {
  theme::GlassSwitch bare;
  const QFontMetrics fm(bare.font());
  EXPECT_EQ(bare.sizeHint(), QSize(42, std::max(30, fm.height() + 8)));
  theme::GlassSwitch labelled("Launch at login");
  EXPECT_EQ(labelled.sizeHint(),
            QSize(42 + 10 + QFontMetrics(labelled.font()).horizontalAdvance("Launch at login"),
                  std::max(30, QFontMetrics(labelled.font()).height() + 8)));
  EXPECT_EQ(labelled.cursor().shape(), Qt::PointingHandCursor);
}

TEST(GlassSwitch, StaysAWholeCheckBoxHitAnywhere) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* sw = new theme::GlassSwitch("Sounds");
  layout->addWidget(sw);
  window.show();
  QApplication::setActiveWindow(&window);
  QSignalSpy toggled(sw, &QCheckBox::toggled);
  QSignalSpy state(sw, &QCheckBox::stateChanged);
  // On the label, far from the track.
  QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(sw->width() - 4, sw->height() / 2));
  EXPECT_TRUE(sw->isChecked());
  sw->setFocus(Qt::TabFocusReason);
  QTest::keyClick(sw, Qt::Key_Space);
  EXPECT_FALSE(sw->isChecked());
  EXPECT_EQ(toggled.count(), 2);
  EXPECT_EQ(state.count(), 2);
  EXPECT_EQ(sw->text(), "Sounds");
}

TEST(GlassSwitch, PaintsOnOffDisabledAndFocusedInItsAccent) {
  const QColor rose = theme::tint(theme::ROSE, 215);
  const auto make = [](bool checked, bool enabled) {
    auto sw = std::make_unique<theme::GlassSwitch>("Friendly");
    sw->set_accent(theme::ROSE);
    sw->setChecked(checked);
    sw->setEnabled(enabled);
    sw->resize(sw->sizeHint().width() + 20, sw->sizeHint().height());
    return sw;
  };
  const auto track_mid = [](const QWidget& w) { return QPoint(3 + 18, w.height() / 2); };
  const auto knob = [](const QWidget& w, bool on) {
    const double top = (w.height() - 20) / 2.0 + 3;
    return QPoint(on ? 3 + 36 - 3 - 7 : 3 + 3 + 7, static_cast<int>(top + 7));
  };

  auto on = make(true, true);
  QImage image = render(*on);
  ASSERT_TRUE(vesk::test::save_render(on_pixels(image), "switch_rose_on"));
  expect_color(image.pixelColor(track_mid(*on) + QPoint(-8, 0)), rose, 2, "on track");
  expect_color(image.pixelColor(knob(*on, true)), QColor(theme::ACCENT_INK), 2, "on knob");

  auto off = make(false, true);
  image = render(*off);
  ASSERT_TRUE(vesk::test::save_render(on_pixels(image), "switch_rose_off"));
  expect_color(image.pixelColor(track_mid(*off) + QPoint(8, 0)), QColor(theme::TRACK), 2, "off track");
  expect_color(image.pixelColor(knob(*off, false)), QColor(theme::W_MUTED), 2, "off knob");

  auto disabled = make(true, false);
  image = render(*disabled);
  ASSERT_TRUE(vesk::test::save_render(on_pixels(image), "switch_rose_on_disabled"));
  EXPECT_NEAR(image.pixelColor(track_mid(*disabled) + QPoint(-8, 0)).alpha(), 215 / 2, 3);  // half opacity, still on
  EXPECT_NEAR(image.pixelColor(knob(*disabled, true)).alpha(), 128 + 107 / 2, 3);  // half a knob over half a track

  QWidget window;
  auto* focused = make(true, true).release();
  focused->setParent(&window);
  window.resize(focused->size());
  window.show();
  QApplication::setActiveWindow(&window);
  focused->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(focused->hasFocus());
  image = render(*focused);
  ASSERT_TRUE(vesk::test::save_render(on_pixels(image), "switch_rose_on_focused"));
  // The ring: 2.5 px outside the track, left of its rounded end.
  const QColor ring = image.pixelColor(0, focused->height() / 2);
  EXPECT_GT(ring.alpha(), 100);
  EXPECT_GT(ring.blue(), 180);
  EXPECT_EQ(render(*on).pixelColor(0, on->height() / 2).alpha(), 0);  // no ring without focus

  // Without an accent the on track is CYAN; GOLD when given.
  theme::GlassSwitch plain;
  plain.setChecked(true);
  plain.resize(plain.sizeHint());
  expect_color(render(plain).pixelColor(13, plain.height() / 2), theme::tint(theme::CYAN, 215), 2, "cyan");
  plain.set_accent(theme::GOLD);
  expect_color(render(plain).pixelColor(13, plain.height() / 2), theme::tint(theme::GOLD, 215), 2, "gold");
}

TEST(GlassCombo, AWheelScrollsThePageAndKeepsTheChoice) {
#if !VESK_HAVE_QPA
  GTEST_SKIP() << "needs the toolkit's window-system interface (qt6-base-private-dev)";
#else
  QScrollArea area;
  area.resize(300, 200);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addSpacing(60);
  auto* combo = new theme::GlassCombo;
  combo->addItems({"English", "Hebrew", "Finnish"});
  combo->setCurrentIndex(1);
  layout->addWidget(combo);
  layout->addSpacing(900);
  area.setWidget(page);
  area.show();
  QApplication::setActiveWindow(&area);
  QSignalSpy changed(combo, &QComboBox::currentIndexChanged);
  const int before = area.verticalScrollBar()->value();
  ASSERT_GT(area.verticalScrollBar()->maximum(), 0) << page->height();

  // Through the window system, as a mouse wheel arrives: only such events travel on to the parents.
  const QPoint at = combo->mapTo(&area, combo->rect().center());
  QWindowSystemInterface::handleWheelEvent(area.windowHandle(), QPointF(at), QPointF(area.mapToGlobal(at)), QPoint(),
                                           QPoint(0, -120));
  QApplication::processEvents();
  EXPECT_GT(area.verticalScrollBar()->value(), before);
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_EQ(changed.count(), 0);

  combo->setStyleSheet(theme::APP_STYLE);
  combo->resize(200, 38);
  QImage image(combo->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor::fromString(theme::WINDOW_BG));
  combo->render(&image);
  ASSERT_TRUE(vesk::test::save_render(image, "combo_chevron"));
  // The chevron's tip at (width − 16, height / 2 + 2.5).
  const QColor tip = image.pixelColor(combo->width() - 16, combo->height() / 2 + 2);
  EXPECT_GT(tip.red(), 110);
#endif
}

namespace {

// The columns where the combo's label has ink: pixels far from the field's own colour, left of the
// chevron's column band.
int ink_right_edge(const QImage& image, int before) {
  const QColor field = image.pixelColor(3, image.height() / 2);
  int right = -1;
  for (int x = 0; x < before; ++x) {
    for (int y = 4; y < image.height() - 4; ++y) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - field.red()) + std::abs(c.green() - field.green()) + std::abs(c.blue() - field.blue()) > 90) {
        right = x;
      }
    }
  }
  return right;
}

QImage combo_picture(theme::GlassCombo& combo) {
  QImage image(combo.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor::fromString(theme::WINDOW_BG));
  combo.render(&image);
  return image;
}

}  // namespace

// A fixed-width box whose text is wider than its field shows the text cut at a whole character with
// "…", and the whole text in its tooltip; a text that fits is shown whole, with no tooltip of the box's.
TEST(GlassCombo, ATextWiderThanTheFixedFieldIsElidedAndWholeInTheTooltip) {
  const QString long_text = QString::fromUtf8("Right Ctrl \u00B7 tap to start and finish");
  const QString short_text = QStringLiteral("F8");
  // The box as the General page makes it, in a font wide enough that the long entry cannot fit.
  const QString wide = theme::APP_STYLE + QStringLiteral("\nQComboBox { font-size: 17px; }");
  theme::GlassCombo combo;
  combo.setStyleSheet(wide);
  combo.addItem(long_text, "right_ctrl");
  combo.addItem(short_text, "f8");
  combo.setFixedWidth(290);
  combo.resize(290, combo.sizeHint().height());
  combo.show();  // a shown box follows its resizes, as on a page
  ASSERT_GT(combo.fontMetrics().horizontalAdvance(long_text), 290 - 12 - 30) << "the font must be too wide to fit";

  const QString shown = combo.shown_text();
  ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(long_text.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_EQ(combo.toolTip(), long_text);
  const QImage cut = combo_picture(combo);
  ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(cut, 2), "combo_elided"));

  // The elided label is drawn whole: the same box holding exactly the shown text draws the same
  // pixels, and that text fits without being cut itself.
  theme::GlassCombo same;
  same.setStyleSheet(wide);
  same.addItem(shown);
  same.setFixedWidth(290);
  same.resize(combo.size());
  same.show();
  EXPECT_EQ(same.shown_text(), shown);
  EXPECT_TRUE(same.toolTip().isEmpty());
  EXPECT_EQ(combo_picture(same), cut);
  // Its ink ends inside the field, clear of the right padding where the chevron sits.
  const int right = ink_right_edge(cut, combo.width() - 24);
  EXPECT_GT(right, 100);
  EXPECT_LE(right, combo.width() - 30);

  // A text that fits is shown whole and the box's tooltip goes.
  combo.setCurrentIndex(1);
  EXPECT_EQ(combo.shown_text(), short_text);
  EXPECT_TRUE(combo.toolTip().isEmpty());
  // Back to the long text, then a box wide enough for it: shown whole, and the tooltip goes again.
  combo.setCurrentIndex(0);
  EXPECT_EQ(combo.toolTip(), long_text);
  combo.setFixedWidth(480);
  combo.resize(480, combo.height());
  EXPECT_EQ(combo.shown_text(), long_text);
  EXPECT_TRUE(combo.toolTip().isEmpty());
  ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(combo_picture(combo), 2), "combo_whole"));

  // A tooltip its owner gave the box is never replaced.
  combo.setToolTip("Choose the shortcut");
  combo.setFixedWidth(200);
  combo.resize(200, combo.height());
  EXPECT_TRUE(combo.shown_text().endsWith(QChar(0x2026)));
  EXPECT_EQ(combo.toolTip(), "Choose the shortcut");
}

// A box sized to its contents, in each of the sheets a box stands under and in a larger font, shows
// every one of its entries whole: at its size hint and where a layout gives it only its minimum.
TEST(GlassCombo, ABoxSizedToItsContentsShowsEveryEntryWhole) {
  const QString larger = QStringLiteral("\nQComboBox { font-size: 17px; }");
  const struct {
    const char* what;
    QString sheet;
  } sheets[] = {
      {"slate", theme::APP_STYLE},
      {"slate, larger", theme::APP_STYLE + larger},
      {"glass", theme::OVERLAY_STYLE},
      {"glass, larger", theme::OVERLAY_STYLE + larger},
  };
  const QStringList entry_sets[] = {
      {"None", "F9", "F10"},
      {"Default", "On", "Off"},
      {"Right Ctrl \u00B7 tap to start and finish", "F8"},
      {"W", "i"},
  };
  for (const auto& [what, sheet] : sheets) {
    for (const QStringList& entries : entry_sets) {
      for (const bool least : {false, true}) {
        const std::string name = std::string(what) + ", " + entries.join(" | ").toStdString() +
                                 (least ? ", at its minimum" : ", at its size hint");
        QWidget page;
        page.setStyleSheet(sheet);
        auto* line = new QHBoxLayout(&page);
        auto* combo = new theme::GlassCombo;
        combo->addItems(entries);
        line->addWidget(combo);
        line->addStretch(1);
        if (least) combo->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        page.show();
        QApplication::processEvents();
        const int hint = combo->sizeHint().width();
        if (least) {
          page.resize(combo->minimumSizeHint().width() + line->contentsMargins().left() +
                          line->contentsMargins().right(),
                      page.height());
          QApplication::processEvents();
          EXPECT_EQ(combo->width(), combo->minimumSizeHint().width()) << name;
        } else {
          EXPECT_EQ(combo->width(), hint) << name;
        }
        if (!least && entries.first() == "None" && sheet == theme::APP_STYLE) {
          ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(combo_picture(*combo), 2), "combo_content_sized"));
        }
        for (int i = 0; i < entries.size(); ++i) {
          combo->setCurrentIndex(i);
          EXPECT_EQ(combo->shown_text(), entries[i]) << name << ": the entry must fit in a box "
                                                     << combo->width() << " wide, being "
                                                     << combo->fontMetrics().horizontalAdvance(entries[i]) << " wide";
          EXPECT_TRUE(combo->toolTip().isEmpty()) << name;
        }
        // The box is no wider than it needs: two pixels narrower, its widest entry is cut. Not one: the
        // hint keeps a pixel for the entry's advance rounded to whole pixels, so one pixel narrower
        // still holds an entry whose advance is no more than its rounded one (measured here: the
        // widest entry stays whole one pixel narrower in the slate and glass sheets at their own size,
        // and is cut in the larger font).
        const QString widest = *std::max_element(entries.begin(), entries.end(), [&](const QString& a, const QString& b) {
          return combo->fontMetrics().horizontalAdvance(a) < combo->fontMetrics().horizontalAdvance(b);
        });
        combo->setCurrentIndex(static_cast<int>(entries.indexOf(widest)));
        if (!least && combo->fontMetrics().horizontalAdvance(widest) > combo->fontMetrics().horizontalAdvance("xxxxxxx")) {
          combo->setFixedWidth(hint - 2);
          QApplication::processEvents();
          EXPECT_NE(combo->shown_text(), widest) << name << ": a box held narrower cuts its widest entry";
        }
      }
    }
  }
}
