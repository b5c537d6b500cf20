// The real surfaces behind the flow views: the language and Polish choosers show and hand their choice
// out through the view, the Get original pill shows and asks for the restore, and the card's flows view
// arms, plays and puts away the translation reveal and offers the retry while a translation failed.
#include "app/views_card.h"
#include "app/views_flows_real.h"
#include "core/clock.h"
#include "surfaces/dictation_popup.h"
#include "surfaces/live_screen.h"
#include "surfaces/polish_ui.h"
#include "surfaces/render.h"
#include "surfaces/surface_desktop.h"
#include "surfaces/translation_ui.h"

#include <QLabel>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using vesk::app::PanelChooser;
using vesk::app::PanelPolishChooser;
using vesk::app::PillOffer;
using vesk::app::PopupCard;
using vesk::app::PopupCardFlows;
using vesk::surfaces::DictationPopup;

QImage picture(QWidget& w) {
  QImage image(w.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2.0);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

class FlowViews : public vesk::test::SurfaceDesktopTest {
 public:
  // A dictation on the 150 % monitor, docked, as the Controller starts one.
  void start(PopupCard& view) {
    view.set_state("recording", "en-US");
    view.set_transcript(QString(), QString(), "en-US");
    view.set_translation_available(true);
    view.set_polish_available(true);
    view.place(target({2000, 100, 3600, 1000}), "bottom-center");
    view.show();
  }
  QScreen* wide() const { return vesk::test::ScreenSet::screen(vesk::test::DISPLAY2); }

  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  QPoint cursor{-5000, -5000};
};

TEST_F(FlowViews, TheLanguageChooserShowsItsRowsAndHandsOutTheChoice) {
  PanelChooser view;
  vesk::surfaces::TranslationChooser& panel = view.panel();
  QSignalSpy chosen(&view, &vesk::app::ChooserView::target_selected);
  QSignalSpy dismissed(&view, &vesk::app::ChooserView::dismissed);

  view.set_note("Applies to the whole dictation");
  view.set_rows({"fr-FR", "de-DE"}, QString("fr-FR"));
  EXPECT_EQ(panel.note->text(), "Applies to the whole dictation");
  ASSERT_GE(panel.rows.size(), 3u);
  EXPECT_EQ(panel.rows[0]->tag, std::nullopt);
  EXPECT_EQ(panel.rows[1]->tag, QString("fr-FR"));
  EXPECT_TRUE(panel.rows[1]->isChecked());
  EXPECT_EQ(panel.rows[2]->tag, QString("de-DE"));

  ASSERT_NE(wide(), nullptr);
  const QPoint anchor = wide()->availableGeometry().center();
  view.open_at(anchor, wide());
  ASSERT_TRUE(view.isVisible());
  EXPECT_TRUE(wide()->availableGeometry().contains(panel.geometry())) << "on the card's screen";

  panel.rows[2]->click();
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen[0][0].value<std::optional<QString>>(), QString("de-DE"));
  EXPECT_FALSE(view.isVisible()) << "the chooser hid itself";

  view.open_at(anchor, wide());
  panel.rows[0]->click();
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen[1][0].value<std::optional<QString>>(), std::nullopt) << "the original language";

  // Put away by the Controller: no dismissal; closed by the panel without a choice: one.
  view.open_at(anchor, wide());
  view.hide();
  EXPECT_FALSE(view.isVisible());
  EXPECT_EQ(dismissed.count(), 0);
  view.open_at(anchor, wide());
  panel.dismiss();
  EXPECT_EQ(dismissed.count(), 1);
  EXPECT_EQ(chosen.count(), 2);
}

TEST_F(FlowViews, ThePolishChooserShowsTheStylesAndHandsOutTheStyle) {
  PanelPolishChooser view;
  auto& panel = view.panel();
  QSignalSpy chosen(&view, &vesk::app::PolishChooserView::style_selected);

  view.set_styles(QString("formal"), QString("friendly"));
  ASSERT_EQ(panel.rows.size(), 5u);
  EXPECT_EQ(panel.rows[2]->style_name, QString("formal"));
  EXPECT_TRUE(panel.rows[2]->isChecked());
  EXPECT_TRUE(panel.rows[3]->suggested->isVisibleTo(&panel)) << "Friendly is suggested";

  view.open_at(wide()->availableGeometry().center(), wide());
  ASSERT_TRUE(view.isVisible());
  panel.rows[3]->click();
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen[0][0].value<std::optional<QString>>(), QString("friendly"));
  EXPECT_FALSE(view.isVisible());

  view.open_at(wide()->availableGeometry().center(), wide());
  panel.rows[0]->click();
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen[1][0].value<std::optional<QString>>(), std::nullopt) << "Off";
  view.open_at(wide()->availableGeometry().center(), wide());
  view.hide();
  EXPECT_FALSE(view.isVisible());
}

TEST_F(FlowViews, ThePillShowsAsksForTheRestoreAndFades) {
  bool reduced = true;  // no fades to step
  PillOffer view([&reduced] { return reduced; }, [this] { return cursor; });
  auto& pill = view.pill();
  QSignalSpy restore(&view, &vesk::app::PillView::restore_requested);

  const QSize size = view.size_hint();
  EXPECT_GT(size.width(), 0);
  EXPECT_GT(size.height(), 0);
  const QRect area = wide()->availableGeometry();
  const QPoint at(area.center().x() - size.width() / 2, area.bottom() - 22 - size.height());
  view.show_at(at, wide());
  ASSERT_TRUE(view.isVisible());
  EXPECT_EQ(pill.pos(), at);
  EXPECT_EQ(pill.button->text(), "Get original");
  EXPECT_FALSE(view.under_mouse());
  cursor = at + QPoint(4, 4);
  EXPECT_TRUE(view.under_mouse());

  pill.button->click();
  EXPECT_EQ(restore.count(), 1);
  view.show_restored();
  EXPECT_EQ(pill.button->text(), "Original restored");
  EXPECT_FALSE(pill.button->isEnabled());
  view.fade_out();
  EXPECT_FALSE(view.isVisible());
  EXPECT_FALSE(view.under_mouse());

  // With motion, a fading pill no longer counts as shown.
  reduced = false;
  view.show_at(at, wide());
  EXPECT_TRUE(view.isVisible());
  view.fade_out();
  EXPECT_FALSE(view.isVisible());
}

TEST_F(FlowViews, TheCardFlowsArmTheRevealAndOfferTheRetryOnTheSameCard) {
  PopupCard card(clock, [this] { return cursor; });
  PopupCardFlows view(card.popup());
  DictationPopup& popup = card.popup();
  QSignalSpy retries(&view, &vesk::app::CardFlowsView::retry_translation_requested);
  QSignalSpy copies(&card, &vesk::app::CardView::copy_requested);
  start(card);

  EXPECT_EQ(view.chooser_anchor(), popup.chooser_anchor());
  ASSERT_NE(view.live_screen(), nullptr);
  EXPECT_EQ(view.live_screen(), vesk::surfaces::live_screen(popup.placed_screen)) << "the screen the card was placed on";

  // The reveal arms, plays over the new wording and is put away.
  card.set_transcript_visible(true);
  view.start_translation_reveal();
  EXPECT_TRUE(popup.reveal->armed);
  card.set_transcript("Good morning, everyone.", QString(), "en-US");
  card.set_transcript("Buenos días a todos.", QString(), "en-US");
  EXPECT_TRUE(popup.reveal->_snapshot) << "the caption as it read before";
  view.play_translation_reveal(true);
  EXPECT_TRUE(popup.reveal->_wiping);
  view.cancel_translation_reveal();
  EXPECT_FALSE(popup.reveal->armed);
  EXPECT_FALSE(popup.reveal->_snapshot) << "the image of the old wording is gone";

  // A translation failed: the card offers the retry beside its Copy of the original.
  QPushButton* translate = popup.translate_button;
  card.set_state("error", "");
  card.set_notice("Translation couldn't finish. Retry translation, or copy the original.");
  card.set_copy_available(true);
  EXPECT_TRUE(translate->isHidden()) << "the card's own error state hides Translate";
  view.set_translation_failed(true);
  EXPECT_TRUE(view.translation_failed());
  EXPECT_FALSE(translate->isHidden());
  EXPECT_TRUE(translate->isEnabled());
  EXPECT_EQ(translate->text(), "Retry translation");
  EXPECT_EQ(popup.finish_button->text(), "Copy");
  popup.pebble()._morph->setCurrentTime(180);  // the error state has opened the card
  // The caption grows to the notice's two lines over 140 ms; the picture shows it once grown, as the
  // owner reads it, with every line whole.
  QVariantAnimation* growth = popup.pebble()._caption_growth;
  if (growth->state() == QAbstractAnimation::Running) growth->setCurrentTime(growth->duration());
  EXPECT_GE(popup.caption_scroll->viewport()->height(),
            popup.caption_content->heightForWidth(popup.caption_scroll->viewport()->width()));
  ASSERT_TRUE(vesk::test::save_render(picture(popup), "card_translation_failed"));
  translate->click();
  EXPECT_EQ(retries.count(), 1);
  popup.finish_button->click();
  EXPECT_EQ(copies.count(), 1) << "Copy copies the recognized original (the last text then)";

  // Withdrawn: back to the card's own Translate, hidden while the error stands, then shown again.
  view.set_translation_failed(false);
  EXPECT_TRUE(translate->isHidden());
  translate->click();
  EXPECT_EQ(retries.count(), 1) << "no retry once withdrawn";
  start(card);
  EXPECT_FALSE(translate->isHidden());
  EXPECT_EQ(translate->text(), "Translate");
  EXPECT_TRUE(translate->isEnabled());
}

TEST_F(FlowViews, TheCardFlowsOutliveTheirCard) {
  auto card = std::make_unique<PopupCard>(clock, [this] { return cursor; });
  PopupCardFlows view(card->popup());
  card.reset();
  EXPECT_EQ(view.live_screen(), nullptr);
  EXPECT_EQ(view.chooser_anchor(), QPoint());
  view.start_translation_reveal();
  view.set_translation_failed(true);
  view.cancel_translation_reveal();
}

}  // namespace
