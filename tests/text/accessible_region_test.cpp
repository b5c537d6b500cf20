// The UI Automation region on the simulated desktop: opening by stages, one paste, confirmation,
// the rebuilt range, the clipboard given back, and every refusal leaving the field untouched.
#include "region_fixture.h"

#include "platform/os/clipboard.h"
#include "text/qt_region.h"
#include "text/word_region.h"

namespace le = vesk::live_edit;
using vesk::sim::PasteMode;

namespace vesk::test {
namespace {

// Exercises the UI Automation region from opening to restored clipboard on a simulated desktop
// whose field, keyboard, clipboard and clock come from the fixture. A typical test fills a field,
// captures and opens a region, calls update to put the passage on the clipboard and send the paste
// keys, then advances the scheduler to reach the confirmation readings and the later clipboard
// restore. Nothing is confirmed or restored until that advance, so checks placed before it see the
// pending state. Refusals are checked through the exception, the logged line, the paste count and
// the clipboard sequence number together. The member hook lets a table case break something
// between capture and open.
class AccessibleRegionTest : public RegionTest {
 public:
  // Runs once between capture and open, then is cleared by the loop that uses it, so one case's
  // sabotage can't leak into the next.
  std::function<void()> after_capture;
};

TEST_F(AccessibleRegionTest, NormalFieldTakesOnePasteIsConfirmedAndGetsTheClipboardBack) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_clipboard" : "restore");
    desk->clear_rules();
    le::set_keep_clipboard(keep);
    add_field(u"Hello");
    clipboard->copy_text(u"owner's earlier copy");
    // The count carries over from the first pass of the loop to the second, so each pass compares
    // against its own starting value.
    const auto before_calls = pastes_sent();

    auto region = open_region();
    // The caret sits at the end of "Hello" with no space before it, so the region supplies one.
    // The 14 characters of the passage become 15 on the clipboard, which is the chars=15 in the
    // log below.
    EXPECT_EQ(region->separator, " ");
    EXPECT_EQ(region->prefix, "Hello");
    EXPECT_FALSE(region->pending);
    region->update("this is a test");

    // Exactly one SendInput of four key events: Ctrl down, V down, V up, Ctrl up.
    const auto calls = desk->send_input_calls();
    ASSERT_EQ(calls.size(), before_calls + 1);
    const auto& batch = calls.back();
    ASSERT_EQ(batch.size(), 4u);
    const int vks[] = {17, 86, 86, 17};
    const bool ups[] = {false, false, true, true};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(batch[i].u.ki.wVk, vks[i]);
      EXPECT_EQ((batch[i].u.ki.dwFlags & os::KEYEVENTF_KEYUP) != 0, ups[i]);
    }
    EXPECT_TRUE(region->pending);
    EXPECT_EQ(field_value(), "Hello this is a test");

    // Confirmed at the first reading, 35 ms later.
    scheduler->advance(0.034);
    // One millisecond short of the first reading. Together with the next advance (0.034 + 0.001)
    // this pins the reading to 35 ms instead of merely "soon".
    EXPECT_TRUE(region->pending);
    scheduler->advance(0.001);
    EXPECT_FALSE(region->pending);
    EXPECT_EQ(region->attempts, 1);
    ASSERT_TRUE(region->confirmed_after.has_value());
    EXPECT_NEAR(*region->confirmed_after, 0.035, 1e-6);
    EXPECT_TRUE(region->tracked);
    EXPECT_EQ(region->text, " this is a test");
    // The rebuilt range has to cover the separator as well as the words, because a later update
    // replaces whatever this range spans. The argument -1 asks UI Automation for the text without
    // a length limit.
    EXPECT_EQ(QString::fromStdU16String(region->range->text(-1)), " this is a test");
    EXPECT_TRUE(region->valid());
    EXPECT_EQ(region->expected, "Hello this is a test");

    // The passage stays on the clipboard for 400 ms, then the owner's copy is back (or kept).
    EXPECT_EQ(clipboard_text(), " this is a test");
    // Counted from the confirmation, 0.399 s stays just inside the 400 ms and the next 0.002 s
    // steps just past it, so a restore that is early or late by more than that fails here.
    scheduler->advance(0.399);
    EXPECT_EQ(clipboard_text(), " this is a test");
    scheduler->advance(0.002);
    EXPECT_EQ(clipboard_text(), keep ? QString(" this is a test") : QString("owner's earlier copy"));
    // Runs well past the eight seconds used for failed pastes, so a leftover timer that pasted
    // again or rewrote the clipboard would show up in the next two checks.
    scheduler->advance(10);
    EXPECT_EQ(clipboard_text(), keep ? QString(" this is a test") : QString("owner's earlier copy"));
    EXPECT_EQ(pastes_sent(), before_calls + 1);
    EXPECT_TRUE(logged("paste: sent chars=15 keys=- reselected=False"));
    EXPECT_TRUE(logged("paste: confirmed after="));
    EXPECT_TRUE(log_line("paste: confirmed after=").endsWith("attempts=1 chars=15"));
    // Without this the second pass could find the first pass's log lines and succeed on them.
    lines.clear();
  }
}

TEST_F(AccessibleRegionTest, PassageOnTheClipboardStaysOutOfHistoryAndCloudAndOwnerFormatsReturnByteForByte) {
  add_field(u"Hi");
  const os::ClipFormat html = clipboard->format_of(u"HTML Format");
  // The HTML blob holds 0 and 255 on purpose: a save that treated the bytes as text or stopped at
  // a zero would not return them intact.
  const std::vector<std::pair<os::ClipFormat, os::Blob>> owner{
      {os::CF_UNICODETEXT, sim::SimClipboard::utf16_blob(u"mine")}, {html, os::Blob{1, 2, 3, 0, 255}}};
  clipboard->copy_formats(owner);
  auto region = open_region();
  region->update("there");

  // Read before time advances, so the restore has not been written yet and the single entry is the
  // region's own write.
  const auto writes = clipboard->writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto& formats = writes.front().formats;
  // Returns nullopt for a format that was not written, which keeps "absent" distinct from "present
  // but empty". The monitor exclusion below is checked for presence alone.
  auto value_of = [&](os::ClipFormat f) -> std::optional<os::Blob> {
    for (const auto& [format, blob] : formats)
      if (format == f) return blob;
    return std::nullopt;
  };
  EXPECT_EQ(value_of(os::CF_UNICODETEXT), sim::SimClipboard::utf16_blob(u" there"));
  EXPECT_TRUE(value_of(clipboard->format_of(os::EXCLUDE_FROM_MONITORS)).has_value());
  // Windows reads these two formats as a 32-bit number, where zero means no. Four zero bytes
  // therefore keep the passage out of clipboard history and, on the next line, out of cloud sync.
  EXPECT_EQ(value_of(clipboard->format_of(os::CAN_INCLUDE_IN_HISTORY)), (os::Blob{0, 0, 0, 0}));
  EXPECT_EQ(value_of(clipboard->format_of(os::CAN_UPLOAD_TO_CLOUD)), (os::Blob{0, 0, 0, 0}));

  scheduler->advance(1.0);
  // Compares the complete list, so a dropped format, a changed byte, a different order or one of
  // the region's marker formats left behind would all fail.
  EXPECT_EQ(clipboard->contents(), owner);
}

TEST_F(AccessibleRegionTest, SelectionIsReplacedExactlyAndASecondUpdateWhilePendingDoesNothing) {
  // Offsets are half-open: in "Say hello there" the h is at 4 and the space after the o at 9, so
  // {4, 9} is exactly "hello".
  add_field(u"Say hello there", {{4, 9}});
  auto region = open_region();
  EXPECT_EQ(region->original, "hello");
  // No space is added around a replaced selection; the surrounding text already has its own. An
  // extra one would give "Say  goodbye there".
  EXPECT_EQ(region->separator, "");
  region->update("goodbye");
  // The owner's selection was still in place at the first paste, so the region had no need to
  // select anything itself.
  EXPECT_FALSE(region->reselected);
  EXPECT_EQ(field_value(), "Say goodbye there");
  region->update("never");  // pending: ignored
  // The ignored call must not be queued either. The count of 2 at the end of the test shows that
  // "never" was not sent later.
  EXPECT_EQ(pastes_sent(), 1u);
  scheduler->advance(0.035);
  EXPECT_EQ(region->text, "goodbye");
  EXPECT_TRUE(region->tracked);

  // A second update (Get original) first selects the tracked passage, the caret being after it.
  region->update("hello");
  EXPECT_TRUE(region->reselected);
  // The tracked range now covers "goodbye", so selecting it and pasting "hello" restores the
  // sentence. Pasting at the caret instead would give "Say goodbyehello there".
  EXPECT_EQ(field_value(), "Say hello there");
  scheduler->advance(0.035);
  EXPECT_EQ(region->text, "hello");
  EXPECT_EQ(pastes_sent(), 2u);
  // One clipboard save only: the clipboard was still the region's own at the second paste.
  EXPECT_TRUE(logged("paste: sent chars=5 keys=- reselected=True"));
}

// Each row builds a scene that stops opening at a known stage. The loop checks the stage, the
// sentence, the log line and that neither a paste nor a clipboard write happened.
TEST_F(AccessibleRegionTest, OpeningStagesRefuseWithFixedSentencesAndWriteNothing) {
  // The scene receives the test object because it needs the fixture's helpers and may set
  // after_capture. The stage and error strings are compared literally, so rewording either one
  // means changing this table too.
  struct Case {
    const char* name;
    std::function<void(AccessibleRegionTest&)> scene;
    const char* stage;
    const char* error;
  };
  const std::vector<Case> cases{
      {"no automation",
       [](AccessibleRegionTest& t) {
         t.add_field(u"Hello");
         // Capture needs automation to work, so the binding is removed only afterwards. Doing it
         // directly in the scene would break the capture instead of the open.
         t.after_capture = [&t] {
           // The binding is gone and regenerates incomplete.
           t.desk->unload_binding(sim::UIA_BINDING_NAME);
           t.desk->seed_cached_binding(false);
           t.desk->set_generation_complete(false);
         };
       },
       "automation", "UiaModuleError"},
      {"no focus: WinUI host without an editor",
       [](AccessibleRegionTest& t) {
         t.add_field(u"Hello", {}, [](sim::ElementSpec& e) {
           e.class_name = u"Microsoft.UI.Content.DesktopChildSiteBridge";
           e.control_type = os::UIA_PaneControlTypeId;
           // Removing the text provider leaves the focused host as a bare pane, so the region has
           // to look inside it for an editor, and here there is none.
           e.text.reset();
         });
       },
       "focus", "ValueError: No stable focused editor in the embedded window"},
      {"WinUI host with two focused editors",
       [](AccessibleRegionTest& t) {
         auto host = t.add_field(u"", {}, [](sim::ElementSpec& e) {
           e.class_name = u"Microsoft.UI.Content.DesktopChildSiteBridge";
           e.control_type = os::UIA_PaneControlTypeId;
           e.text.reset();
         });
         // The editors get runtime ids ending in 100 and 101 and both claim the keyboard focus.
         // With two equal candidates the region has to refuse, since picking one could put the
         // words in the wrong place.
         for (int i = 0; i < 2; ++i) {
           sim::ElementSpec editor;
           editor.control_type = os::UIA_EditControlTypeId;
           editor.has_keyboard_focus = true;
           editor.runtime_id = os::RuntimeId{42, 9, 4, 100 + i};
           editor.text = sim::TextSpec{};
           t.desk->add_element(host, editor);
         }
       },
       "focus", "ValueError: More than one focused editor in the embedded window"},
      {"password field",
       [](AccessibleRegionTest& t) { t.add_field(u"hunter2", {}, [](sim::ElementSpec& e) { e.is_password = true; }); },
       "password", "TargetChanged: Cannot write in a password field"},
      {"no text pattern",
       [](AccessibleRegionTest& t) { t.add_field(u"", {}, [](sim::ElementSpec& e) { e.text.reset(); }); },
       "text-pattern", "ValueError: NULL COM pointer access"},
      {"two selections", [](AccessibleRegionTest& t) { t.add_field(u"one two three", {{0, 3}, {8, 13}}); },
       "selection", "TargetChanged: Choose one editable text field"},
      {"patterns cannot be aligned",
       [](AccessibleRegionTest& t) {
         // The value pattern leaves out the embedded object while the text keeps it, and the caret
         // at 3 sits before the B. A similar field with its caret at the very end does open, as
         // the rendering test further down shows.
         t.add_field(u"Hello", {}, [](sim::ElementSpec& e) {
           e.text->value = u"A\uFFFC\nB";
           e.text->selections = {{3, 3}};
           e.text->value_hides_objects = true;
         });
       },
       "logical-range", "TargetChanged: This field cannot expose a consistent text range"},
      {"too long",
       [](AccessibleRegionTest& t) { t.add_field(std::u16string(200001, u'a')); }, "too-long",
       "TargetChanged: This editor exposes too much text for safe live updates"},
  };
  // Scenes run in order on one desktop and one log, so each pass begins by clearing rules and ends
  // by undoing what a scene may have changed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk->clear_rules();
    c.scene(*this);
    clipboard->copy_text(u"kept");
    // Taken after the copy, so any clipboard write during open would change the number, even one
    // that put the same text back.
    const auto sequence = clipboard->clipboard_sequence_number();
    const auto sent = pastes_sent();
    const platform::Target target = capture();
    if (after_capture) after_capture();
    after_capture = nullptr;
    try {
      le::AccessibleRegion::open(target, env);
      // Reached only if open returned. Without it a region that opened by mistake would skip the
      // catch block, and with it the checks of stage and error.
      ADD_FAILURE() << "opened";
    } catch (const le::RegionRefused& refused) {
      EXPECT_EQ(refused.stage(), c.stage);
      // Compares the rendered form, type name plus sentence, because that same string also closes
      // the log line checked below.
      EXPECT_EQ(le::safe_error(std::make_exception_ptr(refused)), c.error);
    }
    EXPECT_EQ(pastes_sent(), sent);
    EXPECT_EQ(clipboard->clipboard_sequence_number(), sequence);
    EXPECT_TRUE(logged(QStringLiteral("field: refused app=editor.exe stage=%1 ").arg(c.stage)));
    EXPECT_TRUE(log_line("field: refused").endsWith(QStringLiteral("error=") + c.error));
    lines.clear();
    // Undoes the first case, which left binding generation incomplete and the cached binding
    // unusable. Otherwise the following cases would stop at "automation" before reaching their own
    // stage.
    desk->set_generation_complete(true);
    desk->seed_cached_binding(true);
  }
}

TEST_F(AccessibleRegionTest, ChangedIdentityRefusesAndExactlyTheLimitIsAccepted) {
  // Exactly 200000 characters must open, while the table above refuses 200001, so the two tests
  // together fix the limit to the character.
  add_field(std::u16string(200000, u'a'));
  auto region = open_region();
  EXPECT_EQ(region->stage, "logical-range");
  EXPECT_EQ(region->control_type, os::UIA_EditControlTypeId);
  // With the caret at the end of the text the prefix is the whole document, hence doc and prefix
  // both 200000 and suffix 0. 50004 is UI Automation's number for an edit control.
  EXPECT_TRUE(logged("field: ready app=editor.exe control=50004 value=True doc=200000 prefix=200000 selected=0 suffix=0"));

  // The focused element is another element than the captured one.
  const platform::Target target = capture();
  sim::ElementSpec other;
  other.control_type = os::UIA_EditControlTypeId;
  other.runtime_id = os::RuntimeId{42, 7, 4, 999};
  other.text = sim::TextSpec{};
  // Focus moves to a new element inside the same window after the capture. The window alone would
  // still match, so it is the runtime id that has to reveal the difference.
  desk->set_focused_element(desk->add_element(desk->window_element(control), other));
  try {
    le::AccessibleRegion::open(target, env);
    ADD_FAILURE() << "opened";
  } catch (const le::RegionRefused& refused) {
    EXPECT_EQ(refused.stage(), "identity");
    // The refusal still carries the control type of the element it met, so the log can describe
    // the field even though no region exists.
    EXPECT_EQ(refused.control_type(), os::UIA_EditControlTypeId);
    EXPECT_EQ(le::safe_error(refused.failure()), "TargetChanged: The writing field changed");
  }
  // A target captured without an identity cannot be checked either.
  platform::Target plain = target;
  plain.identity.clear();
  EXPECT_THROW(le::AccessibleRegion::open(plain, env), le::RegionRefused);
}

// Both passes let the paste vanish. They differ in whether the owner copies something during the
// eight seconds, which decides whether the restore may write.
TEST_F(AccessibleRegionTest, IgnoredPasteFailsAfterTheConfirmTimeAndGivesTheClipboardBackAfterEightSeconds) {
  for (const bool copied_meanwhile : {false, true}) {
    SCOPED_TRACE(copied_meanwhile ? "owner copied meanwhile" : "clipboard untouched");
    add_field(u"Hello");
    set_paste_mode(PasteMode::Ignore);
    clipboard->copy_text(u"earlier");
    const auto sent = pastes_sent();
    auto region = open_region();
    region->update("lost words");

    // 2.49 s and then 2.54 s bracket the 2.5 s confirmation time, so the region must still be
    // waiting at the first check and have given up by the second.
    scheduler->advance(2.49);
    EXPECT_TRUE(region->pending);
    EXPECT_FALSE(region->error.has_value());
    scheduler->advance(0.05);
    EXPECT_FALSE(region->pending);
    ASSERT_TRUE(region->error.has_value());
    EXPECT_EQ(*region->error, "The editor did not confirm the live update");
    ASSERT_TRUE(region->invalid_reason.has_value());
    // Copied now because the later valid() call replaces the long diagnostic with the short
    // "error:" form, as the check after it shows.
    const QString reason = *region->invalid_reason;
    EXPECT_TRUE(reason.startsWith("confirm: TargetChanged: The editor did not confirm the live update waited=2.5"))
        << reason.toStdString();
    // Lengths and flags stand in for the text. "Hello" gives doc=5, and the passage with its added
    // space is 1 + 4 + 1 + 5 = 11, hence wanted=11.
    EXPECT_TRUE(reason.contains(" doc=5 before=5 wanted=11 prefix=True suffix=True passage=missing visible=differs "
                                "selections=1 collapsed=True keys=- reselected=False fg=True focus=True clip=True"))
        << reason.toStdString();
    EXPECT_TRUE(reason.contains(" clip_now=ours changed=never ")) << reason.toStdString();
    // The shape replaces each run of letters by x and names the space by its code point, so the
    // reason shows how the text was laid out without containing the owner's words. "Hello lost
    // words" becomes x <0020> x <0020> x, and the unchanged field is a single x.
    EXPECT_TRUE(reason.contains(" soft=no shape_wanted=[x <0020> x <0020> x] shape_actual=[x]")) << reason.toStdString();
    // Readings come every 35 ms, so 2.5 s leaves room for about 71 of them. The lower bound of 70
    // tolerates the edge while still catching a loop that slows down or stops early.
    EXPECT_GE(region->attempts, 70);
    EXPECT_FALSE(region->valid());
    EXPECT_EQ(*region->invalid_reason, "error:The editor did not confirm the live update");
    EXPECT_EQ(field_value(), "Hello");
    EXPECT_EQ(pastes_sent(), sent + 1);  // nothing else was sent

    // The passage stays on the clipboard while the card offers it for copying.
    if (copied_meanwhile) clipboard->copy_text(u"copied later");
    // The failure fell near 2.5 s, so the restore is due near 10.5 s. This advance reaches 10.44 s
    // and the next one 10.64 s, one on each side.
    scheduler->advance(7.9);
    EXPECT_EQ(clipboard_text(), copied_meanwhile ? "copied later" : " lost words");
    scheduler->advance(0.2);
    EXPECT_EQ(clipboard_text(), copied_meanwhile ? "copied later" : "earlier");
    // The saved copy is released once it has been written back. When the owner copied something
    // newer, the restore is skipped and the saved copy stays, so the newer text survives.
    EXPECT_EQ(region->saved.has_value(), copied_meanwhile);
    EXPECT_TRUE(logged("paste never landed: watched 8s, field unchanged"));
    lines.clear();
  }
}

TEST_F(AccessibleRegionTest, WinUiHostWithOneFocusedEditorTakesThePasteInThatEditor) {
  auto host = add_field(u"", {}, [](sim::ElementSpec& e) {
    e.class_name = u"Microsoft.UI.Content.DesktopChildSiteBridge";
    e.control_type = os::UIA_PaneControlTypeId;
    e.text.reset();
  });
  // Built by hand inside the host, so everything a plain field would need (control type, focus,
  // runtime id, caret and value pattern) has to be set here.
  sim::ElementSpec editor;
  editor.control_type = os::UIA_EditControlTypeId;
  editor.has_keyboard_focus = true;
  editor.runtime_id = os::RuntimeId{42, 9, 4, 77};
  sim::TextSpec text;
  text.value = u"Reply:";
  text.selections = {{6, 6}};
  text.value_pattern = true;
  editor.text = text;
  auto inner = desk->add_element(host, editor);
  auto region = open_region();
  // The region must rebind from the captured host to the inner editor. Later identity checks
  // compare against this id, and the host's id would not match the element that takes the paste.
  EXPECT_EQ(region->target.identity, (os::RuntimeId{42, 9, 4, 77}));
  region->update("on my way");
  scheduler->advance(0.035);
  EXPECT_TRUE(region->confirmed_after.has_value());
  QString value;
  desk->edit([&] { value = QString::fromStdU16String(inner->spec.text->value); });
  EXPECT_EQ(value, "Reply: on my way");
}

TEST_F(AccessibleRegionTest, ClipboardComesBackEvenWhenTheCallerDropsTheFailedRegion) {
  add_field(u"Hello");
  set_paste_mode(PasteMode::Ignore);
  clipboard->copy_text(u"earlier");
  // A weak pointer observes the region's lifetime without extending it; a shared one would hide
  // whether the region keeps itself alive.
  std::weak_ptr<le::AccessibleRegion> watched;
  {
    auto region = open_region();
    watched = region;
    region->update("words");
    scheduler->advance(2.6);
    EXPECT_TRUE(region->error.has_value());
  }  // the caller lets go of the failed region, as the Controller does
  // The pending restore has to hold the region, because the saved clipboard would be lost with it.
  EXPECT_FALSE(watched.expired());
  scheduler->advance(8.0);
  EXPECT_EQ(clipboard_text(), "earlier");
  EXPECT_TRUE(logged("paste never landed: watched 8s, field unchanged"));
  // Once the restore has run nothing may hold the region any longer, so this also catches a
  // reference cycle between region and scheduler.
  EXPECT_TRUE(watched.expired());
}

TEST_F(AccessibleRegionTest, NextDictationWithinTheEightSecondsStillGivesTheOwnersClipboardBack) {
  // The first placement fails; its passage stays on the clipboard for the card.
  add_field(u"Hello");
  set_paste_mode(PasteMode::Ignore);
  clipboard->copy_text(u"owner's copy");
  // The returned pointer is a temporary, so the caller lets go of the first region as soon as
  // update returns.
  open_region()->update("first try");
  scheduler->advance(2.6);
  EXPECT_EQ(clipboard_text(), " first try");

  // The owner dictates again at once, into another field that takes it.
  add_field(u"Hi");
  auto second = open_region();
  second->update("second try");
  scheduler->advance(0.035);
  EXPECT_TRUE(second->confirmed_after.has_value());
  scheduler->advance(0.4);
  // The second region found " first try" on the clipboard when it pasted. Saving that as the
  // owner's copy would return the wrong text, so the original has to be handed on from the first
  // region.
  EXPECT_EQ(clipboard_text(), "owner's copy");
  // The first region's eight-second restore falls due inside this stretch. It must not write again
  // or bring back the failed passage.
  scheduler->advance(10);
  EXPECT_EQ(clipboard_text(), "owner's copy");
  // No callback may be left waiting, which shows that the timers of both regions have ended.
  EXPECT_EQ(scheduler->waiting(), 0u);
}

TEST_F(AccessibleRegionTest, EditorsThatRenderThePasteTheirOwnWayStillConfirm) {
  // The passage is what update receives, rendered is what the region should hold afterwards, and
  // field is the whole document as the region reads it. Selections count UTF-16 units, so the
  // caret after "Hi " and a smiley is 3 + 2 = 5.
  struct Case {
    const char* name;
    PasteMode mode;
    std::u16string value;
    std::pair<int, int> selection;
    bool hides_objects;
    QString passage;
    QString rendered;
    QString field;
  };
  // Each row changes one thing between sent and shown text. In the first, " one\n\ntwo" is sent
  // and " one\ntwo" appears. In the third the paste is intact but the space before "world" goes,
  // giving "testworld", so the text after the caret differs from what was read at opening.
  const std::vector<Case> cases{
      {"two line breaks as one", PasteMode::OneLineBreak, u"Hi", {2, 2}, false, "one\n\ntwo", " one\ntwo", "Hi one\ntwo"},
      {"objects and widget breaks", PasteMode::Normal, u"A\uFFFC\nBCD", {6, 6}, true, "more words", " more words",
       "ABCD more words"},
      {"a space dropped after the caret", PasteMode::DropSpaceAfter, u"Hello world", {5, 5}, false, "this is a test",
       " this is a test", "Hello this is a testworld"},
      {"a leading space dropped", PasteMode::DropLeadingSpace, u"Hello", {5, 5}, false, "this", "this", "Hellothis"},
      // The range is rebuilt by characters: the smiley is one character of two UTF-16 units.
      {"a character outside the BMP", PasteMode::Normal, u"Hi \U0001F600", {5, 5}, false,
       QString::fromUtf8("smile \xF0\x9F\x98\x80 now"), QString::fromUtf8(" smile \xF0\x9F\x98\x80 now"),
       QString::fromUtf8("Hi \xF0\x9F\x98\x80 smile \xF0\x9F\x98\x80 now")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_field(c.value, {c.selection}, [&](sim::ElementSpec& e) {
      e.text->paste = c.mode;
      e.text->value_hides_objects = c.hides_objects;
    });
    auto region = open_region();
    region->update(c.passage);
    scheduler->advance(0.035);
    EXPECT_FALSE(region->pending);
    EXPECT_FALSE(region->error.has_value()) << region->invalid_reason.value_or("").toStdString();
    // The region adopts what the editor shows, not what was sent. Keeping the sent text would make
    // the next valid() call report a mismatch.
    EXPECT_EQ(region->text, c.rendered);
    EXPECT_EQ(region->document_text(), c.field);
    EXPECT_TRUE(region->tracked);
    EXPECT_TRUE(region->valid()) << region->invalid_reason.value_or("").toStdString();
    // Lets the 400 ms restore finish before the next row opens a region on the same clipboard.
    scheduler->advance(1.0);
  }
}

TEST_F(AccessibleRegionTest, HeldShiftIsWaitedForAndStillHeldAfterTheBoundRefusesWithoutPasting) {
  add_field(u"Hello");
  clipboard->copy_text(u"earlier");

  // Released within the wait: the paste goes out once it is up, and the line names the key.
  desk->set_key_down(0xA0, true);
  const double start = clock->monotonic();
  // The wait for the key runs inside update, where the test has no turn of its own. The hook
  // releases the key from within the region's polling once the simulated clock has moved 0.3 s.
  desk->before("GetAsyncKeyState", [this, start] {
    if (clock->monotonic() >= start + 0.3) desk->set_key_down(0xA0, false);
  });
  auto region = open_region();
  region->update("words");
  // The key is sampled in steps, so its release is noticed slightly late; the tolerance covers
  // that delay.
  EXPECT_NEAR(clock->monotonic() - start, 0.3, 0.011);
  EXPECT_EQ(region->paste_keys, QStringList{"LShift"});
  EXPECT_EQ(pastes_sent(), 1u);
  EXPECT_TRUE(logged("paste: sent chars=6 keys=LShift reselected=False"));
  // Finishes the confirmation and clipboard restore of the first paste, so the second half starts
  // from a quiet clipboard.
  scheduler->advance(1.0);

  // Held past 0.6 s: refused, nothing pasted, the clipboard untouched.
  desk->clear_rules();
  add_field(u"Other");
  desk->set_key_down(0xA1, true);
  desk->set_key_down(0xA4, true);
  // Taken after the earlier restore, so any change from here on would come from the refused
  // update.
  const auto seq = clipboard->clipboard_sequence_number();
  auto held = open_region();
  const double held_start = clock->monotonic();
  try {
    held->update("words");
    ADD_FAILURE() << "pasted";
  } catch (const le::TargetChanged& refused) {
    EXPECT_EQ(refused.sentence(), "Windows refused text insertion");
  }
  EXPECT_NEAR(clock->monotonic() - held_start, 0.6, 0.011);
  // Still the one paste from the first half, so the refused update sent nothing.
  EXPECT_EQ(pastes_sent(), 1u);
  EXPECT_EQ(clipboard->clipboard_sequence_number(), seq);
  EXPECT_EQ(field_value(), "Other");
  // The reason names the keys that were down, joined by a plus sign, and valid() keeps returning
  // false because the update has ended in an error.
  EXPECT_EQ(held->invalid_reason, QString("keys held=RShift+LAlt"));
  EXPECT_FALSE(held->valid());
}

TEST_F(AccessibleRegionTest, RefusalsAtUpdateTouchNothingOrGiveTheClipboardBackAtOnce) {
  // The field changed since opening.
  add_field(u"Hello");
  clipboard->copy_text(u"earlier");
  auto region = open_region();
  // One typed character turns the 5 units read at opening into 6, which is what the mismatch
  // reason reports without quoting the text.
  editors->type(u"!");
  const auto seq = clipboard->clipboard_sequence_number();
  EXPECT_FALSE(region->valid());
  EXPECT_EQ(region->invalid_reason, QString("doc-mismatch expected=5 actual=6"));
  try {
    region->update("words");
    ADD_FAILURE() << "pasted";
  } catch (const le::TargetChanged& refused) {
    EXPECT_EQ(refused.sentence(), "The cursor or document changed. Your words are ready to copy.");
  }
  EXPECT_EQ(pastes_sent(), 0u);
  EXPECT_EQ(clipboard->clipboard_sequence_number(), seq);

  // Another window in front: the reason names handles and flags only.
  add_field(u"Hello");
  auto lost = open_region();
  const os::Hwnd other = add_other_window();
  // Both the foreground window and the focused element move, as they would when the owner switches
  // programs. The flags that follow show the identity no longer matching.
  desk->focus(other);
  desk->set_focused_element(desk->window_element(other));
  EXPECT_FALSE(lost->valid());
  EXPECT_TRUE(lost->invalid_reason->startsWith("target hwnd=")) << lost->invalid_reason->toStdString();
  EXPECT_TRUE(lost->invalid_reason->endsWith("id_same=False pw=False window=True iconic=False"))
      << lost->invalid_reason->toStdString();

  // Windows refused the keys: the clipboard is given back at once.
  add_field(u"Hello");
  auto refused = open_region();
  // Only the first of the four key events gets through, so Ctrl goes down but V does not and no
  // paste can have happened.
  desk->set_send_input_accepts(1);
  EXPECT_THROW(refused->update("words"), le::TargetChanged);
  EXPECT_EQ(refused->error, QString("Windows refused text insertion"));
  // Checked without advancing the scheduler: with no paste on its way, nothing is gained by
  // leaving the passage on the clipboard.
  EXPECT_EQ(clipboard_text(), "earlier");
  EXPECT_FALSE(refused->pending);
  desk->set_send_input_accepts(std::nullopt);

  // The owner's second selection appears right after the check read one: refused, nothing written.
  add_field(u"Hello");
  auto raced = open_region();
  // The hooks are installed after opening, so they act only on update. The first GetText sets the
  // flag, and the next GetSelection then finds two selections, which places the change between the
  // region's check and its paste.
  bool checked_range = false;
  desk->before("GetText", [&] { checked_range = true; }, 1);
  desk->before("GetSelection", [&] {
    if (checked_range) desk->edit([&] { field->spec.text->selections = {{0, 1}, {2, 3}}; });
  });
  const auto raced_seq = clipboard->clipboard_sequence_number();
  const auto raced_sent = pastes_sent();
  try {
    raced->update("words");
    ADD_FAILURE() << "pasted";
  } catch (const le::TargetChanged& changed) {
    EXPECT_EQ(changed.sentence(), "The cursor or document changed. Your words are ready to copy.");
  }
  EXPECT_EQ(pastes_sent(), raced_sent);
  EXPECT_EQ(clipboard->clipboard_sequence_number(), raced_seq);
  EXPECT_EQ(field_value(), "Hello");
}

// SendInput accepting only the first 0 to 3 of the four paste events. Keys still down are let go at
// once in every case. Without Ctrl and V both down nothing pasted: refused, clipboard back at once.
// With both down the field took the paste, so it is confirmed like any other and the owner's
// clipboard returns on the success timeline, never under a paste that may still land.
TEST_F(AccessibleRegionTest, APartlyAcceptedPasteNeverLeavesCtrlHeldNorRestoresUnderALandedPaste) {
  // A row covers both outcomes: whether update throws, and what the field, the clipboard and the
  // log show directly afterwards.
  struct Row {
    std::uint32_t accepted;
    bool refused;
    QString field;          // right after update
    QString clipboard_now;  // right after update
    QString log;
  };
  // The events are Ctrl down, V down, V up, Ctrl up. After one, Ctrl is down and needs 1 release;
  // after two, both keys are down and need 2; after three, V is already up and 1 is left. The log
  // shows these as 1/1, 2/2 and 1/1.
  const Row rows[] = {
      {0, true, "Hello", "owner's copy", "paste: refused accepted=0 released=0/0"},
      {1, true, "Hello", "owner's copy", "paste: refused accepted=1 released=1/1"},
      {2, false, "Hello words", " words", "paste: partial accepted=2 released=2/2"},
      {3, false, "Hello words", " words", "paste: partial accepted=3 released=1/1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.accepted);
    add_field(u"Hello");
    clipboard->copy_text(u"owner's copy");
    auto region = open_region();
    const std::size_t sent_before = pastes_sent();
    desk->set_send_input_accepts(row.accepted);
    if (row.refused) {
      EXPECT_THROW(region->update("words"), le::TargetChanged);
      EXPECT_EQ(region->error, QString("Windows refused text insertion"));
      EXPECT_FALSE(region->pending);
    } else {
      EXPECT_NO_THROW(region->update("words"));
      EXPECT_TRUE(region->pending);
    }
    desk->set_send_input_accepts(std::nullopt);
    // One paste call, and one more with the key-up events when anything stayed down.
    EXPECT_EQ(pastes_sent() - sent_before, row.accepted == 0 ? 1u : 2u);
    // 17 is Ctrl without a side, 162 the left Ctrl and 86 the V key. Both forms of Ctrl are
    // checked because Windows tracks them separately.
    for (const int vk : {17, 162, 86}) EXPECT_EQ(desk->async_key_state(vk), 0) << "held " << vk;
    EXPECT_EQ(field_value(), row.field);
    EXPECT_EQ(clipboard_text(), row.clipboard_now);
    // Cuts the second word, "refused" or "partial", out of the expected line to look the real line
    // up, then compares the two in full.
    EXPECT_EQ(log_line("paste: " + row.log.section(' ', 1, 1)), row.log);
    if (!row.refused) {
      scheduler->advance(0.035);
      EXPECT_FALSE(region->pending);
      EXPECT_FALSE(region->error.has_value());
      EXPECT_TRUE(region->confirmed_after.has_value());
      scheduler->advance(0.399);
      EXPECT_EQ(clipboard_text(), " words") << "the passage stays until the success timeline";
      // Completes the 400 ms exactly (0.399 + 0.001), the same delay a fully accepted paste gets.
      scheduler->advance(0.001);
    }
    EXPECT_EQ(clipboard_text(), "owner's copy");
    std::lock_guard lock(log_mutex);
    // Two rows begin with "paste: refused" and two with "paste: partial", so an old line left here
    // could answer the next row's lookup.
    lines.clear();
  }
}

TEST_F(AccessibleRegionTest, TargetLostWhileConfirmingFailsAndRestoresAfterEightSeconds) {
  add_field(u"Hello");
  set_paste_mode(PasteMode::Late);
  clipboard->copy_text(u"earlier");
  auto region = open_region();
  region->update("words");
  // The window changes before the first reading at 35 ms, so the region meets the wrong target the
  // first time it looks.
  desk->focus(add_other_window());
  scheduler->advance(0.035);
  EXPECT_EQ(region->error, QString("The writing field changed"));
  EXPECT_TRUE(region->invalid_reason->startsWith("confirm: TargetChanged: The writing field changed waited=0.0"));
  // Losing the target ends the confirmation at the first reading. Waiting out the 2.5 s is
  // reserved for a field that is still there.
  EXPECT_TRUE(region->invalid_reason->endsWith(" attempts=1"));
  // The failure came at 0.035 s, so the restore is due at about 8.035 s. The two advances reach
  // 7.935 s and 8.135 s.
  scheduler->advance(7.9);
  EXPECT_EQ(clipboard_text(), " words");
  scheduler->advance(0.2);
  EXPECT_EQ(clipboard_text(), "earlier");
  EXPECT_FALSE(logged("paste never landed"));  // only an unconfirmed paste is watched
}

TEST_F(AccessibleRegionTest, CaretElsewhereAfterThePasteLandsUntrackedOrFailsWithTheSwitchOff) {
  for (const bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "untracked lands" : "switch off");
    // The switch decides what an unlocatable but visible paste counts as: landed without tracking,
    // or an error.
    env.untracked_lands = lands;
    add_field(u"Hello");
    auto region = open_region();
    region->update("there");
    // The editor puts the caret at the start after the paste.
    desk->edit([&] { field->spec.text->selections = {{0, 0}}; });
    scheduler->advance(0.035);
    EXPECT_FALSE(region->pending);
    if (lands) {
      EXPECT_FALSE(region->error.has_value());
      EXPECT_FALSE(region->tracked);
      // Without a range the region can't select its passage again, which is why valid() is false
      // below even though the words arrived and no error was set.
      EXPECT_EQ(region->range, nullptr);
      EXPECT_EQ(region->layout, QString("same"));
      EXPECT_TRUE(region->confirmed_after.has_value());
      EXPECT_FALSE(region->valid());
      EXPECT_EQ(region->invalid_reason, QString("untracked"));
      const QString line = log_line("paste: landed untracked after=0.0");
      EXPECT_TRUE(line.endsWith(" attempts=1 chars=6 layout=same shape_wanted=[<0020> x] shape_actual=[-]"))
          << line.toStdString();
    } else {
      // With the switch off the same scene becomes an error, and soft_reason=untracked records why
      // the gentler outcome was not used.
      EXPECT_EQ(region->error, QString("The editor cannot track this passage reliably"));
      EXPECT_TRUE(region->invalid_reason->endsWith(" soft=no soft_reason=untracked"));
    }
    scheduler->advance(1.0);
  }
}

TEST_F(AccessibleRegionTest, CreateRegionPicksPracticeBoxThenWordThenUiAutomation) {
  // A minimal practice box: the caret stands at 8, the end of "Practice", and replace does nothing
  // because this test looks only at which kind of region is created.
  class Box final : public le::PracticeBox {
   public:
    bool focus = true;
    QString plain_text() const override { return "Practice"; }
    int selection_start() const override { return 8; }
    int selection_end() const override { return 8; }
    bool has_focus() const override { return focus; }
    int replace(int, int, const QString&) override { return 0; }
    void set_cursor(int) override {}
    const void* editor() const override { return this; }
  };
  add_field(u"Hello");
  const platform::Target target = capture();
  auto box = std::make_shared<Box>();
  // The focused practice box wins although the captured target is an ordinary field that UI
  // Automation could open.
  EXPECT_NE(dynamic_cast<le::QtRegion*>(le::create_region(target, box, env).get()), nullptr);
  box->focus = false;
  // Word not running, then running behind another window: UI Automation.
  EXPECT_NE(dynamic_cast<le::AccessibleRegion*>(le::create_region(target, box, env).get()), nullptr);
  word->set_running(true);
  word->open_document(u"C:\\Docs\\a.docx", u"Text\r");
  // Word runs with a document open, but its active window is not the target. Choosing Word here
  // would put the words into a document the owner isn't looking at.
  word->set_active_window(0x9999);
  EXPECT_NE(dynamic_cast<le::AccessibleRegion*>(le::create_region(target, box, env).get()), nullptr);
  // Word's active window is the target.
  word->set_active_window(target.hwnd);
  EXPECT_NE(dynamic_cast<le::WordRegion*>(le::create_region(target, nullptr, env).get()), nullptr);
  // Any COM failure of Word falls through too.
  word->fail("ActiveDocument", os::RPC_E_CALL_REJECTED, 1);
  EXPECT_NE(dynamic_cast<le::AccessibleRegion*>(le::create_region(target, nullptr, env).get()), nullptr);
  // UI Automation's refusal propagates with its stage.
  word->set_running(false);
  // Two selections make the last candidate refuse as well. create_region must pass that refusal on
  // with its stage, since no further kind of region is left to try.
  desk->edit([&] { field->spec.text->selections = {{0, 1}, {2, 3}}; });
  try {
    le::create_region(target, nullptr, env);
    ADD_FAILURE() << "opened";
  } catch (const le::RegionRefused& refused) {
    EXPECT_EQ(refused.stage(), "selection");
  }
}

}  // namespace
}  // namespace vesk::test
