// The voice controller on the real conversation audio, speech worker (over wss to the in-process Live
// server), assistant controller and card, reply speaker and request log: a spoken request from the
// manual start to the spoken reply and the follow-up window; the reply and failure tables; stale
// messages of an older session, turn or run dropped.
#include "assistant/ui/voice_controller.h"

#include "assistant/voice/request_log.h"
#include "platform/sim/test_microphone.h"
#include "speech/live_socket.h"
#include "support/spin_until.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wss_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <mutex>

namespace vesk::assistant::voice {
namespace {

using test::WssRule;
using test::WssTrigger;

using vesk::test::spin_until;

// Runs up to five rounds of the event loop at 5 ms each, so that a queued message and those its
// handling posts in turn are delivered. It does not wait for other threads, so steps that depend
// on the speech worker or the synthesis use spin_until instead.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The wake helper is an outside component; manual turns never feed it.
struct NeverWakes final : speech::WakeDetector {
  bool feed(const QByteArray&) override { return false; }
  void reset() override {}
};

// A microphone that delivers nothing by itself: the test hands the audio blocks in.
struct QuietStream final : os::AudioInputStream {
  void start() override { on = true; }
  void stop() override { on = false; }
  void close() override { on = false; }
  bool active() const override { return on; }
  bool on = false;
};

// ToolWorker wants a resource from its factory, but the task in this fixture ignores the one it is
// given, so there is nothing to close.
struct NoResource final : WorkerResource {
  void close() override {}
};

// Accepts each playback call and does nothing with it. Nothing here reports the end of a reply, so
// a test that needs one calls on_reply_finished itself with the current generation.
class RecordingBackend : public reader::MediaBackend {
 public:
  bool streaming() const override { return true; }
  bool can_clear_source() const override { return true; }
  void set_source(QIODevice*) override {}
  void play() override {}
  void pause() override {}
  void stop() override {}
  void clear_source() override {}
  bool set_rate(double) override { return true; }
};

// The mutex, requests and spoken are declared after the objects whose callbacks use them, so C++
// would destroy them first. TearDown therefore takes those objects down by hand while the shared
// data still exists.
struct VoiceTest : ::testing::Test {
  test::TempDataDir data;
  std::unique_ptr<test::WssServer> server;
  // Card, assistant, speaker and controller share this clock, which stands still until a test
  // advances it. The speech worker runs on the system clock, so its side of a turn takes real
  // time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0.0, 1'767'225'600.0);
  std::shared_ptr<speech::AudioOwner> owner = std::make_shared<speech::AudioOwner>();
  std::shared_ptr<speech::Gemini> gemini;
  std::unique_ptr<ui::AssistantCard> card;
  std::shared_ptr<ToolWorker> worker;
  std::unique_ptr<ui::AssistantController> assistant;
  RecordingBackend media;
  std::unique_ptr<reader::ReaderPlayer> player;
  std::unique_ptr<ReplySpeaker> speaker;
  std::unique_ptr<VoiceController> voice;

  // Guards what the task and synthesis callbacks share with the test thread. The tests set
  // next_result and synthesis_fails without it, before the turn that reads them is started.
  std::mutex mutex;
  RunResult next_result{"verified", "goal_verified", 1, 0.1, "I wrote it."};
  std::vector<std::string> requests;
  QStringList spoken;
  bool synthesis_fails = false;
  std::string final_words;
  // The controller's callbacks read this and window through the fixture at the time of the call,
  // so a test can change them after SetUp, up to the start.
  std::optional<QString> token = QStringLiteral("live-token-1");
  std::optional<Target> window = Target(Json(4242), Json(77), Json(1'700'000'000'000'000LL));

  void SetUp() override {
    test::WssServer::Options options;
    options.tls = test::TestCa::shared().server_context();
    server = std::make_unique<test::WssServer>(options);
    const std::string url = server->url();
    // The url is captured by value because the connect function outlives SetUp. The test CA goes
    // along so that the TLS handshake with the in-process server can be verified.
    gemini = std::make_shared<speech::Gemini>(owner, SystemClock::shared(), [url](const QString& t) {
      return speech::connect_live(speech::LiveEndpoint{url, test::TestCa::shared().ca_pem()}, t);
    });
    card = std::make_unique<ui::AssistantCard>(true, clock);
    worker = std::make_shared<ToolWorker>([] { return std::make_unique<NoResource>(); }, 30.0);
    // The task factory hands back a run function that notes the request and returns next_result.
    // It ignores target, cancel token and the rest, so the outcome of a run depends on next_result
    // alone.
    assistant = std::make_unique<ui::AssistantController>(
        card.get(), worker,
        [this](WorkerResource&, const SessionPtr&, ui::AssistantController::Progress) -> ui::AssistantController::TaskRun {
          return [this](const std::string& request, const std::optional<Target>&, std::int64_t, const CancelTokenPtr&,
                        const std::vector<Json>&) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            return next_result;
          };
        },
        ui::AssistantController::MonitorFactory{}, clock);
    player = std::make_unique<reader::ReaderPlayer>(&media);
    speaker = std::make_unique<ReplySpeaker>(
        player.get(),
        [this](const QString& text, int, const CancelEventPtr&, const Publish& publish) {
          bool fail = false;
          {
            // The flag is copied out and the lock dropped before throwing or publishing. With the
            // mutex still held, a slow publish would block until_spoken on the test thread.
            std::lock_guard lock(mutex);
            spoken << text;
            fail = synthesis_fails;
          }
          if (fail) throw std::runtime_error("no speech");
          publish(QByteArray(4800, '\0'), Json::object(), true);
        },
        clock);
    VoiceController::Options vo;
    vo.detector = std::make_shared<NeverWakes>();
    vo.owner = owner;
    vo.transcriber = gemini;
    vo.assistant = assistant.get();
    vo.prepared_token = [this](const QString&) { return token; };
    vo.capture_target = [this] { return window; };
    vo.language = QStringLiteral("en-US");
    // Builds the real MicrophonePump but opens a QuietStream in place of a device and drops the
    // audio callback. Sound therefore enters through voice->audio().consume and nowhere else.
    vo.pump_factory = [](MicrophonePump::Consume consume, MicrophonePump::Failed failed, const QString& microphone) {
      return std::make_unique<MicrophonePump>(std::move(consume), std::move(failed), microphone,
                                              [](os::AudioInputCallback) { return std::make_unique<QuietStream>(); });
    };
    vo.speaker = speaker.get();
    vo.clock = clock;
    voice = std::make_unique<VoiceController>(std::move(vo));
  }
  // The controller goes first because it holds bare pointers to the speaker and the assistant. The
  // speaker in turn points at the player, and the assistant at the card, so each user is gone
  // before the object it points to.
  void TearDown() override {
    voice->close();
    voice.reset();
    speaker.reset();
    assistant.reset();
    worker->close();
    worker.reset();
    gemini.reset();
    card.reset();
  }

  // Makes the server send the final transcript and then the end of the turn once the client
  // signals that speech has ended. The text comes back whatever the audio was, so it has to be set
  // before speak().
  void answer_with(const std::string& final_text) {
    server->set_rules({{WssTrigger::ActivityEnd, 0, 1,
                        {{0.0, test::live::final_text(final_text)}, {0.0, test::live::turn_complete()}}}});
  }
  // One second of speech, then the 2 s of quiet that end the turn (0.1 s blocks).
  void speak() {
    // At 32000 bytes a second a 0.1 s block is 3200 bytes, so the last pass, i = 9, takes bytes
    // 28800 to 31999 and uses up the tone exactly.
    const QByteArray speech = sim::tone_pcm(440.0, 1.0);
    for (int i = 0; i < 10; ++i) voice->audio().consume(speech.mid(i * 3200, 3200), 0.2);
    const QByteArray quiet(3200, '\0');
    for (int i = 0; i < 20; ++i) voice->audio().consume(quiet, 0.0);
  }
  // Reads the log afresh on each call and returns the event names in the order written. The
  // newline after the last record leaves an empty piece in the split, which is skipped because it
  // would not parse as JSON.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const QByteArray& line : test::read_bytes(data.file(request_log::FILE_NAME)).split('\n')) {
      if (line.isEmpty()) continue;
      out.push_back(Json::parse(line.toStdString())["event"].get<std::string>());
    }
    return out;
  }
  // The reply reached the card and its synthesis (which runs on its own thread).
  bool until_spoken() {
    // All three are checked together because they change at different moments: the controller and
    // the card can already say "speaking" while the synthesis thread has yet to note its text.
    return spin_until([&] {
      std::lock_guard lock(mutex);
      return voice->audio_state() == "speaking" && card->state() == "speaking" && !spoken.isEmpty();
    });
  }
  bool has_event(const std::string& name) {
    // The list is kept in a variable so that begin and end belong to the same vector; two calls of
    // events() would give iterators of different ones.
    const auto all = events();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
};

TEST(ReplyTable, FirstMatchingRowWinsAndABlankVerifiedAnswerIsMended) {
  struct Case {
    const char* status;
    const char* reason;
    const char* answer;
    // No value means that there is nothing to say for this outcome. In a running session the
    // controller then fails with TASK_UNVERIFIED, as the failure table further down shows.
    std::optional<QString> reply;
  };
  const QString handoff =
      "This page needs your attention. Please complete the step shown, then tell me to continue.";
  const QString blocked = "I could not verify the full result. Completed changes remain in place. What would you like me to do next?";
  // The reason surface_handoff shows why the order of rows matters: with "uncertain" it gives the
  // sentence about the last action, with "awaiting_user" or "blocked" the handoff one. "blocked"
  // with step_limit has no sentence of its own and falls through to the general blocked reply.
  const std::vector<Case> cases = {
      {"verified", "goal_verified", "  The total is 42.  ", QString("The total is 42.")},
      {"verified", "goal_verified", "", VERIFIED_WITHOUT_ANSWER},
      {"verified", "goal_verified", " \n\t ", VERIFIED_WITHOUT_ANSWER},
      {"uncertain", "surface_handoff", "",
       QString("I could not verify what happened after the last action. Please check the result and tell me how to "
               "continue.")},
      {"awaiting_user", "surface_handoff", "", handoff},
      {"blocked", "surface_handoff", "", handoff},
      {"awaiting_user", "selector_needs_information", "",
       QString("I need more information before continuing. Please clarify what you want me to do next.")},
      {"blocked", "backend_rate", "",
       QString("The assistant service has reached its current usage limit. Please try again later.")},
      {"blocked", "backend_signed_out", "", QString("Please check your Vesk account access in Settings before trying again.")},
      {"blocked", "backend_waitlist", "", QString("Please check your Vesk account access in Settings before trying again.")},
      {"blocked", "backend_network", "",
       QString("I could not reach the assistant service. Please check your connection and try again.")},
      {"blocked", "step_limit", "", blocked},
      {"failed", "adapter_failure", "", std::nullopt},
      {"cancelled", "cancelled", "", std::nullopt},
      {"exploded", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    RunResult r;
    r.status = c.status;
    r.reason = c.reason;
    r.answer = c.answer;
    EXPECT_EQ(reply_for(r), c.reply) << c.status << " " << c.reason;
  }
  // The two counts pin the size of the lists, so a reason or status added or removed fails here
  // even if no case above uses it.
  EXPECT_EQ(OUTCOME_REASONS.size(), 53);
  EXPECT_EQ(OUTCOME_STATUSES.size(), 6);
}

TEST_F(VoiceTest, AManualRequestRunsFromListeningToTheSpokenReplyAndTheFollowUp) {
  answer_with("write hello");
  QSignalSpy failed(voice.get(), &VoiceControl::failed);
  voice->start(true);
  ASSERT_TRUE(voice->running());
  // running() is true as soon as start returns, but the card is updated by queued messages, so the
  // event loop has to turn before its state is checked.
  settle();
  EXPECT_EQ(card->state(), "listening");
  EXPECT_EQ(card->detail(), "Listening…");
  EXPECT_TRUE(card->isVisible());
  ASSERT_TRUE(voice->request_id().has_value());
  EXPECT_EQ(voice->request_id()->size(), 32);
  EXPECT_EQ(voice->target(), window);
  EXPECT_EQ(events(), (std::vector<std::string>{"listening"}));

  speak();
  ASSERT_TRUE(until_spoken()) << voice->audio_state().toStdString();
  EXPECT_EQ(card->state(), "speaking");
  EXPECT_EQ(card->detail(), "Speaking the result.");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests, (std::vector<std::string>{"write hello"}));
    EXPECT_EQ(spoken, QStringList{"I wrote it."});
  }
  // The token from prepared_token must arrive at the server unchanged with the connection.
  EXPECT_EQ(server->tokens().back(), "live-token-1");
  // listening, the partial transcripts, the final one, submitted, then the task's own events.
  std::vector<std::string> order = events();
  // How many partial transcripts and progress events arrive is left open, so they are taken out
  // before the order is compared. The has_event check below still demands at least one partial
  // transcript.
  order.erase(std::remove(order.begin(), order.end(), "transcript_partial"), order.end());
  order.erase(std::remove(order.begin(), order.end(), "progress"), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"listening", "transcript_ended", "submitted", "execution_started", "outcome"}));
  EXPECT_TRUE(has_event("transcript_partial"));

  // The reply ends: the follow-up window with its countdown; "+15s" restarts it, "End" ends it.
  voice->on_reply_finished(voice->audio_generation());
  settle();
  EXPECT_EQ(voice->audio_state(), "followup");
  EXPECT_EQ(card->detail(), "Anything else? You can speak without saying Vesk.");
  EXPECT_TRUE(card->followup_visible());
  EXPECT_EQ(card->countdown()->text(), "Anything else? 15s");
  // Of the 15 s, 4.8 s are left after 10.2 s, shown as "5s". Moving the clock does not redraw the
  // label; feedback_step does.
  clock->advance(10.2);
  voice->feedback_step();
  EXPECT_EQ(card->countdown()->text(), "Anything else? 5s");
  // The extension starts a full 15 s again and does not add to the rest, which would give 19.8 s.
  card->extend_button()->click();
  voice->feedback_step();
  EXPECT_EQ(card->countdown()->text(), "Anything else? 15s");
  // Ending the follow-up ends the conversation but not the session: the controller returns to wake
  // listening and forgets the target window, and the lease is given back by stop() below.
  card->end_button()->click();
  settle();
  EXPECT_EQ(voice->audio_state(), "wake");
  EXPECT_EQ(card->state(), "idle");
  EXPECT_EQ(card->detail(), "Say Vesk followed by your request.");
  EXPECT_FALSE(voice->target().has_value());
  EXPECT_TRUE(failed.isEmpty());

  voice->stop();
  EXPECT_EQ(voice->audio_state(), "off");
  EXPECT_TRUE(owner->available());
  EXPECT_EQ(events().back(), "voice_stopped");
}

TEST_F(VoiceTest, AVerifiedRunWithABlankAnswerSpeaksTheVerifiedSentence) {
  answer_with("add the totals");
  next_result.answer = "   ";
  QSignalSpy failed(voice.get(), &VoiceControl::failed);
  voice->start(true);
  settle();
  speak();
  ASSERT_TRUE(until_spoken());
  // Taken after until_spoken has returned, because that function locks the same mutex, which is
  // not recursive.
  std::lock_guard lock(mutex);
  EXPECT_EQ(spoken, QStringList{VERIFIED_WITHOUT_ANSWER});
  EXPECT_TRUE(failed.isEmpty());
}

TEST_F(VoiceTest, EveryFailureStopsTheSessionWithItsSentence) {
  struct Case {
    const char* name;
    // Runs after the defaults are restored and overrides one of them, so each case differs from a
    // working request in a single point.
    std::function<void(VoiceTest&)> arrange;
    QString sentence;
  };
  // The first three cases fail after the run, the fourth after a good run when the synthesis
  // throws, and the last before any run, since 16'001 letters must count as too long to accept.
  const std::vector<Case> cases = {
      {"a cancelled run", [](VoiceTest& t) { t.next_result = RunResult{"cancelled", "cancelled"}; }, TASK_UNVERIFIED},
      {"a failed run", [](VoiceTest& t) { t.next_result = RunResult{"failed", "adapter_failure"}; }, TASK_UNVERIFIED},
      {"a run outside the statuses", [](VoiceTest& t) { t.next_result = RunResult{"exploded", "nonsense"}; },
       TASK_UNVERIFIED},
      {"a reply that cannot be synthesised", [](VoiceTest& t) { t.synthesis_fails = true; }, REPLY_UNPLAYABLE},
      {"a transcript past its limit", [](VoiceTest& t) { t.final_words = std::string(16'001, 'a'); },
       TRANSCRIPT_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rounds, so what the previous case changed has to be put back
    // first.
    next_result = RunResult{"verified", "goal_verified", 1, 0.1, "ok"};
    synthesis_fails = false;
    final_words = "do it";
    c.arrange(*this);
    // Must follow arrange, which may have replaced final_words; set earlier, the server would
    // answer "do it" in the long transcript case too.
    answer_with(final_words);
    QSignalSpy failed(voice.get(), &VoiceControl::failed);
    // The speech worker may still be winding down the previous round's session when its failure is
    // already reported, so the next start waits for it.
    ASSERT_TRUE(spin_until([&] { return !gemini->busy(); }));
    voice->start(true);
    settle();
    speak();
    ASSERT_TRUE(spin_until([&] { return !failed.isEmpty(); }));
    EXPECT_EQ(failed[0][0].toString(), c.sentence);
    EXPECT_EQ(card->state(), "failed");
    EXPECT_EQ(card->detail(), c.sentence);
    EXPECT_FALSE(voice->running());
    EXPECT_EQ(voice->audio_state(), "off");
    // A failure has to give the audio lease back as well, or the next round could not start.
    EXPECT_TRUE(owner->available());
  }
}

TEST_F(VoiceTest, NoReadyTokenStillLogsListeningThenStops) {
  token.reset();
  QSignalSpy failed(voice.get(), &VoiceControl::failed);
  voice->start(true);
  settle();
  ASSERT_EQ(failed.size(), 1);
  EXPECT_EQ(failed[0][0].toString(), HANDOFF_FAILED);
  EXPECT_EQ(events(), (std::vector<std::string>{"listening", "voice_stopped"}));
  // The missing token is noticed before any connection is opened, although "listening" has already
  // been logged by then.
  EXPECT_EQ(server->connections(), 0);
  EXPECT_FALSE(voice->running());
}

TEST_F(VoiceTest, ASpeechErrorAndAnUnstartableMicrophoneFailWithTheirSentences) {
  // The trigger is audio and not the end of activity, so the error comes while the request is
  // still being spoken.
  server->set_rules({{WssTrigger::Audio, 0, 1, {{0.0, test::live::error()}}}});
  QSignalSpy failed(voice.get(), &VoiceControl::failed);
  voice->start(true);
  settle();
  speak();
  ASSERT_TRUE(spin_until([&] { return !failed.isEmpty(); }));
  EXPECT_EQ(failed[0][0].toString(), RECOGNITION_UNAVAILABLE);

  // The audio lease is taken by a dictation: the session cannot start.
  const auto lease = owner->acquire("dictation");
  voice->start(false);
  // There is no settle() before this check: a lease that cannot be had is reported from within
  // start itself.
  ASSERT_EQ(failed.size(), 2);
  EXPECT_EQ(failed[1][0].toString(), MICROPHONE_UNAVAILABLE);
  EXPECT_FALSE(voice->running());
  owner->release("dictation", *lease);
}

TEST_F(VoiceTest, StaleMessagesEventsAndResultsAreDropped) {
  voice->start(true);
  settle();
  const std::int64_t generation = voice->audio_generation();
  const std::optional<QString> request = voice->request_id();

  // A message of an earlier session changes nothing.
  VoiceMessage old;
  // The kind is "failure", so a missing epoch check would show at once as a stopped session.
  old.epoch = voice->epoch() - 1;
  old.kind = "failure";
  voice->handle(old);
  EXPECT_TRUE(voice->running());

  // A "start" for a turn that is no longer current clears its feed and starts nothing.
  auto feed = std::make_shared<speech::AudioFeed>();
  feed->push(QByteArray(3200, '\1'));
  VoiceMessage start;
  start.epoch = voice->epoch();
  start.kind = "start";
  // The epoch is the current one, so the generation alone must cause the rejection.
  start.generation = generation + 5;
  start.feed = feed;
  voice->handle(start);
  EXPECT_EQ(voice->request_id(), request);
  EXPECT_TRUE(feed->queue().empty());
  EXPECT_TRUE(feed->closed());

  // A transcript of another turn is not logged or taken.
  const auto before = events();
  // One message is a generation ahead and the next one behind, so an exact match is required, not
  // just "not older". The cast gives Qt's value type an exact integer overload where std::int64_t
  // is a long.
  voice->on_transcription({{"type", "ended"}, {"generation", qint64(generation + 1)}, {"text", "other turn"}});
  voice->on_transcription({{"type", "error"}, {"generation", qint64(generation - 1)}, {"error", "x"}});
  EXPECT_EQ(events(), before);
  EXPECT_EQ(voice->audio_state(), "listening");

  // A result for a run this turn never started is ignored.
  QSignalSpy failed(voice.get(), &VoiceControl::failed);
  // The same result ends a session with TASK_UNVERIFIED when a run was submitted; here no request
  // was, so it must have no effect.
  voice->on_completed(RunResult{"failed", "adapter_failure"});
  EXPECT_TRUE(failed.isEmpty());
  EXPECT_TRUE(voice->running());

  // After a stop every message posted before is stale.
  VoiceMessage state;
  // The epoch is read before stop(), so the message is valid when made and is refused only because
  // stopping moves the epoch on.
  state.epoch = voice->epoch();
  state.kind = "state";
  state.state = "listening";
  voice->stop();
  voice->handle(state);
  EXPECT_NE(card->detail(), "Listening…");
}

TEST_F(VoiceTest, AHaltByInterventionPausesAndAnyOtherHaltFails) {
  voice->start(true);
  settle();
  QSignalSpy failed(voice.get(), &VoiceControl::failed);
  // The halt is told apart by its text: this exact sentence pauses without a failed signal, while
  // any other is replaced by EXECUTOR_STOPPED. The session ends in both cases.
  voice->on_halted(INTERVENTION);
  EXPECT_TRUE(failed.isEmpty());
  EXPECT_EQ(card->state(), "awaiting_user");
  EXPECT_EQ(card->detail(), INTERVENTION);
  EXPECT_FALSE(voice->running());

  ASSERT_TRUE(spin_until([&] { return !gemini->busy(); }));
  voice->start(true);
  settle();
  voice->on_halted("Something else went wrong.");
  ASSERT_EQ(failed.size(), 1);
  EXPECT_EQ(failed[0][0].toString(), EXECUTOR_STOPPED);

  // The streaming bridge's interruption arrives as a queued message of the session it was made in.
  ASSERT_TRUE(spin_until([&] { return !gemini->busy(); }));
  voice->start(true);
  settle();
  voice->post_stream_interrupted(voice->epoch());
  settle();
  EXPECT_EQ(card->detail(), INTERVENTION);
  EXPECT_FALSE(voice->running());
}

TEST_F(VoiceTest, ARequestTooLongIsDiscardedWhileTheSessionGoesOn) {
  // An answer is kept ready so that a turn sent on in spite of its length would show up as an
  // entry in requests.
  answer_with("a very long request");
  QSignalSpy failed(voice.get(), &VoiceControl::failed);
  voice->start(true);
  settle();
  const QByteArray speech = sim::tone_pcm(440.0, 0.1);
  for (int i = 0; i < 300; ++i) {  // 30 s: the turn's limit, no faster than the worker sends it on
    // Holding the queue below 50 blocks, 5 s of sound, lets the turn reach its own limit and not
    // that of a backlog. The feed is copied once, so it cannot vanish between the null check and
    // the size; no feed means the turn has been taken away.
    ASSERT_TRUE(spin_until([&] {
      const auto feed = voice->audio().feed();
      return !feed || feed->queue().size() < 50;
    }));
    voice->audio().consume(speech, 0.2);
  }
  ASSERT_TRUE(spin_until([&] { return voice->audio_state() == "discarding"; }));
  settle();
  EXPECT_EQ(card->state(), "awaiting_user");
  EXPECT_EQ(card->detail(), REQUEST_TOO_LONG);
  // Unlike the failures above, this one costs the request but keeps the session and emits no
  // failed signal.
  EXPECT_TRUE(voice->running());
  EXPECT_TRUE(failed.isEmpty());
  std::lock_guard lock(mutex);
  EXPECT_TRUE(requests.empty());
}

}  // namespace
}  // namespace vesk::assistant::voice
