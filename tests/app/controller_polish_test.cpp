// Polish within a dictation against the in-process "polish" function: the style chosen while
// recording, its time-out and deadline, a rewrite used or refused by the checks, an attempt that
// hangs past its deadline, and the Get original pill's restore into the simulated field.
#include "app/controller_fixture.h"
#include "service/polish_exchange.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QScreen>
#include <QJsonObject>

#include <atomic>

namespace vesk::app::testing {
namespace {

// Runs whole dictations against a scripted live service and a scripted polish reply, then checks
// the field, the usage rows, the history and the pill. The fixture gives the controller a pill
// that counts its calls and a transport on the test's clock, so tests cross a deadline by
// advancing that clock and calling tick(). dictate() covers the shared path up to the stop
// request, and each caller then waits for the outcome it expects. The pill counts as visible while
// shown exceeds faded plus restored, so one fade or one restore closes one show.
class RecordingPill final : public PillView {
 public:
  int shown = 0;
  int faded = 0;
  int restored = 0;
  QPoint at;
  QSize size_hint() const override { return {160, 36}; }
  void show_at(const QPoint& position, QScreen*) override {
    at = position;
    ++shown;
  }
  void fade_out() override { ++faded; }
  void show_restored() override { ++restored; }
  bool under_mouse() const override { return false; }
  bool isVisible() const override { return shown > faded + restored; }
};

// The count matters more than the text, because the polish deadline grows with the number of
// words.
QString words(int n) {
  QStringList out;
  for (int i = 0; i < n; ++i) out << QStringLiteral("word");
  return out.join(' ');
}

class PolishTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The lambda is only stored here, so pill stays null until the options are customized. The
    // fixture keeps a bare pointer for its checks and does not delete the pill.
    customize = [this](ControllerOptions& options) {
      options.updates = false;
      pill = new RecordingPill;
      options.flows.pill = pill;
      service::polish_exchange::ExchangeOptions exchange;
      exchange.ca_bundle = test::TestCa::shared().ca_path_utf8();
      // The exchange shares the test's clock, so its idea of time moves with clock->advance().
      exchange.clock = clock;
      options.flows.polish_transport = service::polish_exchange::transport(exchange);
    };
    // The account reply turns polish on; dictate() waits for the resulting offer before it
    // records.
    backend_server.reply("POST", "/functions/v1/me", 200,
                         R"({"email": "owner@example.com", "status": "active", "polish": true})");
    backend_server.route("POST", "/functions/v1/polish", [this](test::Exchange& ex) {
      // Counted before the hang loop, so a test can see that the request arrived while its answer
      // is still held back.
      ++polish_requests;
      while (hang.load()) {
        // A false result from delay() leaves without an answer, so the handler cannot loop on if
        // hang is never cleared.
        if (!ex.delay(std::chrono::milliseconds(5))) return;
      }
      QJsonObject out{{"version", 1}, {"text", reply_text()},
                      {"usage", QJsonObject{{"input_tokens", 40}, {"output_tokens", 30}}}};
      ex.respond(200, QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString());
    });
  }
  void TearDown() override {
    if (HasFailure() && qEnvironmentVariableIsSet("VESK_TEST_LOGS")) {
      std::lock_guard lock(log_mutex);
      for (const QString& line : logs) std::fprintf(stderr, "LOG %s\n", qPrintable(line));
    }
    // Cleared before the base teardown, so a handler still waiting in the hang loop can finish.
    hang = false;
    ControllerTest::TearDown();
  }
  QString reply_text() {
    std::lock_guard lock(reply_mutex);
    return reply;
  }

  // A dictation whose final is `spoken`, with `style` chosen while recording; returns once the stop
  // was asked for.
  void dictate(const QString& spoken, const QString& style) {
    serve({WssRule{WssTrigger::ActivityEnd, 0, 1,
                   {{0.0, live::final_text(spoken.toStdString())},
                    {0.0, live::generation_complete()},
                    {0.0, live::turn_complete()}}}});
    build();
    // The offer depends on the account reply, which arrives while until() waits. A failed ASSERT
    // here leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(until([&] { return controller->polish_offered(); }));
    warm();
    controller->toggle();
    ASSERT_EQ(controller->session.phase, Phase::RECORDING);
    ASSERT_TRUE(until([&] { return controller->connected; }));
    // The style must be chosen between the two toggles, because polish_chosen() has no effect once
    // the recording is over.
    controller->polish_chosen(style);
    // The expected sentence names Formal, so calling this helper with another style fails here.
    EXPECT_EQ(window->status, "Polish: Formal. Vesk rewrites it when you finish.");
    controller->toggle();
  }
  int polish_rows() {
    int n = 0;
    // A row without a category reads as an empty string and is passed over.
    for (const auto& [id, row] : controller->usage->rows().items()) {
      if (row.value("category", "") == "polish") ++n;
    }
    return n;
  }

  RecordingPill* pill = nullptr;
  // Atomic because the server's handler uses the counter and the hang flag while the test reads or
  // sets them; reply has its own mutex for the same reason.
  std::atomic<int> polish_requests{0};
  std::atomic<bool> hang{false};
  std::mutex reply_mutex;
  QString reply = QStringLiteral("Dear colleagues, please find the final words.");
};

TEST_F(PolishTest, AReplyThatPassesTheChecksIsPlacedAndThePillDocksAtTheBottomOfTheScreen) {
  {
    std::lock_guard lock(reply_mutex);
    // The reply adds only a full stop to the spoken words, which is enough to tell the polished
    // text from the original in the field and in the offer.
    reply = QStringLiteral("and the final words.");
  }
  dictate(QStringLiteral("and the final words"), QStringLiteral("formal"));
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  EXPECT_EQ(field_text("text"), "Dear team, and the final words.");
  EXPECT_EQ(window->status, "Done. Your words are in place.");
  EXPECT_EQ(polish_rows(), 1);
  EXPECT_EQ(controller->polish_state, QString("done"));
  ASSERT_EQ(pill->shown, 1);
  ASSERT_TRUE(controller->original_offer.has_value());
  EXPECT_EQ(controller->original_offer->original, "and the final words");
  // Docked along the bottom of the card's screen, not beside the text.
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge. With an
  // available area from 0 to 1079 the pill's top is 1079 + 1 - 22 - 36 = 1022, where 36 is the
  // height from size_hint().
  EXPECT_EQ(pill->at.y(), screen->availableGeometry().bottom() + 1 - 22 - 36);

  // Any key ends the offer.
  controller->input_seen(QStringLiteral("key"));
  EXPECT_FALSE(controller->original_offer.has_value());
  EXPECT_EQ(pill->faded, 1);
  EXPECT_TRUE(logged("polish: offer ended reason=input"));
}

TEST_F(PolishTest, ThreeHundredWordsGetFiveSecondsAndAReplyInAnotherScriptFallsBack) {
  {
    std::lock_guard lock(reply_mutex);
    // Hebrew as an answer to English words: a well-formed reply that the script check has to
    // refuse.
    reply = QString::fromUtf8("שלום עולם");
  }
  dictate(words(300), QStringLiteral("formal"));
  ASSERT_TRUE(until([&] { return polish_requests.load() == 1; }));
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  EXPECT_TRUE(logged("polish: fell back code=script"));
  EXPECT_EQ(window->status, "Done. Inserted without polish.");
  EXPECT_EQ(card->notice, "Inserted without polish");
  EXPECT_EQ(field_text("text"), "Dear team, " + words(300));
  EXPECT_EQ(pill->shown, 0);
  // The refused reply still reported its tokens, so its usage is booked although the text was
  // dropped.
  EXPECT_EQ(polish_rows(), 1);
}

TEST_F(PolishTest, AHangIsOverdueAtItsDeadlineAndTheLateReplyIsBookedButNotPlaced) {
  // Set before dictate(), so the request already finds the flag when it reaches the handler.
  hang = true;
  dictate(words(300), QStringLiteral("formal"));
  ASSERT_TRUE(until([&] { return polish_requests.load() == 1; }));
  ASSERT_EQ(controller->polish_state, QString("running"));
  EXPECT_EQ(controller->polish_deadline, 7.0);  // 3 s + 1 s per 150 words, plus 2 s
  EXPECT_EQ(controller->finish_deadline(), 7.0);
  EXPECT_EQ(window->status, QString::fromUtf8("Polishing…"));

  // 6.9 s is still inside the 7.0 s deadline and 7.1 s is past it. The change is noticed in
  // tick(), so advancing the clock alone is not enough.
  clock->advance(6.9);
  controller->tick();
  EXPECT_EQ(controller->polish_state, QString("running"));
  clock->advance(0.2);
  controller->tick();
  EXPECT_TRUE(logged("polish: fell back code=overdue"));
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  EXPECT_EQ(field_text("text"), "Dear team, " + words(300));
  EXPECT_EQ(window->status, "Done. Inserted without polish.");

  hang = false;  // the late reply arrives: booked, never placed
  ASSERT_TRUE(until([&] { return polish_rows() == 1; }));
  // Twenty rounds of up to 5 ms give a wrong late placement the chance to happen before the field
  // is compared again.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(field_text("text"), "Dear team, " + words(300));
}

TEST_F(PolishTest, AConfirmedRestorePutsTheOriginalBackAndUpdatesHistory) {
  {
    std::lock_guard lock(reply_mutex);
    reply = QStringLiteral("and the final words.");
  }
  dictate(QStringLiteral("and the final words"), QStringLiteral("formal"));
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  ASSERT_TRUE(controller->original_offer.has_value());
  ASSERT_TRUE(controller->history_id.has_value());

  controller->restore_original();
  // The region confirms its write on real timers; the settle polls run on the manual ones, kept
  // behind real time here.
  for (int i = 0; i < 200 && controller->original_offer; ++i) {
    QElapsedTimer slice;
    slice.start();
    while (slice.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    timers->advance(0.035);
  }
  EXPECT_FALSE(controller->original_offer.has_value());
  EXPECT_EQ(field_text("text"), "Dear team, and the final words");
  EXPECT_EQ(pill->restored, 1);
  EXPECT_TRUE(logged("polish: restored"));
  EXPECT_EQ(controller->last_text, "and the final words");
  EXPECT_EQ(controller->history->rows().front().text, "and the final words");
}

TEST_F(PolishTest, ARestoreAfterTheFieldChangedIsRefusedAndTouchesNothing) {
  {
    std::lock_guard lock(reply_mutex);
    reply = QStringLiteral("and the final words.");
  }
  dictate(QStringLiteral("and the final words"), QStringLiteral("formal"));
  ASSERT_TRUE(until([&] { return controller->session.phase == Phase::SUCCESS; })) << window->status.toStdString();
  ASSERT_TRUE(controller->original_offer.has_value());
  // The field now holds more than what was placed, so putting the original back could overwrite
  // the added word.
  desktop->edit([&] { names.elements.at("text")->spec.text->value = u"Dear team, and the final words. More"; });

  controller->restore_original();
  // No events are processed in between, so the refusal must be settled inside restore_original()
  // itself.
  EXPECT_FALSE(controller->original_offer.has_value());
  EXPECT_EQ(field_text("text"), "Dear team, and the final words. More");
  EXPECT_EQ(pill->restored, 0);
  // The history keeps the polished text with its full stop, matching what is still in the field.
  EXPECT_EQ(controller->history->rows().front().text, "and the final words.");
}

TEST_F(PolishTest, ChoosingOffForgetsTheAppsStyleAndTheChooserBelongsToTheRecording) {
  serve({});
  build();
  ASSERT_TRUE(until([&] { return controller->polish_offered(); }));
  warm();
  controller->toggle();
  ASSERT_EQ(controller->session.phase, Phase::RECORDING);
  controller->polish_chosen(QStringLiteral("friendly"));
  // A choice made while recording is also stored for the application in front, not just for this
  // dictation.
  EXPECT_EQ(controller->apps->get("editor.exe").polish, QString("friendly"));
  controller->polish_chosen(std::nullopt);
  EXPECT_EQ(window->status, "Polish is off for this dictation.");
  // Off has to clear both places: the stored style of the application and the style of the running
  // dictation.
  EXPECT_FALSE(controller->apps->get("editor.exe").polish.has_value());
  EXPECT_FALSE(controller->polish_style.has_value());
  controller->cancel();
  controller->polish_chosen(QStringLiteral("formal"));  // no longer recording
  EXPECT_FALSE(controller->polish_style.has_value());
}

}  // namespace
}  // namespace vesk::app::testing
