// The assistant mode over a stand-in voice controller and a scripted mint on a manual clock: the
// order of the poll's checks, states reported once per change, manual requests and the manual-only
// session, suspension against a busy audio lease, failures, and the automatic language.
#include "assistant/voice/assistant_mode.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vesk::assistant::voice {
namespace {

const QString MIC_FAILURE = QStringLiteral("Microphone or wake detection is unavailable.");

// The voice controller as the mode sees it: a start turns the microphone on (a manual start opens a
// turn at once and takes its token, as the real controller's first message does).
class FakeVoice : public VoiceControl {
 public:
  // Each call is noted in order as plain text. contains("start") and count("start") match a whole
  // entry and so leave out "start manual", whereas filter("start") matches both.
  QStringList calls;
  QString language_code = QStringLiteral("en");
  TokenSource source;
  bool mic = false;
  QString audio = QStringLiteral("off");
  std::int64_t generation = 1;
  bool wake_after = true;
  bool fail_start = false;
  std::vector<std::optional<QString>> tokens;  // what each opened turn received

  void set_language(const QString& language) override {
    language_code = language;
    calls << "language " + language;
  }
  QString language() const override { return language_code; }
  void set_token_source(TokenSource s) override { source = std::move(s); }
  void start(bool manual) override {
    calls << (manual ? QStringLiteral("start manual") : QStringLiteral("start"));
    if (fail_start) {
      // Emitted from inside start(), so the mode learns of the failure while its own call into the
      // controller is still under way.
      emit failed(MIC_FAILURE);
      return;
    }
    // A start while the microphone runs leaves the audio state alone. That is how a manual request
    // during wake listening adds a turn without restarting anything.
    if (!mic) {
      mic = true;
      audio = wake_after ? QStringLiteral("wake") : QStringLiteral("waiting");
    }
    if (manual) open_turn();
  }
  void stop() override {
    calls << QStringLiteral("stop");
    mic = false;
    audio = QStringLiteral("off");
  }
  bool running() const override { return mic; }
  QString audio_state() const override { return audio; }
  std::int64_t audio_generation() const override { return generation; }
  void set_return_to_wake(bool value) override {
    wake_after = value;
    calls << (value ? QStringLiteral("return to wake") : QStringLiteral("return to waiting"));
  }
  void open_turn() {
    // The number goes up before the token is asked for, because the mode reports a consumed token
    // with the turn it was taken for. Counting from 1, the first turn is 2.
    ++generation;
    audio = QStringLiteral("listening");
    tokens.push_back(source ? source(language_code) : std::nullopt);
  }
  // The conversation ended: back to wake listening or waiting.
  void end_conversation() { audio = wake_after ? QStringLiteral("wake") : QStringLiteral("waiting"); }
};

// Tokens "<language>-<n>" lasting 60 s, or a failure while `failing`; optionally held at a gate.
// Shared with the mints it serves, since a mint of a dropped reserve finishes on its own.
struct Mints : std::enable_shared_from_this<Mints> {
  // Set by ModeTest::make before any mint can run, since each token's expiry is computed from it.
  std::shared_ptr<ManualClock> clock;
  std::mutex mutex;
  std::condition_variable opened;
  // Counts the tokens made. A failing mint throws before the increment, so a count of 0 means that
  // no token came into being.
  int count = 0;
  bool failing = false;
  bool gated = false;
  std::vector<QString> discarded;
  std::vector<std::pair<QString, std::int64_t>> consumed;

  // Mints that have begun and not yet passed the gate, which TearDown waits on through
  // wait_none_running.
  int running = 0;

  AssistantMode::Mint mint() {
    // The returned function owns a reference to this object, so a mint that outlasts the test's
    // own pointer still finds its mutex and gate.
    return [self = shared_from_this()](const QString& language) -> std::optional<PreparedVoiceToken> {
      std::unique_lock lock(self->mutex);
      ++self->running;
      // Waiting releases the mutex, which lets open_gate take it. The failing flag is read after
      // the gate, so its value at the moment of opening decides.
      self->opened.wait(lock, [&] { return !self->gated; });
      // Counted down before the possible throw, so a failed mint is not waited for. The lock is
      // held until the function returns, hence a waiter proceeds when the token has already been
      // built.
      --self->running;
      self->opened.notify_all();
      if (self->failing) throw std::runtime_error("network");
      ++self->count;
      return PreparedVoiceToken(QStringLiteral("%1-%2").arg(language).arg(self->count),
                                self->clock->monotonic() + 60.0, QStringLiteral("use-%1").arg(self->count));
    };
  }
  // The wait is capped at 5 s and its result is not checked, so a stuck mint delays the teardown
  // but does not hang it.
  void wait_none_running() {
    std::unique_lock lock(mutex);
    opened.wait_for(lock, std::chrono::seconds(5), [&] { return running == 0; });
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    // Changed under the mutex so that a mint cannot test the old value and then miss the wake-up.
    // All waiters are notified because the gate and wait_none_running share one condition
    // variable.
    gated = false;
    opened.notify_all();
  }
};

// The mode is declared after the voice it points to, and the spies after the mode, so each is
// destroyed before what it depends on.
struct ModeTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<speech::AudioOwner> owner = std::make_shared<speech::AudioOwner>();
  std::shared_ptr<Mints> mints = std::make_shared<Mints>();
  std::unique_ptr<FakeVoice> voice = std::make_unique<FakeVoice>();
  bool signed_in = true;
  bool available = true;
  std::optional<QString> keyboard;  // the foreground layout's language, when automatic
  std::vector<QString> switched;
  std::unique_ptr<AssistantMode> mode;
  std::unique_ptr<QSignalSpy> changes;
  std::unique_ptr<QSignalSpy> failures;

  void make(bool automatic = false) {
    mints->clock = clock;
    AssistantMode::Hooks hooks;
    // The hooks hold the Mints object itself and not the fixture, because a late mint may report
    // its token after the fixture has moved on to a new Mints.
    hooks.token_consumed = [m = mints](const PreparedVoiceToken& token, std::int64_t generation) {
      std::lock_guard lock(m->mutex);
      m->consumed.emplace_back(token.value(), generation);
    };
    hooks.token_discarded = [m = mints](const PreparedVoiceToken& token) {
      std::lock_guard lock(m->mutex);
      m->discarded.push_back(token.value());
    };
    if (automatic) {
      hooks.language_provider = [this]() -> std::optional<QString> {
        // The value "fails" stands for a provider that throws. No value and the empty string are
        // handed on as they are.
        if (keyboard == QStringLiteral("fails")) throw std::runtime_error("layout");
        return keyboard;
      };
    }
    hooks.language_changed = [this](const QString& code) { switched.push_back(code); };
    // Sign-in and availability are passed as functions, so a flag that a test flips takes effect
    // at the next poll.
    mode = std::make_unique<AssistantMode>(voice.get(), owner, mints->mint(), [this] { return signed_in; },
                                           [this] { return available; }, hooks, DEFAULT_MODE_LANGUAGE, clock);
    // The spies are attached after construction, so the reported states begin with the first
    // enable or request.
    changes = std::make_unique<QSignalSpy>(mode.get(), &AssistantMode::changed);
    failures = std::make_unique<QSignalSpy>(mode.get(), &AssistantMode::failed);
  }
  void TearDown() override {
    // The gate opens first, or settle would wait out its 5 s on a held mint and fail. Mints of
    // reserves the mode has already dropped are out of its reach, so they are waited for
    // separately at the end.
    mints->open_gate();
    settle();
    mode.reset();
    mints->wait_none_running();
  }
  // Lets the running mints land.
  void settle() {
    if (!mode) return;
    // Either reserve can be missing: the main one is gone after signing out, and the pending one
    // exists during a language switch. A failed ASSERT here leaves this function, not the test
    // that called it.
    if (mode->reserve()) {
      ASSERT_TRUE(mode->reserve()->wait_idle(5.0));
    }
    if (mode->pending_reserve()) {
      ASSERT_TRUE(mode->pending_reserve()->wait_idle(5.0));
    }
  }
  // Polls until the mint has landed, then once more.
  void poll_settled() {
    // The first poll starts the mint, and the second finds the token ready and can act on it.
    mode->poll();
    settle();
    mode->poll();
  }
  QStringList reported() const {
    QStringList out;
    for (const auto& args : *changes) out << args.at(0).toString();
    return out;
  }
  std::vector<QString> discarded() {
    // Returns a copy made under the lock, since a token may be discarded from a minting thread at
    // any moment.
    std::lock_guard lock(mints->mutex);
    return mints->discarded;
  }
};

TEST_F(ModeTest, ConstructionInstallsTheTokenSourceAndTheLanguage) {
  make();
  EXPECT_EQ(voice->language_code, DEFAULT_MODE_LANGUAGE);
  EXPECT_TRUE(voice->source);
  EXPECT_EQ(mode->state(), "off");
  // The timer belongs to an enabled mode. The tests do not rely on its 250 ms beat but call poll()
  // themselves.
  EXPECT_FALSE(mode->timer().isActive());
  mode->enable();
  EXPECT_TRUE(mode->timer().isActive());
  EXPECT_EQ(mode->timer().interval(), 250);
}

TEST_F(ModeTest, EachPollStopsAtTheFirstUnmetCondition) {
  struct Case {
    const char* name;
    std::function<void(ModeTest&)> arrange;
    const char* state;
    bool minted;  // a token was minted meanwhile
  };
  // Each case leaves one more check passing than the one before. The minted column shows where the
  // token comes in: not while signed out or suspended, but already while another owner has the
  // audio lease, so preparing a token does not need the lease.
  const std::vector<Case> cases = {
      {"signed out beats everything", [](ModeTest& t) { t.signed_in = false; t.available = false; t.owner->acquire("dictation"); },
       "signed_out", false},
      {"a suspension reason", [](ModeTest& t) { t.mode->suspend("dictation"); t.owner->acquire("dictation"); }, "suspended", false},
      {"dictation or reading active", [](ModeTest& t) { t.available = false; t.owner->acquire("dictation"); }, "suspended", false},
      {"another owner of the audio lease", [](ModeTest& t) { t.owner->acquire("dictation"); }, "waiting_for_audio", true},
      {"no token yet", [](ModeTest& t) { t.mints->gated = true; }, "preparing", true},
      {"the last mint failed", [](ModeTest& t) { t.mints->failing = true; }, "connection_unavailable", false},
      {"everything holds", [](ModeTest&) {}, "listening", true},
  };
  for (const Case& c : cases) {
    // Must come before the voice is replaced, because the mode holds a bare pointer to it.
    mode.reset();
    voice = std::make_unique<FakeVoice>();
    signed_in = true;
    available = true;
    owner = std::make_shared<speech::AudioOwner>();
    mints = std::make_shared<Mints>();
    make();
    // Comes after make(), since some cases need the mode or the new Mints, and before enable(),
    // which already runs the checks.
    c.arrange(*this);
    mode->enable();
    // With the gate shut the state is read straight after enable; settling first would wait in
    // vain for the held mint. Once the gate is open the token still arrives, so this case counts
    // as minted.
    if (mints->gated) {
      EXPECT_EQ(mode->state(), c.state) << c.name;
      mints->open_gate();
    } else {
      settle();
      mode->poll();
      EXPECT_EQ(mode->state(), c.state) << c.name;
    }
    settle();
    EXPECT_EQ(mints->count > 0, c.minted) << c.name;
    const bool started = voice->calls.contains("start");
    EXPECT_EQ(started, std::string(c.state) == "listening") << c.name;
    if (started) {
      EXPECT_TRUE(voice->wake_after) << c.name;
    }
    mode.reset();
  }
}

TEST_F(ModeTest, AStateIsReportedOnlyWhenItChanges) {
  make();
  mints->gated = true;
  mode->enable();
  mode->poll();
  mode->poll();
  // Enabling and two further polls all find the token missing, yet one report is expected.
  EXPECT_EQ(reported(), QStringList{"preparing"});
  mints->open_gate();
  settle();
  mode->poll();
  mode->poll();  // the microphone runs: no report until something stops it
  EXPECT_EQ(reported(), (QStringList{"preparing", "listening"}));
  EXPECT_EQ(voice->calls.count("start"), 1);
}

TEST_F(ModeTest, AFailedMintIsRetriedAfterThirtySeconds) {
  make();
  mints->failing = true;
  mode->enable();
  settle();
  mode->poll();
  EXPECT_EQ(mode->state(), "connection_unavailable");
  // Minting would work from here on, so a count of 0 at 29.9 s proves that no attempt was made,
  // not that another one failed. The last 0.1 s reaches exactly 30 s, which is enough.
  mints->failing = false;
  clock->advance(29.9);
  poll_settled();
  EXPECT_EQ(mints->count, 0);
  EXPECT_EQ(mode->state(), "connection_unavailable");
  clock->advance(0.1);
  poll_settled();
  EXPECT_EQ(mints->count, 1);
  EXPECT_EQ(mode->state(), "listening");
}

TEST_F(ModeTest, SigningOutStopsTheVoiceAndDiscardsTheToken) {
  make();
  mode->enable();
  poll_settled();
  ASSERT_EQ(mode->state(), "listening");
  signed_in = false;
  mode->poll();
  EXPECT_EQ(mode->state(), "signed_out");
  EXPECT_EQ(voice->calls.back(), "stop");
  // The reserve is dropped as a whole and its unused token goes to the discard hook, so there is
  // nothing left for take to return.
  EXPECT_EQ(mode->reserve(), nullptr);
  EXPECT_EQ(discarded(), std::vector<QString>{"en-US-1"});
  EXPECT_EQ(mode->take("en-US"), std::nullopt);
  signed_in = true;  // polling goes on: listening again once a new token is ready
  poll_settled();
  EXPECT_EQ(mode->state(), "listening");
}

TEST_F(ModeTest, SuspensionKeepsTheTokenAndWaitingForAudioIsNotSuspension) {
  make();
  mode->enable();
  poll_settled();
  ASSERT_EQ(mode->state(), "listening");
  // A dictation starts: the binding suspends the mode, and the dictation then takes the lease.
  mode->suspend("dictation");
  // Suspending takes effect within the call, without a poll, so the microphone is already stopped
  // when the dictation asks for the lease.
  EXPECT_EQ(mode->state(), "suspended");
  EXPECT_EQ(voice->calls.back(), "stop");
  const auto lease = owner->acquire("dictation");
  mode->poll();
  EXPECT_EQ(mode->state(), "suspended");
  EXPECT_TRUE(mode->reserve()->ready());
  EXPECT_EQ(mode->take("en-US"), std::nullopt);  // no token leaves while suspended
  EXPECT_TRUE(mode->reserve()->ready());

  // The dictation ended but its speech worker still holds the lease.
  mode->resume("dictation");
  // Resuming runs the checks at once and finds the lease still held. The state changes to
  // listening at a poll after the release.
  EXPECT_EQ(mode->state(), "waiting_for_audio");
  owner->release("dictation", *lease);
  mode->poll();
  EXPECT_EQ(mode->state(), "listening");
  EXPECT_EQ(mints->count, 1);  // the same token served throughout
  EXPECT_TRUE(discarded().empty());
}

TEST_F(ModeTest, AManualRequestWhileOffIsAManualOnlySessionThatEndsOff) {
  make();
  // Holding the mint keeps the mode between the request and the opened turn, so that this stage
  // can be observed.
  mints->gated = true;
  mode->start_request();
  EXPECT_TRUE(mode->enabled());
  EXPECT_TRUE(mode->manual_only());
  EXPECT_TRUE(mode->manual_pending());
  // A session opened by a manual request returns to "waiting" and not to wake listening; the poll
  // takes that state as its end.
  EXPECT_FALSE(voice->wake_after);
  EXPECT_EQ(mode->state(), "preparing");  // the turn opens at the first poll with a ready token
  mints->open_gate();
  settle();
  mode->poll();
  EXPECT_EQ(mode->state(), "request_listening");
  EXPECT_FALSE(mode->manual_pending());
  // There is no plain "start" before it: the microphone is first turned on by the manual turn
  // itself.
  EXPECT_EQ(voice->calls.filter("start").join(","), "start manual");
  ASSERT_EQ(voice->tokens.size(), 1u);
  EXPECT_EQ(voice->tokens[0], QString("en-US-1"));
  EXPECT_EQ(mints->consumed, (std::vector<std::pair<QString, std::int64_t>>{{"en-US-1", 2}}));

  // Carrying out and answering the request keeps the session; its end (back to waiting) ends it.
  voice->audio = "acting";
  mode->start_request();  // ignored: a request is being carried out
  EXPECT_FALSE(mode->manual_pending());
  // Taking the first token may have set off a mint for the next one, so it is left to land before
  // polling.
  settle();
  mode->poll();
  EXPECT_TRUE(mode->enabled());
  voice->end_conversation();
  EXPECT_EQ(voice->audio, "waiting");
  mode->poll();
  EXPECT_EQ(mode->state(), "off");
  EXPECT_FALSE(mode->enabled());
  EXPECT_FALSE(mode->manual_only());
  EXPECT_EQ(voice->calls.back(), "stop");
  settle();
}

TEST_F(ModeTest, AManualOnlySessionWhoseMicrophoneStoppedEndsAtTheNextPoll) {
  make();
  mode->start_request();
  settle();
  mode->poll();
  ASSERT_EQ(mode->state(), "request_listening");
  // Neither stop() nor a signal is involved, so the poll has to notice by itself that the
  // microphone no longer runs.
  voice->mic = false;  // the controller stopped on its own
  voice->audio = "off";
  mode->poll();
  EXPECT_EQ(mode->state(), "off");
}

TEST_F(ModeTest, AManualRequestDuringWakeListeningOpensATurnAndKeepsListening) {
  make();
  mode->enable();
  poll_settled();
  ASSERT_EQ(mode->state(), "listening");
  mode->start_request();
  EXPECT_FALSE(mode->manual_only());
  EXPECT_TRUE(voice->wake_after);
  // A token is ready, so the turn opens inside start_request without another poll. The first entry
  // is the wake listening that was already running.
  EXPECT_EQ(voice->calls.filter("start").join(","), "start,start manual");
  EXPECT_EQ(voice->audio, "listening");
  EXPECT_FALSE(mode->manual_pending());
  voice->end_conversation();
  settle();
  mode->poll();
  EXPECT_TRUE(mode->enabled());
  EXPECT_EQ(voice->audio, "wake");

  // In these states a request is dropped, not kept for later, so nothing stays pending.
  for (const char* busy : {"listening", "transcribing", "acting", "speaking", "waiting", "discarding"}) {
    voice->audio = busy;
    mode->start_request();
    EXPECT_FALSE(mode->manual_pending()) << busy;
  }
  voice->audio = "followup";
  mode->start_request();
  // The third entry comes from the follow-up state. As the list holds no more than three, it also
  // shows that none of the busy states above led to a start.
  EXPECT_EQ(voice->calls.filter("start").join(","), "start,start manual,start manual");
}

TEST_F(ModeTest, AVoiceFailureOrTheCardsStopTurnsTheModeOff) {
  make();
  voice->fail_start = true;
  mode->enable();
  poll_settled();
  EXPECT_EQ(mode->state(), "off");
  EXPECT_FALSE(mode->enabled());
  // poll_settled polls again after the failed start, so a single report shows that the mode does
  // not keep trying.
  ASSERT_EQ(failures->count(), 1);
  EXPECT_EQ(failures->at(0).at(0).toString(), MIC_FAILURE);
  EXPECT_FALSE(mode->timer().isActive());

  voice->fail_start = false;
  // Being turned off by a failure is not final: the mode can be enabled again, in contrast to
  // close() below.
  mode->enable();
  poll_settled();
  ASSERT_EQ(mode->state(), "listening");
  emit voice->card_stopped();
  EXPECT_EQ(mode->state(), "off");
  EXPECT_EQ(voice->calls.back(), "stop");

  mode->close();
  // After close() both ways of turning the mode on have no effect.
  mode->enable();
  mode->start_request();
  EXPECT_FALSE(mode->enabled());
  EXPECT_EQ(mode->state(), "off");
}

TEST_F(ModeTest, TheLanguageFollowsTheKeyboardOnlyOutsideAConversation) {
  make(true);
  keyboard = "en-US";
  mode->enable();
  poll_settled();
  ASSERT_EQ(mode->state(), "listening");
  voice->open_turn();  // a conversation is under way
  ASSERT_EQ(mints->consumed.size(), 1u);
  keyboard = "he-IL";
  settle();
  mode->poll();
  EXPECT_EQ(mode->pending_language(), std::nullopt);
  EXPECT_EQ(mode->language(), "en-US");
  for (const char* during : {"transcribing", "acting", "speaking", "followup"}) {
    voice->audio = during;
    mode->poll();
    EXPECT_EQ(mode->pending_language(), std::nullopt) << during;
  }

  // Back at wake listening the switch waits for the new language's token, then happens.
  mints->gated = true;
  voice->end_conversation();
  mode->poll();
  EXPECT_EQ(mode->pending_language(), QString("he-IL"));
  EXPECT_EQ(mode->language(), "en-US");
  EXPECT_EQ(voice->language_code, "en-US");
  mints->open_gate();
  settle();
  mode->poll();
  EXPECT_EQ(mode->language(), "he-IL");
  EXPECT_EQ(voice->language_code, "he-IL");
  EXPECT_EQ(switched, std::vector<QString>{"he-IL"});
  EXPECT_EQ(mode->pending_language(), std::nullopt);
  EXPECT_EQ(mode->reserve()->language(), "he-IL");
  // The numbers run across languages: en-US-1 went to the first turn, en-US-2 was waiting unused
  // when the switch came, and he-IL-3 serves the next turn.
  EXPECT_EQ(discarded(), std::vector<QString>{"en-US-2"});  // the old reserve's unused token
  voice->open_turn();
  EXPECT_EQ(voice->tokens.back(), QString("he-IL-3"));
}

TEST_F(ModeTest, AnAbandonedSwitchDiscardsItsTokenAndABadProviderChangesNothing) {
  make(true);
  keyboard = "en-US";
  mode->enable();
  poll_settled();
  voice->end_conversation();
  mints->gated = true;
  keyboard = "de-DE";
  mode->poll();
  ASSERT_EQ(mode->pending_language(), QString("de-DE"));
  keyboard = "fails";
  // The provider throws here. The poll has to absorb that and keep the pending switch, just as it
  // does for the empty language after it.
  mode->poll();
  EXPECT_EQ(mode->pending_language(), QString("de-DE"));
  keyboard = "";
  mode->poll();
  EXPECT_EQ(mode->pending_language(), QString("de-DE"));
  keyboard = "fr-FR";
  mode->poll();  // the German reserve closes; its token, once minted, goes to discard
  EXPECT_EQ(mode->pending_language(), QString("fr-FR"));
  mints->open_gate();
  settle();
  // The German mint belongs to a reserve that the mode has dropped, which settle cannot wait for,
  // so the test looks for its token for up to 1 s in steps of 10 ms.
  for (int i = 0; i < 100 && discarded().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(discarded().size(), 1u);
  // Only the language is compared, because the German and the French mint wait at the same gate
  // and either may be numbered first.
  EXPECT_TRUE(discarded()[0].startsWith("de-DE-"));
  mode->poll();
  EXPECT_EQ(mode->language(), "fr-FR");
  // One entry shows that the abandoned language was not switched to on the way.
  EXPECT_EQ(switched, std::vector<QString>{"fr-FR"});
}

}  // namespace
}  // namespace vesk::assistant::voice
