// One dictation through the Controller on the simulated desktop: the tap that starts it, the card
// while recording, the final that lands in the field, and every way it can stop instead.
#include "app/app.h"
#include "app/app_constants.h"
#include "app/startup.h"
#include "core/features.h"
#include "platform/sim/registry.h"
#include "app/controller_fixture.h"
#include "surfaces/render.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <cmath>
#include <future>
#include <thread>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace vesk::app::testing {
namespace {

// Plays dictations, refusals, stops, settings and shutdown against scripted servers and a
// simulated desktop, and checks what reaches the window, card, field, history and backend. The
// fixture tests script the live service with serve() before build() makes the controller; warm()
// then leaves a token ready where a fetch would get in the way. toggle() starts and finishes a
// recording, until() waits for results that arrive from workers, and event() feeds in an engine
// event directly. Time has two hands: clock->advance() followed by tick() drives deadlines, while
// timers->advance() drives notices and closing cards.
const WssRule FINAL_ON_STOP{WssTrigger::ActivityEnd, 0, 1,
                            {{0.0, live::final_text("and the final words")},
                             {0.0, live::generation_complete()},
                             {0.0, live::turn_complete()}}};
// Sends words while audio flows but has no answer for the end of the turn, so a dictation stopped
// under this rule alone stays in TRANSCRIBING until something else ends it.
const WssRule WORDS_WHILE_SPEAKING{WssTrigger::Audio, 0, 1, {{0.0, live::interim("words so far")}}};

QJsonObject body_of(const test::RecordedRequest& request) {
  // A body that is not a JSON object gives an empty object, so a later value() reads as an empty
  // string or 0 and the comparison fails without a crash.
  return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

// ---- one dictation from tap to placed text ----

TEST_F(ControllerTest, ATapStartsASecondTapPlacesTheFinalAndTheCardSettles) {
  serve({FINAL_ON_STOP});
  build();
  // Changing the settings struct is not enough for this test; apply_settings() follows so that the
  // change takes effect before the first cue is due.
  controller->settings.sounds = true;
  controller->apply_settings();
  warm();
  // Nothing has been dictated yet: the tray's "Copy last text" has nothing to copy.
  ASSERT_NE(controller->tray_copy, nullptr);
  EXPECT_FALSE(controller->tray_copy->isEnabled());

  controller->toggle();
  EXPECT_EQ(controller->session.phase, Phase::RECORDING);
  EXPECT_EQ(controller->session.generation, 1);
  EXPECT_EQ(card->state, "recording");
  EXPECT_TRUE(card->visible);
  EXPECT_EQ(window->status, "Listening. Tap the shortcut again to finish.");
  EXPECT_EQ(cues_played, QStringList{"start.wav"});
  EXPECT_TRUE(logged("dictation: phase=idle->recording generation=1"));
  // Recording begins before the live connection is up, so the test waits for it and the stop then
  // takes the ordinary path.
  ASSERT_TRUE(until([&] { return controller->connected; }));

  controller->toggle();
  EXPECT_EQ(controller->session.phase, Phase::TRANSCRIBING);
  EXPECT_EQ(window->status, QString::fromUtf8("Finishing the last words…"));
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();

  EXPECT_EQ(field_text("text"), "Dear team, and the final words");
  EXPECT_EQ(window->status, "Done. Your words are in place.");
  EXPECT_EQ(controller->history->rows().front().status, "Written");
  EXPECT_EQ(controller->last_text, "and the final words");
  EXPECT_TRUE(window->copy_enabled);
  EXPECT_TRUE(controller->tray_copy->isEnabled());
  EXPECT_EQ(cues_played, (QStringList{"start.wav", "finish.wav"}));
  EXPECT_EQ(controller->outcomes, QStringList{"dictation_inserted"});
  // The report travels to the backend on its own, so it may arrive after the phase has already
  // turned to SUCCESS.
  ASSERT_TRUE(until([&] { return finish_reports().size() == 1; }));
  EXPECT_EQ(body_of(finish_reports()[0]).value("status").toString(), "completed");
  // "and the final words" has 4 words; the text that was already in the field is not counted.
  EXPECT_EQ(body_of(finish_reports()[0]).value("words").toInt(), 4);

  // The card shows the success for 1 s, then the dictation goes idle.
  timers->advance(0.9);
  // 0.9 s is inside the 1 s display and 0.9 + 0.2 = 1.1 s is past it.
  EXPECT_EQ(controller->session.phase, Phase::SUCCESS);
  timers->advance(0.2);
  EXPECT_EQ(controller->session.phase, Phase::IDLE);
  EXPECT_FALSE(card->visible);

  controller->copy_last();
  EXPECT_EQ(clipboard, QStringList{"and the final words"});
}

TEST_F(ControllerTest, WithoutAWarmTokenTheWorkerListensWhileTheTokenIsFetchedAndAStopStillUsesIt) {
  // The token comes late: the stop arrives first, and the words captured meanwhile are still sent.
  serve({FINAL_ON_STOP});
  // Shared with the server's handler, which holds the token back until the test has already asked
  // for the stop.
  std::atomic<bool> release{false};
  backend_server.route("POST", "/functions/v1/live-token", [&](test::Exchange& ex) {
    while (!release.load() && ex.delay(std::chrono::milliseconds(5))) {
    }  // a stopping server ends the wait, so a failed check cannot hang the teardown
    ex.respond(200, R"({"token": "live-2", "usage_id": "use-2", "new_session_expires": 1767300000})");
  });
  build();

  controller->toggle();
  EXPECT_EQ(window->status, QString::fromUtf8("Connecting…"));
  EXPECT_EQ(card->state, "recording");
  // Audio must be queued before the stop. Otherwise the test could pass without showing that sound
  // captured ahead of the token is kept.
  ASSERT_TRUE(until([&] { return controller->segments_queue->pending_bytes() > 0; }));  // the microphone fills it
  // The order matters: stopping before the release makes the token arrive for a dictation that is
  // already finishing.
  controller->stop();
  release = true;
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  EXPECT_EQ(field_text("text"), "Dear team, and the final words");
  ASSERT_FALSE(live_server->tokens().empty());
  // The live session was opened with the fetched token, which shows that the stop did not abandon
  // the pending fetch.
  EXPECT_EQ(live_server->tokens().front(), "live-2");
}

// ---- the fail-closed stop, row by row ----

TEST_F(ControllerTest, AFailedTokenFetchStopsWithTheBackendsSentence) {
  serve({});
  // No warm() in this test, so toggle() has to fetch a token and meets this 503.
  backend_server.reply("POST", "/functions/v1/live-token", 503, R"({"code": "upstream"})");
  build();
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::ERROR; }));
  EXPECT_EQ(window->status, "The service is unavailable. Try again.") << window->status.toStdString();
  EXPECT_TRUE(window->held);
  EXPECT_TRUE(controller->history->rows().empty());  // nothing was heard
  // With no words heard there is nothing to copy, and a failed fetch is not an insertion problem,
  // so neither button is offered.
  EXPECT_FALSE(card->copy);
  EXPECT_FALSE(card->report);
  EXPECT_TRUE(controller->outcomes.isEmpty());
  EXPECT_EQ(live_server->connections(), 0);
}

TEST_F(ControllerTest, AWorkerThatRefusesToStartStopsWithItsSentence) {
  serve({});
  build();
  warm();
  // Another holder takes the microphone first, so the worker's own start is refused. The ready
  // token from warm() rules out a token failure as the cause.
  ASSERT_TRUE(controller->audio_owner->acquire(QStringLiteral("assistant")));
  controller->toggle();
  // Checked straight after toggle() without waiting, so the refusal has to come back within the
  // call.
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, "The microphone is in use by another Vesk mode.");
  EXPECT_EQ(card->notice, "The microphone is in use by another Vesk mode.");
  EXPECT_FALSE(card->copy);
  EXPECT_FALSE(card->report);
  EXPECT_TRUE(controller->history->rows().empty());
}

TEST_F(ControllerTest, AnErrorEventKeepsTheWordsAndIsCutTo400Characters) {
  serve({WORDS_WHILE_SPEAKING});
  build();
  warm();
  QStringList tray;
  // Both arguments go into one list, so a single message gives two entries and the comparison
  // below also proves that just one message was sent.
  QObject::connect(controller.get(), &Controller::tray_message, [&](const QString& title, const QString& text) {
    tray << title << text;
  });
  controller->toggle();
  // The words must have arrived before the error, because the test is about keeping them.
  ASSERT_TRUE(until([&] { return controller->desired == "words so far"; }));
  // 900 characters go in and 400 come out. The cut has to show in the window as well as in the
  // tray message.
  event({{"type", "error"}, {"error", QString(900, QChar('x'))}});

  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, QString(400, QChar('x')));
  EXPECT_EQ(tray, (QStringList{"Vesk needs attention", QString(400, QChar('x'))}));
  EXPECT_EQ(controller->history->rows().front().status, "Ready to copy");
  EXPECT_EQ(controller->history->rows().front().text, "words so far");
  EXPECT_TRUE(card->copy);
  EXPECT_FALSE(card->report);
  EXPECT_EQ(controller->outcomes, QStringList{"dictation_copy_fallback"});
  // The service failed here, not the writing into the field, so no insertion record is made and
  // the card offers Copy without Report.
  EXPECT_FALSE(controller->insertion_failure.has_value());
  controller->copy_last();
  EXPECT_EQ(clipboard, QStringList{"words so far"});
}

TEST_F(ControllerTest, AFinishThatTakesLongerThan15SecondsStopsAsTooSlow) {
  serve({WORDS_WHILE_SPEAKING});  // the service never answers the end of the turn
  build();
  warm();
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->desired == "words so far"; }));
  controller->stop();
  // At exactly 15.0 s the dictation is still allowed to finish; at 15.1 s it is not. The limit is
  // exclusive, and it is checked in tick().
  clock->advance(15.0);
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::TRANSCRIBING);
  clock->advance(0.1);
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, "Transcription did not finish in time. Your words are ready to copy.");
  EXPECT_EQ(controller->history->rows().front().status, "Ready to copy");
  EXPECT_TRUE(card->copy);
  EXPECT_FALSE(card->report);
  EXPECT_EQ(controller->outcomes, QStringList{"dictation_copy_fallback"});
}

TEST_F(ControllerTest, FocusMovedToAnotherControlStopsAsFieldChangedWithReport) {
  serve({FINAL_ON_STOP});
  build();
  warm();
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->connected; }));
  // The owner clicks into the other field of the same window before finishing.
  desktop->focus(names.windows.at("field2"));
  // The window focus and the focused element are both moved, which is why the logged reason names
  // focus as well as identity.
  desktop->set_focused_element(names.elements.at("other"));
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::ERROR; }));

  EXPECT_EQ(window->status, "The writing field changed. Your words are ready to copy.");
  EXPECT_TRUE(logged("| reason=field-lost: focus,identity |")) << logs.join("\n").toStdString();
  // Both fields must keep their old text: the words may go neither into the field that lost the
  // focus nor into the one that gained it.
  EXPECT_EQ(field_text("text"), "Dear team,");
  EXPECT_EQ(field_text("other"), "Second");
  EXPECT_EQ(controller->history->rows().front().status, "Ready to copy");
  EXPECT_TRUE(card->copy);
  EXPECT_TRUE(card->report);
  EXPECT_EQ(controller->outcomes, QStringList{"dictation_field_lost"});
  ASSERT_TRUE(controller->insertion_failure.has_value());
  EXPECT_EQ(controller->insertion_failure->stage, "field-lost");
  EXPECT_EQ(controller->insertion_failure->app, "editor.exe");

  // The record is gone 1,800 s later.
  clock->advance(1799.0);
  controller->tick();
  EXPECT_TRUE(controller->insertion_failure.has_value());
  clock->advance(1.0);
  controller->tick();
  EXPECT_FALSE(controller->insertion_failure.has_value());
}

TEST_F(ControllerTest, MutedAndNothingHeardStopsWithTheMutedSentence) {
  // The turn completes without any text, so the service itself has nothing to contribute to this
  // dictation.
  serve({{WssTrigger::ActivityEnd, 0, 1, {{0.0, live::generation_complete()}, {0.0, live::turn_complete()}}}});
  build();
  warm();
  // Set before the first level event, because that event is the one that reads the flag; the next
  // read comes ten levels later.
  muted = true;
  controller->toggle();
  event({{"type", "level"}, {"level", 0.3}});  // the 1st level reads the mute flag
  EXPECT_EQ(card->notice, "Your microphone is muted. Unmute it and keep talking.");
  // An empty final for segment 0 followed by the end of a capture with 1 segment leaves nothing
  // outstanding and no words. Together with the mute flag this selects the muted sentence.
  event({{"type", "segment_final"}, {"segment", 0}, {"text", ""}});
  event({{"type", "capture_ended"}, {"segments", 1}});
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, QString::fromUtf8(MUTED_FINISH));
  EXPECT_TRUE(logged("reason=microphone_muted"));
  EXPECT_TRUE(controller->history->rows().empty());
}

TEST_F(ControllerTest, LevelsAreClampedTheMuteFlagIsReadEveryTenthAndTheWaitingLineShowsOnce) {
  serve({});
  build();
  controller->settings.show_live_transcript = true;
  warm();
  controller->toggle();
  // An empty value stands for a mute state that could not be read, which must not be taken for
  // muted.
  muted = std::nullopt;
  // The first level is NaN and the other 20 are ordinary. All 21 count, so the total below is 21 +
  // 1 for the 7.0, and the text value adds nothing.
  for (int i = 0; i < 21; ++i) event({{"type", "level"}, {"level", i == 0 ? std::nan("") : 0.5}});
  EXPECT_TRUE(card->waiting);
  event({{"type", "level"}, {"level", 7.0}});
  // 7.0 is above the range and is cut to 1.0 instead of being dropped.
  EXPECT_EQ(card->level, 1.0);
  event({{"type", "level"}, {"level", "loud"}});  // not a number: nothing
  EXPECT_EQ(card->level, 1.0);
  EXPECT_EQ(controller->levels_seen, 22);
  EXPECT_TRUE(card->notice.isEmpty());  // a state that cannot be read changes nothing
}

TEST_F(ControllerTest, EventsOfAnOlderGenerationAreDroppedButTheirUsageIsKept) {
  serve({});
  build();
  warm();
  controller->toggle();
  // The running dictation has generation 1, so 0 marks an event left over from before. on_event()
  // is called directly to set that number by hand.
  QVariantMap old{{"type", "partial"}, {"text", "stale"}, {"generation", 0}};
  controller->on_event(old);
  EXPECT_TRUE(controller->desired.isEmpty());
  // Usage is the exception to the generation check: the seconds were spent whichever dictation is
  // current, so the row is kept under its own session id.
  controller->on_event({{"type", "usage"}, {"generation", 0}, {"session_id", "old-session"}, {"seconds", 2.0},
                        {"finished", true}});
  EXPECT_TRUE(controller->usage->rows().contains("old-session"));
}

// ---- refusals, Escape, the card's ×, the maximum length ----

TEST_F(ControllerTest, NoFocusedControlShowsTheNoticeFor8SecondsAndEscapeClosesItWithoutTakingTheKey) {
  serve({});
  build(true, /*hotkeys=*/true);
  // A window is in front but no control inside it has the focus, and the element is cleared too,
  // so there is nowhere to write.
  desktop->set_gui_focus(7001, 0);
  desktop->set_focused_element(nullptr);
  controller->toggle();
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(card->notice, "Click inside a regular writing field first.");
  EXPECT_TRUE(card->visible);
  EXPECT_FALSE(card->copy);
  EXPECT_TRUE(logged("reason=no focused control"));
  EXPECT_TRUE(cues_played.isEmpty());
  // Escape is watched, never registered as a hot key taken from the application in front.
  for (const auto& key : messages->hot_keys()) EXPECT_NE(key.vk, 0x1Bu);
  EXPECT_TRUE(controller->hotkeys->active());

  // 7.9 s is just inside the 8 s notice and 8.1 s is past it.
  timers->advance(7.9);
  EXPECT_TRUE(card->visible);
  timers->advance(0.2);
  EXPECT_FALSE(card->visible);
  EXPECT_FALSE(controller->_notice_up);

  // A second refusal; Escape closes it at once.
  controller->toggle();
  EXPECT_TRUE(card->visible);
  controller->cancel();
  EXPECT_FALSE(card->visible);
  // Closing the notice must also end the watch on Escape, or the key would still be observed with
  // nothing left to close.
  EXPECT_FALSE(controller->hotkeys->active());
}

TEST_F(ControllerTest, NotReadyShowsTheWindowWithTheSignInSentence) {
  serve({});
  build(/*signed_in=*/false);
  controller->toggle();
  // The refusal comes before a dictation exists, so the phase stays IDLE instead of going to
  // ERROR, and the window opens because signing in happens there.
  EXPECT_EQ(controller->session.phase, Phase::IDLE);
  EXPECT_EQ(window->status, "Please sign in to Vesk.");
  EXPECT_EQ(window->shown, 1);
  EXPECT_TRUE(logged("dictation: start refused reason=account-not-ready"));
}

TEST_F(ControllerTest, TheMaximumLengthStopsLikeATap) {
  serve({WORDS_WHILE_SPEAKING});
  build();
  controller->settings.max_seconds = 12;
  warm();
  controller->toggle();
  // At exactly 12.0 s recording goes on; at 12.06 s the tick asks for the stop. The phase then
  // becomes TRANSCRIBING, as after a second tap, and not ERROR.
  clock->advance(12.0);
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::RECORDING);
  clock->advance(0.06);
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::TRANSCRIBING);
  EXPECT_TRUE(controller->finish_requested);
  EXPECT_TRUE(logged("dictation: stop requested generation=1"));
}

TEST_F(ControllerTest, TheCardsCrossKeepsTheWordsAndReportsTheSessionCancelled) {
  serve({WORDS_WHILE_SPEAKING});
  build();
  // A usage id of its own lets the test check below that the cancelled report belongs to this
  // dictation's token.
  warm(QStringLiteral("use-cancel"));
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->desired == "words so far"; }));
  emit card->cancel_requested();
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, "Stopped. Words already written are kept; no more changes will be made.");
  // The user ended this one, so the window does not hold the message and the card closes at once,
  // although the phase is ERROR as after a failure.
  EXPECT_FALSE(window->held);
  EXPECT_FALSE(card->visible);
  EXPECT_EQ(controller->history->rows().front().status, "Ready to copy");
  EXPECT_EQ(controller->outcomes, QStringList{"dictation_cancelled"});
  ASSERT_TRUE(until([&] { return finish_reports().size() == 1; }));
  EXPECT_EQ(body_of(finish_reports()[0]).value("usage_id").toString(), "use-cancel");
  EXPECT_EQ(body_of(finish_reports()[0]).value("status").toString(), "cancelled");
}

// ---- quit and reset ----

TEST_F(ControllerTest, QuitWhileRecordingKeepsTheWordsForCopyAndASecondQuitDoesNothing) {
  serve({WORDS_WHILE_SPEAKING});
  build();
  warm();
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->desired == "words so far"; }));
  controller->quit();
  EXPECT_TRUE(window->quitting_flag);
  EXPECT_EQ(controller->history->rows().front().status, "Ready to copy");
  // Quitting stores the words in the history but leaves the user's clipboard alone.
  EXPECT_TRUE(clipboard.isEmpty());
  const auto rows = controller->history->rows().size();
  // The row count is taken between the two calls, so a second quit that stored the words again
  // would show up as an extra row.
  controller->quit();
  EXPECT_EQ(controller->history->rows().size(), rows);
  // After quit() the cleanup must leave the periodic timer stopped and the engine idle, so that
  // nothing keeps running while the program goes down.
  controller->cleanup();
  EXPECT_FALSE(controller->timer->isActive());
  EXPECT_FALSE(controller->engine->busy());
}

TEST_F(ControllerTest, ResetRemovesOnlyTheProgramsOwnEntriesAndStartsANewInstance) {
  serve({});
  build();
  const QDir folder(data.path());
  test::write_bytes(data.file("usage.json"), "{}");
  test::write_bytes(data.file("apps.json"), "{}");
  test::write_bytes(data.file("history.tmp"), "[]");
  // The files and folders of the later parts go too, with the rotated backups of the line files.
  const QStringList later = {"reader-diagnostics.jsonl",   "reader-diagnostics.jsonl.1", "reader-diagnostics.jsonl.2",
                             "install.json",               "download-tag.txt",           "assistant-requests.jsonl",
                             "assistant-requests.jsonl.1", "assistant-requests.jsonl.2", "assistant-requests.jsonl.3"};
  for (const QString& name : later) test::write_bytes(data.file(name), "{}");
  ASSERT_TRUE(folder.mkpath("voice-samples/kore"));
  test::write_bytes(data.file("voice-samples/kore/sample.wav"), "RIFF");
  test::write_bytes(data.file("notes.txt"), "mine");
  test::write_bytes(data.file("reader-diagnostics.jsonl.9"), "not a backup the program makes");
  test::write_bytes(data.file("vesk.lock"), "1");
  QTemporaryDir outside;
  test::write_bytes(QDir(outside.path()).filePath("tone.wav"), "outside");
  // The "sounds" entry is a link to a folder outside the data folder. Reset has to remove the link
  // itself and must not follow it and delete tone.wav behind it.
  ASSERT_TRUE(QFile::link(outside.path(), data.file("sounds")));

  controller->reset();

  QStringList gone = {"usage.json", "apps.json", "history.tmp", "session.dpapi", "sounds", "voice-samples"};
  gone << later;
  for (const QString& name : gone) {
    // exists() follows a link and is false for one whose target is gone, so isSymLink() is asked
    // as well to catch a link that was left behind.
    EXPECT_FALSE(QFileInfo(data.file(name)).exists() || QFileInfo(data.file(name)).isSymLink()) << name.toStdString();
  }
  // The names are matched narrowly: backups .1 to .3 in the list above go, while a .9 of the same
  // file stays, as do the user's own notes and the lock file.
  EXPECT_TRUE(QFileInfo::exists(data.file("reader-diagnostics.jsonl.9")));
  EXPECT_TRUE(QFileInfo::exists(QDir(outside.path()).filePath("tone.wav")));
  EXPECT_TRUE(QFileInfo::exists(data.file("notes.txt")));
  EXPECT_TRUE(QFileInfo::exists(data.file("vesk.lock")));
  ASSERT_EQ(detached.size(), 1);
  EXPECT_TRUE(detached[0].endsWith("|"));  // no arguments: the new instance opens its window
  EXPECT_TRUE(window->quitting_flag);
}

// ---- lifetimes ----

TEST_F(ControllerTest, AJobThatEndsAfterTheControllerIsGoneTouchesNothing) {
  serve({});
  std::promise<void> release;
  // A shared future can be copied into the handler, so the handler keeps its own handle on the
  // released state.
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  std::atomic<bool> ran{false};
  backend_server.route("POST", "/functions/v1/live-token", [&, released](test::Exchange& ex) {
    asked = true;
    // The wait is bounded to 20 s, so a failure before the release cannot block the server for
    // good.
    released.wait_for(std::chrono::seconds(20));
    ex.respond(200, R"({"token": "late", "usage_id": "use-late", "new_session_expires": 1767300000})");
    ran = true;
  });
  build();
  controller->toggle();  // the fetch runs on a worker and waits
  // The account check at start reaches the backend too: wait for the token's own request.
  ASSERT_TRUE(until([&] { return asked.load(); }));
  // The reply comes while the Controller is being taken down: its destruction waits for the call in
  // flight, and the job's report is then queued for a Controller that is gone.
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
  });
  controller.reset();
  releaser.join();
  // ran is set after the response is sent, so from here on the handler has done its part.
  ASSERT_TRUE(until([&] { return ran.load(); }));
  // The pause gives a late report time to be queued, and processEvents() then delivers whatever is
  // there. A report that still used the controller would fail at this point.
  QThread::msleep(50);
  QCoreApplication::processEvents();  // the late report is dropped with the gone Controller
}

TEST_F(ControllerTest, TheTrayMenuHasItsEntriesInOrder) {
  serve({});
  build();
  QStringList entries;
  for (QAction* action : controller->tray_menu->actions()) {
    entries << (action->isSeparator() ? QStringLiteral("---") : action->text());
  }
  // The assistant, when it is built in, adds its voice request between opening and copying.
  const QStringList expected = features::ASSISTANT_AVAILABLE
                                   ? QStringList{"Open Vesk", "Start voice request", "Copy last text", "---", "Quit Vesk"}
                                   : QStringList{"Open Vesk", "Copy last text", "---", "Quit Vesk"};
  EXPECT_EQ(entries, expected);
  // Copy is offered only once there is a last text; opening and quitting always are.
  for (QAction* action : controller->tray_menu->actions()) {
    if (!action->isSeparator()) {
      // One comparison covers both cases: the expected value is false for the copy entry and true
      // for the others.
      EXPECT_EQ(action->isEnabled(), action != controller->tray_copy) << action->text().toStdString();
    }
  }
  EXPECT_EQ(controller->tray->toolTip(), QString::fromUtf8("Vesk · Right Ctrl to start and finish"));
  // The tray entry is the program's icon, the only way to reach a program that starts in the tray.
  ASSERT_FALSE(controller->tray->icon().isNull());
  // QIcon has no equality operator, so the available sizes are compared instead of the icons.
  EXPECT_EQ(controller->tray->icon().availableSizes(), app::app_icon().availableSizes());
  EXPECT_TRUE(controller->tray->icon().availableSizes().contains(QSize(16, 16)));

  // The menu has not been shown yet, so it is given its style and its size before grab() draws it.
  controller->tray_menu->ensurePolished();
  controller->tray_menu->adjustSize();
  EXPECT_TRUE(vesk::test::save_render(controller->tray_menu->grab().toImage(), "tray_menu"));

  // Index 0 is "Open Vesk" in both variants of the list above, so the trigger must show the window
  // once.
  controller->tray_menu->actions()[0]->trigger();
  EXPECT_EQ(window->shown, 1);
}


// ---- more of the start, the token and the settings ----

TEST_F(ControllerTest, ASlowConnectionShowsItsNoticeAt2500MsOnlyBeforeListening) {
  serve({});
  std::atomic<bool> release{false};
  backend_server.route("POST", "/functions/v1/live-token", [&](test::Exchange& ex) {
    while (!release.load() && !backend_server.stopping()) ex.delay(std::chrono::milliseconds(5));
    ex.respond(200, R"({"token": "live-3", "usage_id": "use-3", "new_session_expires": 1767300000})");
  });
  build();
  controller->toggle();
  // The notice is due at 2.5 s: at 2.4 s the card is still empty, and 0.1 s later the text is
  // there. The held token keeps the connection from completing meanwhile.
  timers->advance(2.4);
  EXPECT_TRUE(card->notice.isEmpty());
  timers->advance(0.1);
  EXPECT_EQ(card->notice, QString::fromUtf8(SLOW_CONNECT_MESSAGE));
  EXPECT_TRUE(logged("connect: slow notice shown"));
  // Releasing the token lets the connection go through, which shows that the notice is taken away
  // again and does not stay over the recording.
  release = true;
  ASSERT_TRUE(until([&] { return controller->connected; }));
  EXPECT_TRUE(card->notice.isEmpty());  // "listening" clears it
}

TEST_F(ControllerTest, ATokenThatArrivesForAnEndedDictationGoesBackToTheCache) {
  serve({});
  std::atomic<bool> release{false};
  backend_server.route("POST", "/functions/v1/live-token", [&](test::Exchange& ex) {
    while (!release.load() && !backend_server.stopping()) ex.delay(std::chrono::milliseconds(5));
    ex.respond(200, R"({"token": "live-4", "usage_id": "use-4", "new_session_expires": 1767300000})");
  });
  build();
  controller->toggle();
  controller->cancel();  // Escape while the token is on its way
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  // The order is the point: the dictation has ended before its token arrives, so no dictation is
  // left to use it.
  release = true;
  std::optional<service::backend::LiveToken> back;
  ASSERT_TRUE(until([&] {
    // The fetch ends on its own time, so the cache is asked again until the token turns up.
    // Language and mode have to be those of the dictation that requested it.
    back = controller->backend->take(QStringLiteral("en-US"), QStringLiteral("SMART"));
    return back.has_value();
  }));
  EXPECT_EQ(back->token, "live-4");
  // The token went back without a live session having been opened with it.
  EXPECT_EQ(live_server->connections(), 0);
}

TEST_F(ControllerTest, AMalformedTokenReplyStopsWithTheFixedSentence) {
  serve({});
  // The status is 200 and the body is valid JSON, but the token is a number. The reply must be
  // refused for its content, with the general sentence and a log entry.
  backend_server.reply("POST", "/functions/v1/live-token", 200, R"({"token": 7})");
  build();
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::ERROR; }));
  EXPECT_EQ(window->status, "Something went wrong. Please try again.");
  EXPECT_TRUE(logged("account: worker failed"));
}

TEST_F(ControllerTest, AnErrorEventWithoutTextStopsWithTheFixedSentence) {
  serve({});
  build();
  warm();
  controller->toggle();
  // The error value is a number, not text, so there is nothing to show from it. The user gets a
  // fixed sentence instead of "42".
  event({{"type", "error"}, {"error", 42}});
  EXPECT_EQ(window->status, "Dictation stopped. Please try again.");
}

TEST_F(ControllerTest, AFieldWithoutAnIdentityIsRefusedBeforeAnythingIsCaptured) {
  serve({});
  build();
  warm();
  // The element keeps its text and its focus and loses only its runtime id, so the refusal can
  // come from nothing but the missing identity.
  desktop->edit([&] { names.elements.at("text")->spec.runtime_id = os::RuntimeId{}; });
  controller->toggle();
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(card->notice, "This field does not expose a safe writing range. Try Word or a regular text field.");
  ASSERT_TRUE(controller->insertion_failure.has_value());
  EXPECT_EQ(controller->insertion_failure->stage, "identity");
  // The refusal comes before the engine starts, so no sound is captured, and the token stored by
  // warm() can still be taken afterwards.
  EXPECT_FALSE(controller->engine->busy());
  EXPECT_TRUE(controller->backend->take(QStringLiteral("en-US"), QStringLiteral("SMART")).has_value());  // untouched
}

TEST_F(ControllerTest, EscapeIsTakenWhileRecordingAndTheMuteFlagIsReadOnEveryTenthLevel) {
  serve({});
  build(true, /*hotkeys=*/true);
  warm();
  controller->toggle();
  bool claimed = false;
  // During a recording Escape is registered as a hot key, unlike with a refusal notice. It must be
  // released again after the cancel, or other applications would go without the key.
  for (const auto& key : messages->hot_keys()) claimed = claimed || key.vk == 0x1Bu;
  EXPECT_TRUE(claimed);
  muted = false;
  for (int i = 0; i < 21; ++i) {
    const auto before = controller->levels_seen;
    event({{"type", "level"}, {"level", 0.2}});
    // The count must rise by one per event; a dropped event would shift which levels read the
    // flag.
    ASSERT_EQ(controller->levels_seen, before + 1);
  }
  // 21 levels are the smallest number that gives a third read.
  EXPECT_EQ(mute_reads, 3);  // the 1st, 11th and 21st
  controller->cancel();
  bool still = false;
  for (const auto& key : messages->hot_keys()) still = still || key.vk == 0x1Bu;
  EXPECT_FALSE(still);
}

TEST_F(ControllerTest, TheModeFollowsTheAppsOwnCleanupModeDuringADictation) {
  serve({});
  build();
  controller->apps->set(QStringLiteral("editor.exe"), {{QStringLiteral("cleanup_mode"), json::Json("exact")}});
  // The application's own mode is stored already, but outside a dictation the general mode still
  // counts.
  EXPECT_EQ(controller->mode(), "SMART");
  service::backend::LiveToken token;
  token.token = QStringLiteral("live-v");
  token.usage_id = QStringLiteral("use-v");
  token.new_session_expires = clock->wall() + 3600.0;
  token.language = QStringLiteral("en-US");
  // The token has to carry VERBATIM, because tokens are taken by language and mode and the exact
  // setting asks for this one. A SMART token would not be found.
  token.mode = QStringLiteral("VERBATIM");
  controller->backend->store(token);
  controller->toggle();
  EXPECT_EQ(controller->cleanup_mode, "exact");
  EXPECT_EQ(controller->mode(), "VERBATIM");
  // The usage id shows that the stored token was used and that no new one was fetched.
  EXPECT_EQ(controller->usage_id.value_or(QString()), "use-v");
  controller->cancel();
  // Once the dictation is over the application's mode no longer applies, so the general one is
  // back.
  EXPECT_EQ(controller->mode(), "SMART");
}

TEST_F(ControllerTest, AForeignRunCommandIsRewrittenToOurs) {
  serve({});
  auto registry = std::make_shared<sim::RegistrySim>(data.file("registry.json"));
  // Registry, foreign command and settings file are all prepared before build(), because the
  // correction is expected from the controller's start.
  os::install<os::Registry>(registry);
  registry->create_key(os::RegistryHive::CurrentUser, QString::fromUtf8(startup::RUN_KEY));
  // A command that belongs to another program stands under the program's own value name, so
  // finding an entry there is not enough; its content has to be compared.
  startup::set_launch_at_login(true, QStringLiteral("\"C:\\Other\\tool.exe\""));
  test::write_bytes(data.file("settings.json"), R"({"launch_at_login": true})");
  build();
  EXPECT_EQ(registry->value(os::RegistryHive::CurrentUser, QString::fromUtf8(startup::RUN_KEY),
                            QString::fromUtf8(startup::VALUE)),
            startup::launch_command());
  // The replacement registry is removed again, so that tests running later do not share this one.
  os::install<os::Registry>(nullptr);
}


TEST_F(ControllerTest, APointerRestingOnAStoppedCardKeepsItOpenAndItClosesWithin1500MsOfLeaving) {
  serve({});
  build();
  desktop->set_focused_element(nullptr);
  desktop->set_gui_focus(7001, 0);
  controller->toggle();
  // The pointer is placed on the card while the notice is up. At 8.0 s it would normally close,
  // and at 8 + 3 = 11 s it is still open.
  card->mouse = true;
  timers->advance(8.0);
  EXPECT_TRUE(card->visible);
  timers->advance(3.0);
  EXPECT_TRUE(card->visible);
  card->mouse = false;
  // After the pointer leaves, the card does not start another 8 s; it has to be gone 1.5 s later.
  timers->advance(1.5);
  EXPECT_FALSE(card->visible);
}

TEST_F(ControllerTest, TheReaderShortcutWaitsForTheDictationAndThePreviewForItsEnd) {
  serve({});
  build();
  warm();
  controller->toggle();
  controller->reader_toggle();
  EXPECT_EQ(window->status, "Finish dictation before using the screen reader.");
  // The state is saved first so that a preview which wrongly replaced the running card would be
  // noticed.
  const QString before = card->state;
  controller->preview();  // nothing during a dictation
  EXPECT_EQ(card->state, before);
  controller->cancel();

  controller->preview();
  EXPECT_EQ(card->state, "recording");
  EXPECT_EQ(card->committed, QString::fromUtf8("שלום, זאת הדגמה קצרה של Vesk"));
  EXPECT_TRUE(card->visible);
  // ERROR is what the cancel left behind. The preview borrows the card without touching the
  // session, so the phase must stay as it was.
  EXPECT_EQ(controller->session.phase, Phase::ERROR);  // the dictation state is untouched
  timers->advance(2.5);
  EXPECT_FALSE(card->visible);
}

TEST_F(ControllerTest, AnOpenHelpDialogLosesTheFailureFactsWithinASecondOfTheirExpiry) {
  serve({});
  build();
  RecordingHelp help;
  window->dialogs.push_back(&help);
  // The expiry is 10 s ahead. The first tick must leave the dialog alone, and the one at 10.2 s
  // must clear it exactly once.
  help.expires = clock->monotonic() + 10.0;
  controller->tick();
  EXPECT_EQ(help.cleared, 0);
  clock->advance(10.2);
  controller->tick();
  EXPECT_EQ(help.cleared, 1);
  // help lives on this test's stack, so the window's list must let go of its address before the
  // test returns.
  window->dialogs.clear();
}


TEST_F(ControllerTest, ThePassCorrectsTidiesAndLaysOutOnTheWorkerAndItsListsAreTakenUnderTheLock) {
  serve({});
  passes.correct = [](const QString& text, const text::vocabulary::Aliases& aliases) {
    QString out = text;
    std::vector<std::pair<QString, QString>> hits;
    for (const auto& [heard, term] : aliases) {
      if (out.contains(heard)) {
        out.replace(heard, term);
        hits.emplace_back(heard, term);
      }
    }
    return std::make_pair(out, hits);
  };
  passes.tidy = [](const QString& text, const QString&) { return QString(text).remove(QStringLiteral("uh ")); };
  passes.format_layout = [](const QString& text, const QString&, const QString& url,
                            const std::function<service::Headers()>& headers) {
    LayoutResult r;
    r.status = QStringLiteral("completed");
    r.request_id = QStringLiteral("req-1");
    // The result is accepted only if the call was given the format address and some headers, so
    // the test also covers how the request is put together.
    r.accepted = url.endsWith(QLatin1String("/functions/v1/format")) && !headers().empty();
    r.text = QStringLiteral("- ") + text;
    r.input_tokens = 10;
    r.output_tokens = 4;
    return r;
  };
  build();
  // The term is "Kubernetes" and "cube netties" is what gets heard for it, so the alias runs from
  // the second to the first.
  ASSERT_TRUE(controller->vocabulary->add(QStringLiteral("Kubernetes"), QStringLiteral("manual"),
                                          QStringLiteral("cube netties")));
  // Exact mode and prose are switched on by hand, because without an alias, exact mode or layout
  // build_refine() returns an empty function.
  controller->cleanup_mode = QStringLiteral("exact");
  controller->prose = true;
  const speech::gemini::Refine pass = controller->build_refine();
  ASSERT_TRUE(static_cast<bool>(pass));
  // The text passes through three steps: the alias gives "uh Kubernetes rocks", tidying removes
  // "uh " and leaves "Kubernetes rocks", and the layout puts "- " in front.
  const auto result = pass(QStringLiteral("uh cube netties rocks"), QStringLiteral("en-US"));
  ASSERT_TRUE(std::holds_alternative<speech::Refined>(result));
  const speech::Refined refined = std::get<speech::Refined>(result);
  EXPECT_EQ(refined.spoken, "uh Kubernetes rocks");  // after the aliases only
  EXPECT_EQ(refined.text, "- Kubernetes rocks");
  EXPECT_TRUE(refined.laid_out);
  {
    // The pass runs on a worker in normal use, so its lists are read under its lock. The braces
    // end the lock before the controller goes on to empty the same lists.
    std::lock_guard lock(controller->pass->_pass_lock);
    ASSERT_EQ(controller->pass->applied.size(), 1u);
    EXPECT_EQ(controller->pass->applied[0].second, "Kubernetes");
  }
  // A skipped Layout attempt leaves no usage row; a finished one does, under "format-" and its id.
  {
    std::lock_guard lock(controller->pass->_pass_lock);
    controller->pass->layout_runs.push_back(LayoutResult{});  // "skipped"
  }
  // Two runs are waiting, the finished req-1 and the default one. Both leave the list, but only
  // the finished one becomes a usage row.
  controller->record_layout_runs();
  EXPECT_TRUE(controller->pass->layout_runs.empty());
  EXPECT_TRUE(controller->usage->rows().contains("format-req-1"));
  EXPECT_EQ(controller->usage->rows().size(), 1u);

  // Recording the dictation touches each corrected term once.
  controller->desired = QStringLiteral("- Kubernetes rocks");
  // Remembering the dictation consumes the applied list, so the same corrections are not counted
  // again for the next one.
  controller->remember(QStringLiteral("Written"));
  EXPECT_TRUE(logged("correct: applied=1"));
  std::lock_guard lock(controller->pass->_pass_lock);
  EXPECT_TRUE(controller->pass->applied.empty());
}

TEST_F(ControllerTest, WithoutAliasesExactModeOrLayoutThereIsNoPass) {
  serve({});
  build();
  // An empty function tells the caller that there is nothing to run, which differs from a pass
  // that returns its text unchanged.
  EXPECT_FALSE(static_cast<bool>(controller->build_refine()));
}

TEST(WorkerRunner, APlainFailureGivesTheGenericSentenceAndAKnownOneItsOwn) {
  test::TempDataDir data;
  log::open(data.file("vesk.log"));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<bool, QString>> done;
  // Called from the workers, possibly at the same time, so the list is changed under the mutex and
  // the waiting test is notified after each entry.
  auto note = [&](std::optional<std::any> result, const QString& message) {
    std::lock_guard lock(m);
    done.emplace_back(result.has_value(), message);
    cv.notify_all();
  };
  background([]() -> std::any { throw std::logic_error("bug"); }, note);
  background([]() -> std::any { throw service::backend::BackendError(QStringLiteral("waitlist")); }, note);
  background([] { return std::any(3); }, note);
  std::unique_lock lock(m);
  // The predicate is checked under the lock, so a job that ended before the wait began is not
  // missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done.size() == 3; }));
  // The jobs can end in any order. Sorting puts the two failures first, since false sorts before
  // true, and orders them by their text.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done[0], std::make_pair(false, QString("Something went wrong. Please try again.")));
  EXPECT_EQ(done[1].first, false);
  EXPECT_EQ(done[1].second, service::backend::MESSAGES().message(QStringLiteral("waitlist")));
  // A success carries an empty message, so the text alone tells a caller whether there is
  // something to show.
  EXPECT_EQ(done[2], std::make_pair(true, QString()));
  // The log is closed before its file is read, so the line written by the failed job can be found
  // in it.
  log::close();
  EXPECT_TRUE(test::read_bytes(data.file("vesk.log")).contains("ERROR account: worker failed"));
}

}  // namespace
}  // namespace vesk::app::testing
