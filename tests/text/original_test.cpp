// Get original on the simulated desktop: the offer's life, the checks before the one replacement,
// settling, and the caret put after the passage when a replacement did not land.
#include "region_fixture.h"

#include "text/original.h"
#include "text/qt_region.h"
#include "text/word_region.h"

namespace le = vesk::live_edit;
namespace orig = vesk::original;
using vesk::sim::PasteMode;

namespace vesk::test {
namespace {

// Drives whole restores on a simulated desktop: placed() pastes a polished passage into a field
// and wraps its region in an offer, begin_restore sends the original back, restore_settled reports
// the outcome, and collapse_selection puts the caret behind the passage. Time moves only when a
// test advances the scheduler, which also moves the clock that offers are measured against. Blocks
// within one test share the desktop and the paste counter, so counts carry over from one block to
// the next.
class OriginalTest : public RegionTest {
 public:
  // A polished passage placed and confirmed through a UI Automation region.
  orig::OriginalOffer placed(const QString& original = "we meet at ten", const QString& polished = "We meet at 10.") {
    // The passage lands behind the five characters of "Note:" with a separating space, so it
    // occupies 5 to 20: the space plus the 14 characters of the default polished text.
    add_field(u"Note:");
    const platform::Target target = capture();
    auto region = le::AccessibleRegion::open(target, env);
    region->update(polished);
    scheduler->advance(0.035);
    EXPECT_TRUE(region->tracked);
    EXPECT_TRUE(region->confirmed_after.has_value());
    return orig::make_offer(region, target, original, polished, "formal", QString("h1"), *clock);
  }
  // The cast to a reference throws std::bad_cast for a region of another kind, so this serves only
  // offers made by placed().
  le::AccessibleRegion& accessible(const orig::OriginalOffer& offer) {
    return dynamic_cast<le::AccessibleRegion&>(*offer.region);
  }
};

TEST_F(OriginalTest, OfferLivesFifteenSecondsInTheSameField) {
  auto offer = placed();
  EXPECT_EQ(offer.shown_at, clock->monotonic());
  // The lifetime excludes its end: 14.9 s after shown_at the offer stands, at exactly 15.0 s it is
  // gone.
  EXPECT_EQ(orig::still_offered(offer, offer.shown_at + 14.9), std::nullopt);
  EXPECT_EQ(orig::still_offered(offer, offer.shown_at + 15.0), QString("expired"));
  desk->focus(add_other_window());
  // One second is well inside the lifetime, so the reason can only come from the focus change.
  EXPECT_EQ(orig::still_offered(offer, offer.shown_at + 1.0), QString("focus"));
  EXPECT_FALSE(orig::handles_same(offer.target));
}

TEST_F(OriginalTest, RestoreIsSentOnceAndSettlesWhenTheEditorConfirms) {
  auto offer = placed();
  // Set after placed(), so that the first paste lands normally and only the restore is held back.
  set_paste_mode(PasteMode::Late);
  // Moves the clock off shown_at, so that restore_started can be told apart from it.
  scheduler->advance(0.5);
  EXPECT_EQ(orig::begin_restore(offer, *clock), std::nullopt);
  EXPECT_TRUE(offer.restoring);
  EXPECT_EQ(offer.restore_started, clock->monotonic());
  EXPECT_EQ(pastes_sent(), 2u);
  EXPECT_TRUE(accessible(offer).reselected);
  // A second click while the first replacement is pending changes nothing.
  EXPECT_EQ(orig::begin_restore(offer, *clock), QString("region"));
  EXPECT_EQ(pastes_sent(), 2u);

  scheduler->advance(0.2);
  EXPECT_EQ(orig::restore_settled(offer, clock->monotonic()), std::nullopt);
  editors->deliver_late();
  scheduler->advance(0.2);
  EXPECT_EQ(field_value(), "Note: we meet at ten");
  EXPECT_EQ(orig::restore_settled(offer, clock->monotonic()), std::optional<bool>(true));
}

TEST_F(OriginalTest, RefusalsTouchNothing) {
  {
    SCOPED_TRACE("field gained a character");
    auto offer = placed();
    editors->type(u"!");
    EXPECT_EQ(orig::begin_restore(offer, *clock), QString("changed"));
    EXPECT_FALSE(offer.restoring);
    EXPECT_EQ(pastes_sent(), 1u);
  }
  {
    SCOPED_TRACE("password field focused in the same window");
    auto offer = placed();
    desk->edit([&] { field->spec.is_password = true; });
    EXPECT_EQ(orig::begin_restore(offer, *clock), QString("password"));
    EXPECT_FALSE(orig::collapse_selection(offer));
    // The count runs on from the block above: one paste from each of the two placed() calls, none
    // from a restore.
    EXPECT_EQ(pastes_sent(), 2u);
  }
  {
    SCOPED_TRACE("expired");
    auto offer = placed();
    scheduler->advance(15.0);
    EXPECT_EQ(orig::begin_restore(offer, *clock), QString("expired"));
  }
  {
    SCOPED_TRACE("region failed");
    auto offer = placed();
    accessible(offer).error = QString("The editor did not confirm the live update");
    EXPECT_EQ(orig::begin_restore(offer, *clock), QString("region"));
  }
}

TEST_F(OriginalTest, AFailedOrUnconfirmedReplacementLeavesTheCaretAfterThePassage) {
  {
    SCOPED_TRACE("still pending at 3 s");
    auto offer = placed();
    set_paste_mode(PasteMode::Ignore);
    EXPECT_EQ(orig::begin_restore(offer, *clock), std::nullopt);
    // The tracked passage was selected for the paste, which never landed.
    EXPECT_EQ(field_selection(), std::make_pair(5, 20));
    // The wait ends 3.0 s after restore_started: at 2.9 there is no verdict yet, at 3.0 the
    // verdict is false.
    EXPECT_EQ(orig::restore_settled(offer, offer.restore_started + 2.9), std::nullopt);
    EXPECT_EQ(orig::restore_settled(offer, offer.restore_started + 3.0), std::optional<bool>(false));
    EXPECT_TRUE(orig::collapse_selection(offer));
    EXPECT_EQ(field_selection(), std::make_pair(20, 20));
    EXPECT_EQ(field_value(), "Note: We meet at 10.");
    scheduler->advance(10);
    EXPECT_EQ(orig::restore_settled(offer, clock->monotonic()), std::optional<bool>(false));
  }
  {
    SCOPED_TRACE("update refused");
    auto offer = placed();
    desk->set_key_down(0xA0, true);  // Shift held through the wait
    EXPECT_EQ(orig::begin_restore(offer, *clock), QString("update"));
    // Unlike the refusals that touch nothing, this one comes after the passage was selected, so
    // restoring is set and the selection still has to be collapsed.
    EXPECT_TRUE(offer.restoring);
    EXPECT_EQ(field_selection(), std::make_pair(5, 20));
    EXPECT_TRUE(orig::collapse_selection(offer));
    EXPECT_EQ(field_selection(), std::make_pair(20, 20));
    desk->set_key_down(0xA0, false);
    // Another window: nothing is touched.
    desk->focus(add_other_window());
    EXPECT_FALSE(orig::collapse_selection(offer));
  }
}

TEST_F(OriginalTest, RenderedRestoreWithOneLineBreakFewerStillHolds) {
  auto offer = placed("first\n\nsecond", "First.\nSecond.");
  set_paste_mode(PasteMode::OneLineBreak);
  EXPECT_EQ(orig::begin_restore(offer, *clock), std::nullopt);
  scheduler->advance(0.035);
  EXPECT_EQ(offer.region->text, " first\nsecond");
  // The leading space and the two breaks rendered as one are both tolerated; a break turned into a
  // space, as in the last check, is not.
  EXPECT_TRUE(orig::holds(*offer.region, "first\n\nsecond"));
  EXPECT_EQ(orig::restore_settled(offer, clock->monotonic()), std::optional<bool>(true));
  EXPECT_FALSE(orig::holds(*offer.region, "first second"));
}

TEST_F(OriginalTest, WordAndPracticeBoxRegionsSettleAtOnce) {
  add_field(u"");
  word->set_running(true);
  word->open_document(u"C:\\Docs\\a.docx", u"Note:\r");
  word->set_selection(5, 5);
  word->set_active_window(window);
  const platform::Target target = capture();
  auto region = std::make_shared<le::WordRegion>(target);
  region->update("We meet at 10.\nBring it.");
  auto offer = orig::make_offer(region, target, "we meet at ten\nbring it", "We meet at 10.\nBring it.", "formal",
                                std::nullopt, *clock);
  // The scheduler is not advanced between this call and the next, so the region must already hold
  // the original when begin_restore returns.
  EXPECT_EQ(orig::begin_restore(offer, *clock), std::nullopt);
  EXPECT_EQ(orig::restore_settled(offer, clock->monotonic()), std::optional<bool>(true));
  EXPECT_EQ(QString::fromStdU16String(word->document_text()), "Note: we meet at ten\rbring it\r");
  // Moves the selection off the passage, so the caret position below has to come from the region
  // and not from the end of the current selection, which is 3.
  word->set_selection(0, 3);
  EXPECT_TRUE(orig::collapse_selection(offer));
  EXPECT_EQ(word->selection(), std::make_pair(29, 29));

  // The practice box: the cursor goes to the larger end of its selection.
  class Box final : public le::PracticeBox {
   public:
    // The cursor starts at -1, a value no selection end can have, so a missing set_cursor call
    // would show.
    int start = 2, end = 6, cursor = -1;
    QString plain_text() const override { return "abcdefgh"; }
    int selection_start() const override { return start; }
    int selection_end() const override { return end; }
    bool has_focus() const override { return true; }
    int replace(int, int, const QString&) override { return 0; }
    void set_cursor(int position) override { cursor = position; }
    const void* editor() const override { return this; }
  };
  // The test keeps its own pointer to the box, because the cursor is read from it after the region
  // has used it.
  auto box = std::make_shared<Box>();
  auto qt = std::make_shared<le::QtRegion>(box, target);
  auto qt_offer = orig::make_offer(qt, target, "a", "b", "formal", std::nullopt, *clock);
  EXPECT_TRUE(orig::collapse_selection(qt_offer));
  EXPECT_EQ(box->cursor, 6);
}

}  // namespace
}  // namespace vesk::test
