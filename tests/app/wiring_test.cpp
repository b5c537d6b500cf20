// The real parts behind the Controller's seams: the card view over the dictation card, the landing
// view over the landing line, and the per-segment pass over the word list's corrections, the Exact
// tidy and Layout.
#include "app/text_passes.h"
#include "app/views_card.h"
#include "app/views_landing.h"
#include "controller_fixture.h"
#include "core/log.h"
#include "surfaces/dictation_popup.h"
#include "surfaces/landing.h"
#include "surfaces/render.h"
#include "surfaces/surface_desktop.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vesk::app::PopupCard;
using vesk::app::SheetLanding;
using vesk::surfaces::DictationPopup;

// Common ground for the view tests: a clock that stands still until a test advances it, a cursor
// position handed to the card through a callback, and the log lines gathered in logs. Each test
// builds its own view, so no state passes from one to the next.
class RealViews : public vesk::test::SurfaceDesktopTest {
 public:
  void SetUp() override {
    SurfaceDesktopTest::SetUp();
    // The callback captures this, so TearDown must remove it before the fixture goes; the id kept
    // here is what it needs for that.
    observer = vesk::log::add_observer([this](vesk::log::Level, const QString& line) { logs << line; });
  }
  void TearDown() override {
    vesk::log::remove_observer(observer);
    SurfaceDesktopTest::TearDown();
  }
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  QPoint cursor{-5000, -5000};
  QStringList logs;
  int observer = 0;
};

TEST_F(RealViews, TheCardViewDrivesTheDictationCard) {
  PopupCard view(clock, [this] { return cursor; });
  DictationPopup& card = view.popup();

  view.set_state("recording", "de-DE");
  EXPECT_EQ(card.phase, "recording");
  EXPECT_EQ(card.language, "de-DE");
  view.set_state("recording", "");  // no language: the card keeps its own
  EXPECT_EQ(card.language, "de-DE");
  view.set_transcript("Guten Tag", "und", "de-DE");
  EXPECT_EQ(card.committed, "Guten Tag");
  EXPECT_EQ(card.partial, "und");
  view.set_transcript_visible(false);
  EXPECT_FALSE(card.show_transcript);
  view.set_transcript_visible(true);
  view.set_waiting(true);
  EXPECT_TRUE(card.waiting);
  view.set_notice("Your microphone is muted. Unmute it and keep talking.");
  EXPECT_EQ(card.notice, "Your microphone is muted. Unmute it and keep talking.");
  view.set_notice("");
  EXPECT_EQ(card.notice, "");

  view.set_translation_available(true);
  view.set_polish_available(true);
  EXPECT_TRUE(card.translation_available);
  EXPECT_TRUE(card.polish_available);
  view.set_output_language(QString("ja-JP"));
  EXPECT_EQ(card.translate_button->text(), "Translate to Japanese");
  view.set_output_language(std::nullopt);
  EXPECT_EQ(card.translate_button->text(), "Translate");
  view.set_polish_style(QString("shorter"));
  EXPECT_EQ(card.polish_button->text(), "Polish: Shorter");
  view.set_polish_style(std::nullopt);
  EXPECT_EQ(card.polish_button->text(), "Polish");

  // The fields the Controller writes, the tick and the meter.
  view.set_level(0.6);
  EXPECT_DOUBLE_EQ(card.level(), 0.6);
  view.set_elapsed(12.5);
  view.set_smoothed(0.25);
  view.set_tick_interval(40);
  EXPECT_DOUBLE_EQ(card.elapsed, 12.5);
  EXPECT_DOUBLE_EQ(card.smoothed, 0.25);
  EXPECT_EQ(card.tick.interval(), 40);
  // The level of 0.6 set above may already be in the meter, so it is emptied first; the size of 3
  // then counts the seeded levels alone.
  card.meter.reset();
  view.seed_meter({0.2, 0.4, 0.3});
  EXPECT_EQ(card.meter.history.size(), 3u);

  // Placed for the field, shown, and the field keeps the keyboard.
  const vesk::platform::Target before = vesk::platform::capture_target();
  view.place(target({2000, 100, 3600, 1000}), "bottom-right");
  ASSERT_TRUE(card.placed_target.has_value());
  EXPECT_EQ(card.placed_target->hwnd, editor);
  EXPECT_EQ(card.placed_mode, "bottom-right");
  view.show();
  EXPECT_TRUE(view.isVisible());
  EXPECT_FALSE(view.underMouse());
  EXPECT_EQ(vesk::platform::capture_target(), before);

  // The activity line while finishing; Copy and Report in the error form.
  view.set_state("transcribing", "de-DE");
  view.set_activity("Polishing…");
  EXPECT_EQ(card.status_label->text(), "Polishing…");
  view.set_state("error", "de-DE");
  view.set_copy_available(true);
  view.set_report_available(true);
  EXPECT_TRUE(card.copy_available);
  EXPECT_FALSE(card.report_button->isHidden());
  EXPECT_EQ(card.finish_button->text(), "Copy");

  // Each phase the card takes on is in the log.
  EXPECT_TRUE(logs.contains("card: phase=idle->recording"));
  EXPECT_TRUE(logs.contains("card: phase=transcribing->error"));
  // The second recording state set near the top, the one without a language, leaves the phase as
  // it was, so it must not log a change.
  EXPECT_EQ(logs.filter("card: phase=recording->recording").size(), 0);

  // The animated exit, then hidden.
  view.set_reduced(true);
  EXPECT_TRUE(card.reduced);
  view.dismiss();
  EXPECT_TRUE(card.pebble()._exiting);
  // Moving the animation to its full duration by hand ends it without real waiting, and its end is
  // what hides the card.
  card.pebble()._exit_animation->setCurrentTime(card.pebble().exit_duration());
  EXPECT_FALSE(view.isVisible());
}

TEST_F(RealViews, TheCardsRequestsComeOutAsTheViewsSignals) {
  PopupCard view(clock, [this] { return cursor; });
  DictationPopup& card = view.popup();
  QSignalSpy stop(&view, &vesk::app::CardView::stop_requested);
  QSignalSpy cancel(&view, &vesk::app::CardView::cancel_requested);
  QSignalSpy copy(&view, &vesk::app::CardView::copy_requested);
  QSignalSpy report(&view, &vesk::app::CardView::report_requested);
  QSignalSpy translate(&view, &vesk::app::CardView::translate_requested);
  QSignalSpy polish(&view, &vesk::app::CardView::polish_requested);

  view.set_state("recording", "en-US");
  view.set_translation_available(true);
  view.set_polish_available(true);
  view.place(target({2000, 100, 3600, 1000}), "bottom-center");
  view.show();
  // The finish button is clicked twice in this test, here while recording and again in the error
  // phase. If its meaning did not change with the phase, stop would count 2 and copy 0 at the end
  // instead of 1 each.
  card.finish_button->click();
  card.cancel_button->click();
  card.translate_button->click();
  card.polish_button->click();
  view.set_state("error", "en-US");
  view.set_copy_available(true);
  view.set_report_available(true);
  card.finish_button->click();  // reads Copy now
  card.report_button->click();
  for (QSignalSpy* spy : {&stop, &cancel, &copy, &report, &translate, &polish}) {
    EXPECT_EQ(spy->count(), 1) << spy->signal().toStdString();
  }
}

TEST_F(RealViews, TheCardSeenThroughItsViewWhileRecording) {
  PopupCard view(clock, [this] { return cursor; });
  DictationPopup& card = view.popup();
  view.set_state("recording", "en-US");
  view.set_translation_available(true);
  view.set_polish_available(true);
  view.set_transcript("The draft is ready", "and the final", "en-US");
  view.place(target({2000, 100, 3600, 1000}), "bottom-center");
  view.show();
  card.set_expanded(true);
  card.pebble()._morph->setCurrentTime(180);
  // Twelve steps of 0.1 s make 1.2 s of recording. The level runs 0.30, 0.35, 0.40, 0.45 and
  // starts over, three rounds in all, which gives the meter an uneven shape that is the same on
  // each run.
  for (int i = 0; i < 12; ++i) {
    clock->advance(0.1);
    view.set_level(0.3 + 0.05 * (i % 4));
    card.advance();
  }
  // Twice the card's size in pixels, together with the pixel ratio of 2, doubles the detail while
  // drawing stays in logical coordinates; without the ratio the card would fill just the top left
  // quarter.
  QImage image(card.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2.0);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_TRUE(vesk::test::save_render(image, "card_view_recording"));
}

TEST_F(RealViews, TheLandingViewMeasuresConvertsAndPlaysTheLine) {
  SheetLanding view(clock);
  const vesk::platform::Rect window{100, 100, 1500, 900};
  const vesk::platform::Caret start{300, 400, 24};
  const vesk::platform::Caret end{520, 404, 24};
  // A run on one line, the end caret alone from another line, nothing without a valid end caret.
  const auto run = view.landing_span(start, end, window);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->from_x, 300);
  EXPECT_EQ(run->to_x, 520);
  // The carets differ by 4 pixels in height, 400 against 404, and still count as one line; the top
  // comes from the end caret. Tops of 600 and 404, as below, do not.
  EXPECT_EQ(run->top, 404);
  EXPECT_EQ(run->height, 24);
  const auto alone = view.landing_span(vesk::platform::Caret{300, 600, 24}, end, window);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->from_x, alone->to_x);
  // An end caret at 5000, 5000 lies outside the window, and a valid start does not make up for it.
  EXPECT_FALSE(view.landing_span(start, vesk::platform::Caret{5000, 5000, 24}, window).has_value());

  // Physical pixels become the logical pixels of the screen that holds them.
  const auto logical = view.to_logical(run->from_x, run->top, run->height);
  ASSERT_NE(logical.screen, nullptr);
  const double ratio = logical.screen->devicePixelRatio();
  // On a screen with a ratio of 1.5, for example, the height of 24 becomes 16. Reading the ratio
  // from the screen that was found lets the check hold at any display scale.
  EXPECT_NEAR(logical.height, run->height / ratio, 1e-9);

  view.play(logical.x, logical.x + 100, logical.y, logical.height, ratio, logical.screen);
  EXPECT_TRUE(view.sheet().isVisible());
  clock->advance(1.1);
  view.sheet().advance();
  EXPECT_FALSE(view.sheet().isVisible());
  // Under reduced motion nothing is drawn.
  view.set_reduced(true);
  view.play(logical.x, logical.x + 100, logical.y, logical.height, ratio, logical.screen);
  EXPECT_FALSE(view.sheet().isVisible());
}

}  // namespace

namespace vesk::app::testing {

TEST_F(ControllerTest, TheRealPassCorrectsWithTheWordListTidiesAndGivesTheInputBackWhenLayoutFails) {
  serve({});
  auto terms = std::make_shared<ProtectedTerms>();
  // Pass and word list share one terms object. The pass has to be in place before build() makes
  // the controller, while the list can be tied to the terms only afterwards, because the
  // vocabulary belongs to the controller.
  passes = real_text_passes(terms);
  build();
  follow_word_list(*controller->vocabulary, terms);
  ASSERT_TRUE(controller->vocabulary->add(QStringLiteral("Kubernetes"), QStringLiteral("manual"),
                                          QStringLiteral("cube netties")));
  ASSERT_TRUE(controller->vocabulary->add(QStringLiteral("ספרה"), QStringLiteral("manual"), QStringLiteral("ספר")));
  controller->cleanup_mode = QStringLiteral("exact");

  const speech::gemini::Refine pass = controller->build_refine();
  ASSERT_TRUE(static_cast<bool>(pass));
  auto run = [&](const QString& text, const QString& language) {
    const auto result = pass(text, language);
    EXPECT_TRUE(std::holds_alternative<speech::Refined>(result));
    return std::get<speech::Refined>(result);
  };
  const speech::Refined english = run(QStringLiteral("uh the Cube Netties cluster is up"), QStringLiteral("en-US"));
  // Both fields carry the correction, but text alone has lost the "uh". The stored form "cube
  // netties" also matched the capitalised words, so letter case does not count.
  EXPECT_EQ(english.spoken, "uh the Kubernetes cluster is up");  // corrected, not yet tidied
  EXPECT_EQ(english.text, "the Kubernetes cluster is up");
  EXPECT_FALSE(english.laid_out);

  // A Hebrew form behind a prefix, until the owner's list holds the longer word.
  EXPECT_EQ(run(QStringLiteral("ומספר"), QStringLiteral("he-IL")).text, QStringLiteral("ומספרה"));
  // Until here the input was read as two prefix letters and the listed form ספר, which became
  // ספרה. With מספר in the list the same input is one prefix letter and a whole word, and stays
  // unchanged. The pass built earlier picks up the new word without being built again.
  ASSERT_TRUE(controller->vocabulary->add(QStringLiteral("מספר"), QStringLiteral("manual")));
  EXPECT_EQ(run(QStringLiteral("ומספר"), QStringLiteral("he-IL")).text, QStringLiteral("ומספר"));
  {
    std::lock_guard lock(controller->pass->_pass_lock);
    // Three runs but two corrections, since the last Hebrew run changed nothing. The pair keeps
    // the words as they came in, not the stored lower-case form. The braces release the lock
    // before the next pass runs.
    ASSERT_EQ(controller->pass->applied.size(), 2u);
    EXPECT_EQ(controller->pass->applied[0], std::make_pair(QStringLiteral("Cube Netties"), QStringLiteral("Kubernetes")));
  }

  // Layout through the real attempt: a backend that cannot be reached gives the text back, and the
  // attempt, which may have reached it, is kept for the cost records.
  controller->prose = true;
  const speech::gemini::Refine laid = controller->build_refine();
  const auto result = laid(QStringLiteral("Dear team the draft is ready"), QStringLiteral("en-US"));
  ASSERT_TRUE(std::holds_alternative<speech::Refined>(result));
  EXPECT_EQ(std::get<speech::Refined>(result).text, "Dear team the draft is ready");
  EXPECT_FALSE(std::get<speech::Refined>(result).laid_out);
  std::lock_guard lock(controller->pass->_pass_lock);
  ASSERT_EQ(controller->pass->layout_runs.size(), 1u);
  // The caller still receives an ordinary Refined; the failure shows in laid_out being false and
  // in this record, which is kept although nothing was accepted.
  EXPECT_EQ(controller->pass->layout_runs[0].status, "cancelled");
  EXPECT_FALSE(controller->pass->layout_runs[0].accepted);
}

}  // namespace vesk::app::testing
