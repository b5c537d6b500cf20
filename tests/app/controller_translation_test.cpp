// Translation within a dictation against the in-process "translate" function: aiming the dictation
// at another language mid-speech, at most two translations in flight, every segment translated from
// its own recognized text, the finish deadline on the manual clock, and the translation-failed state.
#include "app/controller_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>

namespace vesk::app::testing {
namespace {

// Chooser view without a window: it keeps the last note and active language it was given, counts
// openings and tracks visibility in a flag. The row labels passed to set_rows are dropped, so a
// test can't check them here.
class RecordingChooser final : public ChooserView {
 public:
  QString note;
  std::optional<QString> active;
  int opened = 0;
  bool visible = false;
  void set_note(const QString& text) override { note = text; }
  void set_rows(const QStringList&, const std::optional<QString>& a) override { active = a; }
  void open_at(const QPoint&, QScreen*) override {
    ++opened;
    visible = true;
  }
  void hide() override { visible = false; }
  bool isVisible() const override { return visible; }
};

class TranslationTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The callback is only stored here. `chooser` stays null until it runs, so a test may read it
    // only after start_dictation() has built the controller.
    customize = [this](ControllerOptions& options) {
      options.updates = false;
      // The fixture keeps a plain pointer for reading and never deletes the object. Each run of
      // the callback makes a new chooser and repoints `chooser` to it.
      chooser = new RecordingChooser;
      options.flows.chooser = chooser;
      service::http::ClientOptions client;
      client.ca_bundle = test::TestCa::shared().ca_path_utf8();
      options.flows.translate_transport =
          text::translation::post_over(std::make_shared<service::http::Client>(client));
    };
    backend_server.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active"})");
    // "[code] text" for every unit; a request waits while `held`; a text containing "FAIL" is refused.
    backend_server.route("POST", "/functions/v1/translate", [this](test::Exchange& ex) {
      // Counted on arrival, before the wait below, so a request that is being held still counts as
      // in flight.
      const int now_in = ++in_flight;
      int seen = max_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads `seen`: with now_in 2 and
      // seen 1, if another handler stores 2 first, seen becomes 2 and the loop ends.
      while (now_in > seen && !max_in_flight.compare_exchange_weak(seen, now_in)) {
      }
      const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(ex.request().body)).object();
      // Only the first unit is read and answered, so this handler fits requests that carry one
      // segment each.
      const QJsonObject unit = body["units"].toArray().at(0).toObject();
      // Text and target together, such as "one|de", so releasing a segment's German request leaves
      // its French one waiting.
      const QString key = unit["text"].toString() + "|" + body["target_language"].toString();
      // Polls every 5 ms until `held` is cleared or this key is released. A false return from
      // delay() also ends the wait, so the handler can't loop forever on an exchange that is over.
      while (held.load() && !is_released(key)) {
        if (!ex.delay(std::chrono::milliseconds(5))) break;
      }
      // Must come before the response: the client may send its next request as soon as it has the
      // answer, and counting both would show three in flight where the client kept to two.
      --in_flight;
      if (unit["text"].toString().contains("FAIL") && failing.load()) {
        ex.respond(502, R"({"code": "upstream", "usage": {"input_tokens": 12, "output_tokens": 0}})");
        return;
      }
      // Echoes the request id, target and unit id of the request. The prefix exposes a translation
      // made from a translation, which would read "[es] [fr] words 0".
      QJsonObject out{{"version", 1},
                      {"request_id", body["request_id"]},
                      {"target_language", body["target_language"]},
                      {"units", QJsonArray{QJsonObject{{"id", unit["id"]},
                                                       {"text", "[" + body["target_language"].toString() + "] " +
                                                                    unit["text"].toString()}}}},
                      {"usage", QJsonObject{{"input_tokens", 10}, {"output_tokens", 8}}}};
      ex.respond(200, QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString());
    });
  }

  void TearDown() override {
    if (HasFailure() && qEnvironmentVariableIsSet("VESK_TEST_LOGS")) {
      std::lock_guard lock(log_mutex);
      for (const QString& line : logs) std::fprintf(stderr, "LOG %s\n", qPrintable(line));
    }
    // Lets handlers that are still waiting leave their loop before the base class tears down.
    held = false;
    ControllerTest::TearDown();
  }

  // Waits for the account to be confirmed before warming and toggling. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void start_dictation() {
    serve({});
    build();
    ASSERT_TRUE(until([&] { return controller->_account_confirmed; }));
    warm();
    controller->toggle();
    ASSERT_EQ(controller->session.phase, Phase::RECORDING);
  }
  // Feeds in the event that closes a segment with its recognized text. An empty text closes a
  // segment in which nothing was said.
  void final_text(int segment, const QString& text) {
    event({{"type", "segment_final"}, {"segment", segment}, {"text", text}});
  }
  std::vector<QJsonObject> translations() const {
    std::vector<QJsonObject> out;
    for (const auto& r : backend_server.requests()) {
      if (r.path == "/functions/v1/translate") {
        out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object());
      }
    }
    return out;
  }
  // Covers only requests already sent. A segment waiting for a free slot isn't counted, so a test
  // that needs all the work done must check pending_translations() too.
  bool settled() { return controller->translations_in_flight() == 0; }

  // Called from the server's handlers while the test adds keys, hence the lock.
  bool is_released(const QString& key) {
    std::lock_guard lock(release_mutex);
    return released.contains(key);
  }
  // A released key stays released: later requests with the same text and target pass straight
  // through.
  void release(const QString& key) {
    std::lock_guard lock(release_mutex);
    released << key;
  }

  RecordingChooser* chooser = nullptr;
  std::mutex release_mutex;
  QStringList released;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<bool> held{false};
  std::atomic<bool> failing{true};
};

TEST_F(TranslationTest, FiveSegmentsRunTwoAtATimeAndANewTargetTranslatesEachFromItsOwnSource) {
  start_dictation();
  controller->open_language_chooser();
  EXPECT_EQ(chooser->note, "Applies to the whole dictation");
  EXPECT_EQ(chooser->opened, 1);

  // Four languages in turn, one segment spoken in each, then Japanese for the fifth.
  held = true;
  const QStringList targets{"fr", "de", "he", "ja"};
  for (int i = 0; i < 4; ++i) {
    final_text(i, QStringLiteral("words %1").arg(i));
    controller->set_output_language(targets[i]);
    // At most, not exactly, two: after the first turn only one segment exists to translate.
    EXPECT_LE(controller->translations_in_flight(), 2);
  }
  final_text(4, QStringLiteral("words 4"));
  // Each change of language opens the next segment, so four changes after segment 0 give five, and
  // this final closes the last one.
  EXPECT_EQ(controller->ledger->segments().size(), 5u);
  EXPECT_EQ(controller->translations_in_flight(), 2);
  EXPECT_EQ(window->status, "Writing this in Japanese.");

  // Choosing the language already active changes nothing and cuts no audio.
  const std::size_t segments = controller->ledger->segments().size();
  controller->set_output_language(QStringLiteral("ja"));
  EXPECT_EQ(controller->ledger->segments().size(), segments);

  // Spanish: every flight is abandoned and each segment is translated from its recognized words.
  controller->set_output_language(QStringLiteral("es"));
  final_text(5, QString());  // nothing more was said
  held = false;
  ASSERT_TRUE(until([&] {
    return settled() && controller->ledger->pending_translations().empty();
  }));
  // The server's own count, which would also show an abandoned request that still took up a place
  // beside its two replacements.
  EXPECT_LE(max_in_flight.load(), 2);
  for (const QJsonObject& body : translations()) {
    const QString text = body["units"].toArray().at(0).toObject()["text"].toString();
    EXPECT_FALSE(text.startsWith("[")) << text.toStdString();  // never an earlier translation
    EXPECT_EQ(body["source_language"].toString(), "und");
    EXPECT_EQ(body["purpose"].toString(), "dictation");
  }
  for (const speech::Segment& segment : controller->ledger->segments()) {
    // The segment closed with empty text has no speech and no translation to compare.
    if (!segment.speech()) continue;
    EXPECT_EQ(segment.output, "[es] " + *segment.source);
  }
  EXPECT_EQ(controller->committed, "[es] words 0 [es] words 1 [es] words 2 [es] words 3 [es] words 4");

  // The end of capture opens the gate: the translated passage is placed.
  controller->stop();
  event({{"type", "capture_ended"}});
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  // The field already held "Dear team,", and the passage is joined to it with a space.
  EXPECT_EQ(field_text("text"), "Dear team, [es] words 0 [es] words 1 [es] words 2 [es] words 3 [es] words 4");
  EXPECT_EQ(controller->history->rows().front().status, "Written");
}

TEST_F(TranslationTest, TheFinishDeadlineNeverDropsBelowTheTimeAlreadySpent) {
  start_dictation();
  held = true;
  final_text(0, "first words");
  controller->set_output_language(QStringLiteral("fr"));  // segment 0 in flight from now
  const double dispatched = clock->monotonic();
  clock->advance(10.0);
  controller->stop();
  event({{"type", "capture_ended"}});
  EXPECT_EQ(controller->session.phase, Phase::TRANSCRIBING);
  EXPECT_EQ(controller->translating_message(), QString::fromUtf8("Translating to French…"));

  // 15 s after the stop would be 25 s after the dispatch; the attempt's own 22 s ends first, but the
  // allowance is never less than 15 s after finishing began.
  clock->advance(14.9);
  // 24.9 s after the dispatch and 14.9 s after the stop. A deadline taken from the attempt alone
  // would have passed at 22 s, which is 12 s after the stop.
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::TRANSCRIBING);
  clock->advance(0.2);
  // 15.1 s after the stop, so the 15 s allowance is now used up.
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, "Transcription did not finish in time. Your words are ready to copy.");
  static_cast<void>(dispatched);
  held = false;
}

TEST_F(TranslationTest, ALateDispatchKeepsItsFull22SecondsWhenAnEarlierFlightEnds) {
  start_dictation();
  held = true;
  final_text(0, "one");
  controller->set_output_language(QStringLiteral("fr"));
  final_text(1, "two");
  controller->set_output_language(QStringLiteral("de"));  // "one" and "two" in flight for German
  final_text(2, "three");                                  // owed, waiting for a free slot
  controller->stop();
  event({{"type", "capture_ended"}});
  EXPECT_EQ(controller->translations_in_flight(), 2);

  // 20 s after the stop "one" lands and "three" is dispatched.
  clock->advance(20.0);
  release("one|de");
  // Waits for the stored output because the count can't show the change: it is two before "one"
  // lands and two again once "three" takes its slot.
  ASSERT_TRUE(until([&] { return controller->ledger->segments()[0].output.has_value(); }));
  EXPECT_EQ(controller->translations_in_flight(), 2);
  // 30 s: "two" lands; "three" alone is in flight, dispatched 10 s ago.
  clock->advance(10.0);
  release("two|de");
  ASSERT_TRUE(until([&] { return controller->translations_in_flight() == 1; }));
  // At 38 s the attempt has had 18 of its 22 s: the dictation still waits for it.
  clock->advance(8.0);
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::TRANSCRIBING);
  clock->advance(3.9);
  controller->tick();
  EXPECT_EQ(controller->session.phase, Phase::TRANSCRIBING);
  clock->advance(0.2);  // 42.1 s: 22 s after the newest dispatch
  controller->tick();
  // The later limit wins: 15 s after the stop, or 22 s after the dispatch at 20 s, which is 42 s.
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, "Transcription did not finish in time. Your words are ready to copy.");
  held = false;
}

TEST_F(TranslationTest, AFailedSegmentStopsInTheFailedStateAndEscapeLeavesItReadyToCopy) {
  start_dictation();
  final_text(0, "good words");
  controller->set_output_language(QStringLiteral("fr"));
  final_text(1, "FAIL words");
  controller->stop();
  event({{"type", "capture_ended"}});
  ASSERT_TRUE(until([&] { return controller->translation_failed(); }));
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, "Translation couldn't finish. Retry translation, or copy the original.");
  EXPECT_TRUE(logged("translate: segment=1 failed=upstream"));
  EXPECT_TRUE(controller->history->rows().empty());  // nothing recorded while it stands
  // The segment that did translate isn't placed on its own; the field stays as it was.
  EXPECT_EQ(field_text("text"), "Dear team,");

  // The refused attempt left the machine: its cost is booked as failed.
  int failed_rows = 0, completed_rows = 0;
  // Rows of other categories are skipped, and a missing key reads as an empty string. "good words"
  // accounts for the completed row, "FAIL words" for the failed one.
  for (const auto& [id, row] : controller->usage->rows().items()) {
    if (row.value("category", "") != "translation") continue;
    if (row.value("status", "") == "failed") ++failed_rows;
    if (row.value("status", "") == "completed") ++completed_rows;
  }
  EXPECT_EQ(failed_rows, 1);
  EXPECT_EQ(completed_rows, 1);

  controller->copy_original();
  // The recognized words of both segments, including the one whose translation succeeded.
  EXPECT_EQ(clipboard.back(), "good words FAIL words");
  EXPECT_EQ(window->status, "The original is on the clipboard.");

  controller->cancel();  // Escape, or the card's close
  EXPECT_FALSE(controller->translation_failed());
  ASSERT_FALSE(controller->history->rows().empty());
  EXPECT_EQ(controller->history->rows().front().status, "Ready to copy");
  EXPECT_EQ(controller->history->rows().front().text, "good words FAIL words");
  EXPECT_EQ(field_text("text"), "Dear team,");
}

TEST_F(TranslationTest, ASegmentThatFailsKeepsTheClosedSegmentsWordsReadyToCopy) {
  struct Case {
    const char* open_words;  // the failing segment's last partial, or nothing
    QString kept;
  };
  const std::vector<Case> cases = {{nullptr, "first part"}, {"and the rest", "first part and the rest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept.toStdString());
    // Both cases share one fixture, so the previous controller goes before start_dictation()
    // builds the next.
    controller.reset();
    clipboard.clear();
    start_dictation();
    final_text(0, "first part");
    if (c.open_words != nullptr) {
      // A partial with no final leaves segment 1 open when the error arrives. Its words must still
      // be kept, after those of the closed segment.
      event({{"type", "partial"}, {"segment", 1}, {"text", c.open_words}, {"committed", ""}, {"partial", c.open_words}});
    }
    event({{"type", "error"},
           {"error", "Transcription took too long to finish. The latest words are available to copy."}});
    EXPECT_EQ(controller->session.phase, Phase::ERROR);
    EXPECT_EQ(controller->desired, c.kept);
    ASSERT_FALSE(controller->history->rows().empty());
    EXPECT_EQ(controller->history->rows().front().status, "Ready to copy");
    EXPECT_EQ(controller->history->rows().front().text, c.kept);
    controller->copy_last();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(clipboard.isEmpty());
    EXPECT_EQ(clipboard.back(), c.kept);
  }
}

TEST_F(TranslationTest, ARetryTranslatesOnlyTheFailedSegmentAndPlaces) {
  start_dictation();
  final_text(0, "good words");
  controller->set_output_language(QStringLiteral("fr"));
  final_text(1, "FAIL words");
  controller->stop();
  event({{"type", "capture_ended"}});
  ASSERT_TRUE(until([&] { return controller->translation_failed(); }));
  // Taken once the failure has settled, so translating "good words" again would show as two more
  // requests instead of one.
  const std::size_t before = translations().size();
  // Cleared before the retry, since the same text would otherwise be refused again.
  failing = false;
  controller->retry_translation();
  EXPECT_EQ(window->status, QString::fromUtf8("Translating…"));
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  EXPECT_EQ(translations().size(), before + 1);
  EXPECT_EQ(field_text("text"), "Dear team, [fr] good words [fr] FAIL words");
}

TEST_F(TranslationTest, BackToTheOriginalOwesNothingAndTheSixtyFourthSegmentStopsTheDictation) {
  start_dictation();
  final_text(0, "hello there");
  controller->set_output_language(QStringLiteral("fr"));
  controller->set_output_language(std::nullopt);
  EXPECT_EQ(window->status, "Back to your original language.");
  EXPECT_TRUE(controller->ledger->pending_translations().empty());
  EXPECT_EQ(controller->translations_in_flight(), 0);

  // Switch until the ledger is full.
  const QStringList codes{"fr", "de"};
  // Alternates the codes because choosing the active language opens no segment. The bound of 80
  // ends the loop even if the dictation never stops, and the phase check below then fails.
  for (int i = 0; controller->session.phase == Phase::RECORDING && i < 80; ++i) {
    controller->set_output_language(codes[i % 2]);
  }
  EXPECT_EQ(controller->session.phase, Phase::ERROR);
  EXPECT_EQ(window->status, "Finish this dictation before changing language again.");
  EXPECT_TRUE(logged("reason=switch"));
}

}  // namespace
}  // namespace vesk::app::testing
