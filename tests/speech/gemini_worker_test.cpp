// The Live speech worker end to end: the test microphone playing a WAV recording, the in-process
// WSS server playing the Live service, and a manual clock for the worker's seconds.
#include "speech/gemini.h"

#include "core/log.h"
#include "platform/os/installed.h"
#include "platform/sim/audio_devices.h"
#include "core/wav_pcm.h"
#include "speech/audio.h"
#include "records/languages.h"
#include "speech/audio_session.h"
#include "speech/preconnect.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wss_server.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

namespace vesk::speech::gemini {
namespace {

using test::WssReply;
using test::WssRule;
using test::WssTrigger;
namespace live = test::live;

// A token with the characters a query would break on.
const QString TOKEN = QStringLiteral("live-tok&en=1%2F+xyz");
// The name SetUp gives the tone recording and makes the default input, so a start() without a
// microphone name records from it.
const QString RECORDING = QStringLiteral("Vesk test recording");
// A device without sound of its own: a test hands it each block, and any status flag, through
// devices->deliver().
const QString SCRIPTED = QStringLiteral("Scripted mic");

// Polls in real time on the steady clock, apart from the worker's manual clock, so a wait here
// moves none of the worker's timeouts. The condition is checked before the deadline, so it runs at
// least once. It may run hundreds of times, so it should be cheap and take any lock it needs
// itself.
bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lists event types in the order they came. Level events are left out by default because their
// number depends on how long the microphone really ran, which would make exact comparisons of the
// list impossible.
QStringList types(const std::vector<QVariantMap>& events, bool with_level = false) {
  QStringList out;
  for (const auto& e : events) {
    const QString t = e.value("type").toString();
    if (with_level || t != "level") out << t;
  }
  return out;
}

// The usual order in a test is serve(), set_rules() if needed, start(), a wait for events, then
// finished(). Events arrive through a direct connection and are stored under `mutex`; tests read
// copies of them, so a check does not race with a worker that is still reporting.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened before anything else, so that TearDown can search all that the test caused to be
    // logged.
    log::open(data.file("vesk.log"));
    devices = sim::install_audio_devices();
    // The recording: a WAV file of two seconds of tone, played in real time.
    const QString wav = data.file("speech.wav");
    QFile f(wav);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reader::wav_pcm(sim::tone_pcm(220.0, 2.0, 0.4), json::Json{{"sample_rate", 16000}}));
    f.close();
    // The last argument is the playing speed: 1.0 gives a 3200-byte block about every 0.1 s, where
    // the drain test below uses 10.0.
    devices->connect(sim::TestMicrophone{RECORDING, sim::read_wav_pcm(wav), false, 1.0});
    sim::ScriptedDevice scripted;
    scripted.name = SCRIPTED;
    devices->connect(scripted);
    devices->set_default_input(RECORDING);
    owner = std::make_shared<AudioOwner>();
  }

  void TearDown() override {
    // The worker goes first, while the server, the devices and the log it uses are still in place.
    gemini.reset();
    server.reset();
    os::install<os::AudioDevices>(nullptr);
    // Closed before the file is read back, so that the search below covers everything written.
    log::close();
    // Nothing secret or spoken ever reaches the log.
    const QString written = QString::fromUtf8(test::read_bytes(data.file("vesk.log")));
    // Set this variable to any value to see the worker's log for a failing test.
    if (qEnvironmentVariableIsSet("VESK_SHOW_LOG")) std::fprintf(stderr, "%s", written.toUtf8().constData());
    EXPECT_FALSE(written.contains(TOKEN));
    // The whole token would not match if it were logged percent-encoded. This prefix holds only
    // letters and a hyphen, which encoding leaves alone, so it finds that form too.
    EXPECT_FALSE(written.contains("live-tok"));
    // Covers the texts that went through interim() and final_text(); words passed straight to
    // live:: are not in this list.
    for (const QString& words : spoken) EXPECT_FALSE(written.contains(words)) << words.toStdString();
  }

  // The Live service, over wss with the test CA.
  void serve(test::WssServer::Options options = {}) {
    // Set here for every server, so tests fill in only the behaviour they script.
    options.tls = test::TestCa::shared().server_context();
    // A second serve() in one test replaces the server, so such tests reset `gemini` first and no
    // old worker is left talking to a server that is going away.
    server = std::make_unique<test::WssServer>(options);
    make_worker();
  }

  void make_worker() {
    // Copied into the connector by value, so that connecting does not touch the `server` pointer,
    // which belongs to the test.
    const std::string url = server->url();
    gemini = std::make_unique<Gemini>(owner, clock, [url](const QString& token) {
      return connect_live(LiveEndpoint{url, test::TestCa::shared().ca_pem()}, token);
    });
    // A direct connection runs the handler at once in the thread that emits. The tests run no Qt
    // event loop, so a queued event would not be delivered; the price is that the handler needs
    // the lock.
    QObject::connect(gemini.get(), &Gemini::event, gemini.get(), [this](const QVariantMap& record) {
      {
        std::lock_guard lock(mutex);
        // Samples the lease at the very moment of the last event; finished() could not tell later
        // whether it was released before or after. It is set before the event is stored and under
        // the same lock, so whoever sees the event also sees the sample.
        if (record.value("type") == "usage" && record.value("finished").toBool()) lease_free_at_usage = owner->available();
        events.push_back(record);
      }
      changed.notify_all();
    }, Qt::DirectConnection);
  }

  // Server messages the test scripts, remembered so the log can be searched for them.
  std::string interim(const QString& text) {
    spoken << text;
    return live::interim(text.toStdString());
  }
  std::string final_text(const QString& text) {
    spoken << text;
    return live::final_text(text.toStdString());
  }
  // A service message with "generationComplete" added to its server content.
  static std::string generation_complete_with(const std::string& message) {
    // Parsed and dumped again, so one message can carry both text and the completion mark. Two
    // separate messages would leave a moment in which the worker had seen only the first.
    auto parsed = nlohmann::ordered_json::parse(message);
    parsed["serverContent"]["generationComplete"] = true;
    return parsed.dump();
  }

  void start(const QString& language = "en-US", StartOptions options = {}) {
    // A start with neither source gets a fresh queue. With an external feed `segments` stays null,
    // so such a test must not use it.
    if (!options.segments && !options.audio_source) options.segments = std::make_shared<SegmentAudioQueue>();
    // Kept before the options are moved away, so the test can look into the queue the worker was
    // given.
    segments = options.segments;
    // The generation 7 is arbitrary, but finished() expects it on every event, so the two must
    // change together.
    gemini->start(TOKEN, 7, language, std::move(options));
  }

  void clear_events() {
    std::lock_guard lock(mutex);
    events.clear();
    // Back to the value that fails: unless the next run reports a finished usage while the lease
    // is held, finished() complains.
    lease_free_at_usage = true;
  }
  std::vector<QVariantMap> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Finds the nth event of a type, counted from 0. The countdown runs only on a matching type: for
  // nth 1, the first match compares 1 with 0 and leaves 0, and the second match is returned.
  std::optional<QVariantMap> find(const QString& type, int nth = 0) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.value("type") == type && nth-- == 0) return e;
    return std::nullopt;
  }
  // The seconds are real ones. Under EXPECT_FALSE the whole time is spent waiting, so those calls
  // use short waits such as 0.2 s; each first moves the manual clock to just before the limit it
  // tests.
  bool wait_event(const QString& type, int nth = 0, double seconds = 10.0) {
    return eventually([&] { return find(type, nth).has_value(); }, seconds);
  }
  // Waits for the worker to end, and checks what every ending shares.
  void finished(const QString& status) {
    // A failed ASSERT leaves only this helper, and the test goes on after the call.
    ASSERT_TRUE(eventually([&] { return !gemini->busy(); }));
    const auto all = snapshot();
    ASSERT_FALSE(all.empty());
    const QVariantMap& last = all.back();
    EXPECT_EQ(last.value("type"), "usage");
    EXPECT_TRUE(last.value("finished").toBool());
    EXPECT_EQ(last.value("status"), status);
    EXPECT_EQ(last.value("session_id").toString().size(), 32);
    for (const auto& e : all) {
      EXPECT_EQ(e.value("generation").toLongLong(), 7);
      if (e.value("type") == "error") {
        EXPECT_FALSE(e.value("error").toString().contains(TOKEN));
        for (const QString& words : spoken) EXPECT_FALSE(e.value("error").toString().contains(words));
      }
    }
    // The flag starts as true, so this fails both when the lease was already free at the last
    // event and when no finished usage came at all.
    EXPECT_FALSE(lease_free_at_usage) << "the lease is released after the last event";
    EXPECT_TRUE(owner->available());
    EXPECT_EQ(open_microphones(), 0);
  }
  // Audio messages the server received after the n-th activityStart.
  int audio_in_turn(int turn) {
    // Starting at -1 makes the first activityStart turn 0, and audio sent before any start would
    // count for no turn. The server's whole message list is read again on each call, so the result
    // can be polled.
    int starts = -1, audio = 0;
    for (const auto& m : server->messages()) {
      if (!m.contains("realtimeInput")) continue;
      const auto& input = m["realtimeInput"];
      if (input.contains("activityStart")) ++starts;
      if (input.contains("audio") && starts == turn) ++audio;
    }
    return audio;
  }
  int count(const char* key) {
    int n = 0;
    for (const auto& m : server->messages())
      if (m.contains("realtimeInput") && m["realtimeInput"].contains(key)) ++n;
    return n;
  }
  // Advances the worker's clock in small steps until `done` holds.
  bool advance_until(const std::function<bool()>& done, double limit, double step = 0.1) {
    // Each step first gives the worker 30 ms of real time to react, so the clock does not run far
    // past the moment it acts. The clock can end one step beyond the limit: a limit of 0.5 with
    // steps of 0.1 allows six steps, 0.6 s.
    for (double moved = 0; moved <= limit; moved += step) {
      if (eventually(done, 0.03)) return true;
      clock->advance(step);
    }
    return done();
  }

  // Declared first and so destroyed last: the folder with the log and the recordings outlives the
  // members that use it.
  test::TempDataDir data;
  std::shared_ptr<sim::AudioDevices> devices;
  // Shared with the worker and moved by advance() alone. The worker's limits can thus be tested to
  // a tenth of a second without waiting for them.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Hands out the microphone lease. Tests also take it under another name to play a second mode of
  // the application.
  std::shared_ptr<AudioOwner> owner;
  std::unique_ptr<test::WssServer> server;
  std::unique_ptr<Gemini> gemini;
  std::shared_ptr<SegmentAudioQueue> segments;
  QStringList spoken;
  // Guards `events` and `lease_free_at_usage`, which the event handler writes. `spoken` is filled
  // by the test's own thread and needs no lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QVariantMap> events;
  bool lease_free_at_usage = true;
};

TEST_F(WorkerTest, PlainDictation) {
  test::WssServer::Options options;
  // A rule reads: trigger, turn from 0, count of that trigger within the turn, then the replies,
  // each with a delay in seconds. Here the second audio block of turn 0 brings the interim text.
  options.rules = {
      {WssTrigger::Audio, 0, 2, {{0.0, interim("hello")}}},
      {WssTrigger::ActivityEnd, 0, 1, {{0.0, live::usage(12)}, {0.0, final_text("hello world")}, {0.0, live::turn_complete()}}},
  };
  serve(options);

  // The short "en" is given on purpose: the setup checked below must carry "en-US".
  start("en", {.smart = true});
  ASSERT_TRUE(wait_event("listening"));
  ASSERT_TRUE(wait_event("partial"));
  ASSERT_TRUE(eventually([&] { return audio_in_turn(0) >= 4; }));
  // A usage report about once a second while connected.
  clock->advance(1.0);
  // Waited for before the stop, so this is a running report and has a fixed place in the event
  // order checked below.
  ASSERT_TRUE(wait_event("usage"));
  gemini->stop();
  ASSERT_TRUE(wait_event("capture_ended"));
  finished("completed");

  // On the wire: the setup (normalised language), activityStart, 3200-byte audio blocks, activityEnd.
  const auto messages = server->messages();
  // Seven is the setup, activityStart, the four blocks waited for above and activityEnd.
  ASSERT_GE(messages.size(), 7u);
  EXPECT_EQ(server->texts()[0], wire_text(live_setup("en-US", true)));
  EXPECT_EQ(messages[1], activity_start());
  std::size_t i = 2;
  for (; i < messages.size() && messages[i]["realtimeInput"].contains("audio"); ++i) {
    const auto& audio = messages[i]["realtimeInput"]["audio"];
    EXPECT_EQ(audio["mimeType"], "audio/pcm;rate=16000");
    // 3200 bytes are 1600 samples of 16 bits, 0.1 s at 16000 Hz.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(audio["data"].get<std::string>())).size(), 3200);
  }
  // The loop stops at the first message that is not audio, so that one must also be the last.
  ASSERT_EQ(i, messages.size() - 1) << "nothing follows activityEnd";
  EXPECT_EQ(messages.back(), activity_end());
  // Every block the microphone captured before the stop went out.
  const auto all = snapshot();
  // Each captured block gives one level event. Taking the setup, activityStart and activityEnd off
  // the messages leaves the audio blocks, so seven messages go with four levels.
  EXPECT_EQ(static_cast<std::size_t>(types(all, true).count("level")), messages.size() - 3);
  // One entry means one connection, and the equal text shows that the &, =, % and + came through
  // the address unharmed.
  EXPECT_EQ(server->tokens(), std::vector<std::string>{TOKEN.toStdString()});

  // The second partial is the commit: final text is shown as a partial first and reported as a
  // segment only when the turn closes.
  EXPECT_EQ(types(all), (QStringList{"listening", "partial", "usage", "partial", "segment_final", "capture_ended", "usage"}));
  const auto first = *find("partial", 0);
  EXPECT_EQ(first.value("text"), "hello");
  EXPECT_FALSE(first.value("draft").isValid());
  const auto second = *find("partial", 1);
  EXPECT_EQ(second.value("text"), "hello world");
  EXPECT_EQ(second.value("committed"), "hello world");
  EXPECT_EQ(second.value("partial"), "");
  // The committed text carries the interim text it replaced as its draft; the first partial had
  // nothing to replace and so has none.
  EXPECT_EQ(second.value("draft"), "hello");
  EXPECT_EQ(second.value("segment"), 0);
  const auto final_ = *find("segment_final");
  EXPECT_EQ(final_.value("segment"), 0);
  EXPECT_EQ(final_.value("text"), "hello world");
  EXPECT_EQ(final_.value("spoken"), "hello world");
  EXPECT_EQ(final_.value("laid_out"), false);
  EXPECT_EQ(find("capture_ended")->value("segments"), 1);
  const auto running = *find("usage", 0);
  EXPECT_FALSE(running.value("finished").toBool());
  const auto usage = all.back();
  EXPECT_EQ(usage.value("metadata").toMap().value("promptTokenCount"), 12);
  // Counted from the audio sent, not from a clock: 3200 bytes at 32000 bytes a second are 0.1 s a
  // block, so four blocks give 0.4 s although the manual clock moved by 1.0 s.
  EXPECT_DOUBLE_EQ(usage.value("seconds").toDouble(), (messages.size() - 3) * 3200 / 32000.0);
  EXPECT_TRUE(QDateTime::fromString(usage.value("started").toString(), Qt::ISODateWithMs).isValid());
  // A normal end leaves the queue open; a cancel closes it, as CancelIsSilent checks.
  EXPECT_TRUE(segments->closed() == false);
}

TEST_F(WorkerTest, StopDrainsEveryWaitingFrameBeforeTheEndOfActivity) {
  // A slow setup answer: the microphone runs ten times real speed meanwhile, so frames wait.
  devices->disconnect(RECORDING);
  // Three seconds of tone at ten times the speed take about 0.3 s, less than the 0.5 s the setup
  // answer is held back, so about 30 blocks can wait.
  devices->connect(sim::TestMicrophone{RECORDING, sim::tone_pcm(300.0, 3.0), false, 10.0});
  test::WssServer::Options options;
  // Without the automatic answer, the Setup rule below is what accepts the session, half a second
  // late.
  options.setup_reply.reset();
  options.rules = {{WssTrigger::Setup, 0, 1, {{0.5, R"({"setupComplete": {}})"}}},
                   {WssTrigger::ActivityEnd, 0, 1, {{0.0, final_text("all of it")}, {0.0, live::turn_complete()}}}};
  serve(options);
  start();
  ASSERT_TRUE(wait_event("listening"));
  gemini->stop();
  // Read straight after the stop, as the worker is already emptying the queue. The bound of 20
  // blocks, out of about 30, leaves room for what it sent in between.
  const qsizetype waiting = segments->pending_bytes();
  EXPECT_GE(waiting, 20 * 3200) << "frames piled up while connecting";
  ASSERT_TRUE(wait_event("capture_ended"));
  finished("completed");
  const auto messages = server->messages();
  EXPECT_EQ(messages.back(), activity_end());
  // As many blocks arrived as were captured, so the stop dropped none.
  EXPECT_EQ(audio_in_turn(0), static_cast<int>(types(snapshot(), true).count("level")));
  EXPECT_EQ(find("segment_final")->value("text"), "all of it");
}

// Each set_output_language() during a dictation is a boundary: it ends the running turn with
// activityEnd and opens the next. Two calls and the stop make turns 0, 1 and 2, one segment each.
TEST_F(WorkerTest, TwoBoundariesMakeThreeSegments) {
  serve();
  server->set_rules({
      {WssTrigger::Audio, 0, 1, {{0.0, interim("first")}}},
      // Segment 0: a final and generationComplete close it at once.
      {WssTrigger::ActivityEnd, 0, 1, {{0.0, final_text("first part")}, {0.0, live::generation_complete()}}},
      // Segment 1: the service acknowledges the turn without words, so it closes empty.
      {WssTrigger::ActivityEnd, 1, 1, {{0.0, live::generation_complete()}}},
      // Segment 2: the last final after the stop.
      {WssTrigger::ActivityEnd, 2, 1, {{0.0, final_text("third")}, {0.0, live::turn_complete()}}},
  });
  std::vector<std::pair<QString, QString>> passes;
  StartOptions options;
  options.refine = [&](const QString& text, const QString& language) -> std::variant<Refined, QString> {
    passes.emplace_back(text, language);
    // The segment reports the second value as its text, the first as the words spoken and the flag
    // as laid_out, which is why the finals below read "first part.:first part:1".
    return Refined{text, text + ".", true};
  };
  start("en-GB", options);
  ASSERT_TRUE(wait_event("listening"));
  ASSERT_TRUE(eventually([&] { return audio_in_turn(0) >= 2; }));
  EXPECT_EQ(gemini->set_output_language(QString("he-IL")) >= 0, true);
  ASSERT_TRUE(wait_event("segment_final", 0));
  // A block in turn 1 shows that the new turn is open before the next boundary ends it.
  ASSERT_TRUE(eventually([&] { return audio_in_turn(1) >= 1; }));
  gemini->set_output_language(std::nullopt);
  ASSERT_TRUE(eventually([&] { return count("activityEnd") == 2; }));
  // An acknowledged turn without words closes after a short grace on the worker's clock, so the
  // clock must move here; segment 0 had a final and closed without it.
  ASSERT_TRUE(advance_until([&] { return find("segment_final", 1).has_value(); }, 0.5));
  ASSERT_TRUE(eventually([&] { return audio_in_turn(2) >= 1; }));
  gemini->stop();
  ASSERT_TRUE(wait_event("capture_ended"));
  finished("completed");

  const auto all = snapshot();
  QStringList finals;
  for (const auto& e : all)
    if (e.value("type") == "segment_final")
      finals << QString("%1:%2:%3:%4")
                    .arg(e.value("segment").toInt())
                    .arg(e.value("text").toString(), e.value("spoken").toString())
                    .arg(e.value("laid_out").toBool());
  // Each entry is number, text, spoken words and laid_out. The empty segment is still reported, so
  // the numbers have no gap.
  EXPECT_EQ(finals, (QStringList{"0:first part.:first part:1", "1:::0", "2:third.:third:1"}));
  EXPECT_EQ(find("capture_ended")->value("segments"), 3);
  EXPECT_EQ(types(all).filter("segment_final").size(), 3);
  // The empty segment is not passed to the refine step, and the language given is the one the
  // dictation started with, not the output language set at the boundary.
  EXPECT_EQ(passes, (std::vector<std::pair<QString, QString>>{{"first part", "en-GB"}, {"third", "en-GB"}}));
  EXPECT_EQ(count("activityStart"), 3);
  EXPECT_EQ(count("activityEnd"), 3);
  // Partials carry the open segment's number.
  for (const auto& e : all) {
    if (e.value("type") == "partial") {
      EXPECT_LE(e.value("segment").toInt(), 2);
    }
  }
}

// A boundary closes a turn without words on silence alone only when nothing voiced was sent in it:
// after speech with no answer the segment fails with its sentence, and the closed segments' words
// have already been reported.
TEST_F(WorkerTest, AnUnansweredTurnAtABoundaryClosesEmptyOnlyWhenNothingWasVoiced) {
  // A quiet room: faint noise whose level (RMS x 9) stays under the voiced mark of 0.05.
  const QString quiet = data.file("quiet.wav");
  QFile f(quiet);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Taking 0.004 as the peak of a sine, its RMS is about 0.0028, and nine times that is about
  // 0.025, half of the mark.
  f.write(reader::wav_pcm(sim::tone_pcm(150.0, 1.0, 0.004), json::Json{{"sample_rate", 16000}}));
  f.close();
  devices->connect(sim::TestMicrophone{"Quiet room", sim::read_wav_pcm(quiet), true, 1.0});
  for (const bool voiced : {true, false}) {
    SCOPED_TRACE(voiced ? "voiced" : "quiet");
    clear_events();
    // The worker of the previous pass goes before serve() replaces the server it used.
    gemini.reset();
    serve();
    // Segment 0 is answered at once; segment 1 never is.
    server->set_rules({{WssTrigger::ActivityEnd, 0, 1, {{0.0, final_text("first part")}, {0.0, live::generation_complete()}}}});
    StartOptions options;
    // With no name given, the voiced pass records the much louder tone from the default input.
    if (!voiced) options.microphone = "Quiet room";
    start("en-US", options);
    ASSERT_TRUE(wait_event("listening"));
    ASSERT_TRUE(eventually([&] { return audio_in_turn(0) >= 2; }));
    gemini->set_output_language(QString("he-IL"));
    ASSERT_TRUE(wait_event("segment_final", 0));
    ASSERT_TRUE(eventually([&] { return audio_in_turn(1) >= 3; }));
    gemini->set_output_language(std::nullopt);
    // The limits count from the end of activity, so the clock may move only once the server has
    // seen it.
    ASSERT_TRUE(eventually([&] { return count("activityEnd") == 2; }));
    clock->advance(1.4);
    EXPECT_FALSE(wait_event("segment_final", 1, 0.2)) << "not before 1.5 s";
    if (!voiced) {
      // The clock stands at 1.4 s, so the first steps of 0.1 s cross the 1.5 s mark.
      ASSERT_TRUE(advance_until([&] { return find("segment_final", 1).has_value(); }, 1.0));
      EXPECT_EQ(find("segment_final", 1)->value("text"), "");
      gemini->cancel();
      finished("cancelled");
      continue;
    }
    // Now 1.9 s, past the mark that closed the quiet turn.
    clock->advance(0.5);
    EXPECT_FALSE(wait_event("segment_final", 1, 0.2)) << "speech was sent: no silent empty segment";
    // Now 11.9 s, just short of the 12 s after which a voiced turn without an answer fails.
    clock->advance(10.0);
    EXPECT_FALSE(wait_event("error", 0, 0.2));
    ASSERT_TRUE(advance_until([&] { return find("error").has_value(); }, 0.5));
    finished("failed");
    EXPECT_EQ(find("error")->value("error"),
              "Transcription took too long to finish. The latest words are available to copy.");
    EXPECT_EQ(find("segment_final", 0)->value("text"), "first part");
    EXPECT_FALSE(find("segment_final", 1).has_value());
    EXPECT_FALSE(find("capture_ended").has_value());
  }
}

// Follows one dictation over two boundaries: a turn with generationComplete but no final waits out
// a grace of 0.3 s, while a turn with a final but no generationComplete stays open until that
// message comes.
TEST_F(WorkerTest, BoundaryGraceAfterGenerationComplete) {
  serve();
  server->set_rules({
      {WssTrigger::Audio, 0, 1, {{0.0, interim("spoken words")}}},
      // generationComplete with a new interim, so the test sees when the worker took it.
      {WssTrigger::ActivityEnd, 0, 1, {{0.0, generation_complete_with(interim("spoken words now"))}}},
      {WssTrigger::Audio, 1, 1, {{0.0, interim("more words")}}},
      // A final without generationComplete does not close the segment.
      {WssTrigger::ActivityEnd, 1, 1, {{0.0, final_text("later words")}}},
      {WssTrigger::ActivityEnd, 2, 1, {{0.0, live::turn_complete()}}},
  });
  start();
  ASSERT_TRUE(wait_event("partial"));
  gemini->set_output_language(QString("fr-FR"));
  // This partial shows that the worker has taken generationComplete, so the grace is already
  // running when the clock moves.
  ASSERT_TRUE(wait_event("partial", 1));
  // generationComplete without a final growing the text: closes 0.3 s after it, not before.
  EXPECT_FALSE(wait_event("segment_final", 0, 0.2));
  clock->advance(0.2);
  EXPECT_FALSE(wait_event("segment_final", 0, 0.2));
  // 0.2 and 0.15 make 0.35 s, past the grace of 0.3 s.
  clock->advance(0.15);
  ASSERT_TRUE(wait_event("segment_final", 0));
  // No final came, so the latest interim text becomes the text of the segment.
  EXPECT_EQ(find("segment_final", 0)->value("text"), "spoken words now");

  ASSERT_TRUE(eventually([&] { return audio_in_turn(1) >= 1; }));
  ASSERT_TRUE(wait_event("partial", 2));
  gemini->set_output_language(QString("de-DE"));
  ASSERT_TRUE(wait_event("partial", 3));  // the final arrived
  // Far longer than the grace, to show that time does not close the turn while generationComplete
  // is missing.
  clock->advance(5.0);
  EXPECT_FALSE(wait_event("segment_final", 1, 0.3));
  // generationComplete now: the committed text grew since the end of activity, so it closes at once.
  server->send(live::generation_complete());
  // The clock is not moved here: with committed text in hand the message itself closes the
  // segment.
  ASSERT_TRUE(wait_event("segment_final", 1));
  EXPECT_EQ(find("segment_final", 1)->value("text"), "later words");

  gemini->stop();
  ASSERT_TRUE(wait_event("capture_ended"));
  finished("completed");
  // turnComplete ends the last turn even without words, giving an empty segment and not an error.
  EXPECT_EQ(find("segment_final", 2)->value("text"), "");
}

TEST_F(WorkerTest, NothingSaidEndsThreeSecondsAfterTheStop) {
  // A quiet room: faint noise whose level (RMS x 9) stays under the voiced mark of 0.05.
  const QString quiet = data.file("quiet.wav");
  QFile f(quiet);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reader::wav_pcm(sim::tone_pcm(150.0, 1.0, 0.004), json::Json{{"sample_rate", 16000}}));
  f.close();
  devices->connect(sim::TestMicrophone{"Quiet room", sim::read_wav_pcm(quiet), true, 1.0});
  serve();
  start("en-US", {.microphone = "Quiet room"});
  ASSERT_TRUE(wait_event("listening"));
  ASSERT_TRUE(eventually([&] { return audio_in_turn(0) >= 2; }));
  gemini->stop();
  ASSERT_TRUE(eventually([&] { return count("activityEnd") == 1; }));
  // Just under the three seconds; the steps below then cross them.
  clock->advance(2.9);
  EXPECT_FALSE(wait_event("segment_final", 0, 0.2));
  ASSERT_TRUE(advance_until([&] { return find("capture_ended").has_value(); }, 0.5));
  finished("completed");
  EXPECT_EQ(find("segment_final")->value("text"), "");
  // A dictation without a word still counts as one segment.
  EXPECT_EQ(find("capture_ended")->value("segments"), 1);
  for (const auto& e : snapshot()) {
    if (e.value("type") == "level") {
      // Checks the premise of the test: one voiced block would put the dictation under the longer
      // 12 s rule.
      EXPECT_LT(e.value("level").toDouble(), VOICED_LEVEL);
    }
  }
}

// The service may commit the last turn in several messages: a final alone does not end it.
TEST_F(WorkerTest, TheLastFinalMayComeInPieces) {
  // Two finals, then turnComplete: both pieces, in order.
  {
    SCOPED_TRACE("two messages");
    serve();
    server->set_rules({{WssTrigger::ActivityEnd, 0, 1,
                        {{0.0, final_text("first half")}, {0.0, final_text("second half")}, {0.0, live::turn_complete()}}}});
    start();
    ASSERT_TRUE(wait_event("listening"));
    gemini->stop();
    ASSERT_TRUE(wait_event("capture_ended"));
    finished("completed");
    // The pieces are joined with one space.
    EXPECT_EQ(find("segment_final")->value("text"), "first half second half");
  }
  // After generationComplete, pieces 0.2 s apart: the turn ends only once the text has stood
  // still for 0.3 s.
  {
    SCOPED_TRACE("0.2 s apart");
    clear_events();
    gemini.reset();
    serve();
    // The completion mark comes with the first piece, so the 0.3 s wait is running when the second
    // arrives.
    server->set_rules({{WssTrigger::ActivityEnd, 0, 1, {{0.0, generation_complete_with(final_text("first piece"))}}}});
    start();
    ASSERT_TRUE(wait_event("listening"));
    gemini->stop();
    ASSERT_TRUE(wait_event("partial"));
    clock->advance(0.2);
    EXPECT_FALSE(wait_event("segment_final", 0, 0.2));
    server->send(final_text("second piece"));
    ASSERT_TRUE(wait_event("partial", 1));
    // Now 0.4 s after the first piece but 0.2 s after the second: the segment stays open only if
    // new text restarts the wait.
    clock->advance(0.2);
    EXPECT_FALSE(wait_event("segment_final", 0, 0.2)) << "0.2 s after the last growth";
    clock->advance(0.15);
    ASSERT_TRUE(wait_event("capture_ended"));
    finished("completed");
    EXPECT_EQ(find("segment_final")->value("text"), "first piece second piece");
  }
  // A service that never says turnComplete: what it committed ends the turn by the 12 s rule.
  {
    SCOPED_TRACE("no turnComplete");
    clear_events();
    gemini.reset();
    serve();
    server->set_rules({{WssTrigger::ActivityEnd, 0, 1, {{0.0, final_text("only this")}}}});
    start();
    ASSERT_TRUE(wait_event("listening"));
    gemini->stop();
    ASSERT_TRUE(wait_event("partial"));
    clock->advance(11.9);
    EXPECT_FALSE(wait_event("segment_final", 0, 0.2));
    ASSERT_TRUE(advance_until([&] { return find("capture_ended").has_value(); }, 0.5));
    finished("completed");
    EXPECT_EQ(find("segment_final")->value("text"), "only this");
    // At the same 12 s a turn with interim text alone fails, as
    // ASilentServerTimesOutTwelveSecondsAfterTheEndOfActivity shows; committed text makes it a
    // success.
    EXPECT_FALSE(find("error").has_value());
  }
}

// Speech was sent, and nothing came back: that is no empty dictation. An empty result completes
// only when the service acknowledged the turn (or, in the test above, nothing was voiced).
TEST_F(WorkerTest, VoicedAudioWithoutAnAnswerFailsInsteadOfCompletingEmpty) {
  struct Case {
    const char* name;
    std::vector<WssReply> replies;  // after the end of activity
    QString status;
    double ends_after;  // seconds after the end of activity; 0: at once
  };
  // The three ways a turn can stay without text: no answer at all fails after 12 s,
  // generationComplete completes empty after 3 s, and turnComplete completes empty without any
  // wait.
  const std::vector<Case> cases = {
      {"silent server", {}, "failed", 12.0},
      {"generationComplete, no text", {{0.0, live::generation_complete()}}, "completed", 3.0},
      {"turnComplete, no text", {{0.0, live::turn_complete()}}, "completed", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    gemini.reset();
    serve();
    if (!c.replies.empty()) server->set_rules({{WssTrigger::ActivityEnd, 0, 1, c.replies}});
    start();
    ASSERT_TRUE(wait_event("listening"));
    ASSERT_TRUE(eventually([&] { return audio_in_turn(0) >= 3; }));
    gemini->stop();
    ASSERT_TRUE(eventually([&] { return count("activityEnd") == 1; }));
    if (c.ends_after > 0) {
      // 0.1 s before the expected end, so 11.9 s or 2.9 s. A case that ends at once skips this
      // block and passes without the clock moving.
      clock->advance(c.ends_after - 0.1);
      EXPECT_FALSE(wait_event("capture_ended", 0, 0.2));
      EXPECT_FALSE(wait_event("error", 0, 0.05));
      // Waits for the worker and not for one event, as some cases end in an error and others in
      // capture_ended.
      ASSERT_TRUE(advance_until([&] { return !gemini->busy(); }, 0.5));
    }
    finished(c.status);
    const auto all = snapshot();
    double loudest = 0;
    for (const auto& e : all)
      if (e.value("type") == "level") loudest = std::max(loudest, e.value("level").toDouble());
    // Without one voiced block the shorter rule for silence would apply and the cases would prove
    // nothing.
    EXPECT_GE(loudest, VOICED_LEVEL);
    if (c.status == "failed") {
      EXPECT_EQ(find("error")->value("error"),
                "Transcription took too long to finish. The latest words are available to copy.");
      EXPECT_FALSE(find("segment_final").has_value()) << "nothing to write";
      EXPECT_FALSE(find("capture_ended").has_value());
    } else {
      EXPECT_FALSE(find("error").has_value());
      EXPECT_EQ(find("segment_final")->value("text"), "");
    }
  }
}

// Interim text in another script is held back and announced by a foreign event while the recording
// goes on. The dictation fails only when the service commits such text as final.
TEST_F(WorkerTest, AForeignFinalFailsWithTheMismatchSentenceAndClosesTheSocket) {
  serve();
  server->set_rules({{WssTrigger::Audio, 0, 1, {{0.0, interim("привет")}}},
                     {WssTrigger::ActivityEnd, 0, 1, {{0.0, final_text("привет мир")}}}});
  start("en-US");
  ASSERT_TRUE(wait_event("foreign"));
  EXPECT_EQ(find("foreign")->value("script"), "CYRILLIC");
  gemini->stop();
  ASSERT_TRUE(wait_event("error"));
  finished("failed");
  EXPECT_EQ(find("error")->value("error"),
            records::languages::mismatch_message("en-US", QString("CYRILLIC")));
  // The held interim never reached the screen.
  EXPECT_FALSE(find("partial").has_value());
  EXPECT_EQ(types(snapshot()), (QStringList{"listening", "foreign", "error", "usage"}));
  // The server may notice the closed socket a little after the worker has ended, so this is waited
  // for.
  ASSERT_TRUE(server->wait_until([](const test::WssServer& s) { return s.disconnected() == 1; }));
  double end_at = 0;
  for (const auto& f : server->frames())
    if (f.text == wire_text(activity_end())) end_at = f.at;
  // Both times come from the server. The manual clock stood still throughout, so it was the final
  // text and not a timeout that ended the session.
  EXPECT_LT(*server->disconnected_at(0) - end_at, 1.0);
  EXPECT_EQ(server->closed_by_client(), 1);
}

TEST_F(WorkerTest, ConnectionFailures) {
  struct Case {
    const char* name;
    // Changes the options before the server is built, so that even the upgrade and the setup
    // answer can be made to fail.
    std::function<void(test::WssServer::Options&)> script;
    QString sentence;
    // Whether the session was accepted before the failure, so that a listening event comes ahead
    // of the error.
    bool listened;
  };
  const std::vector<Case> cases = {
      {"refused upgrade", [](auto& o) { o.refuse_status = 403; },
       "Vesk could not start the speech session. Please try again.", false},
      {"setup without setupComplete", [](auto& o) { o.setup_reply = R"({"goAway": {}})"; },
       "The speech service did not accept the session. Please try again.", false},
      {"dropped mid-turn", [](auto& o) { o.rules = {{WssTrigger::Audio, 0, 2, {{0.0, "", true}}}}; },
       CONNECTION_FAILURE_MESSAGE, true},
      {"service error", [](auto& o) { o.rules = {{WssTrigger::Audio, 0, 1, {{0.0, live::error()}}}}; },
       "The speech service rejected the session. Please try again.", true},
      {"unreadable message", [](auto& o) { o.rules = {{WssTrigger::Audio, 0, 1, {{0.0, "not json"}}}}; },
       CONNECTION_FAILURE_MESSAGE, true},
      // Nested far past what any message of the service holds: malformed, never a crash.
      {"a message nested past the limit",
       [](auto& o) {
         // The brackets balance, so the text is well-formed JSON and its depth alone is what makes
         // the worker refuse it.
         o.rules = {{WssTrigger::Audio, 0, 1,
                     {{0.0, R"({"serverContent": )" + std::string(100000, '[') + std::string(100000, ']') + "}"}}}};
       },
       CONNECTION_FAILURE_MESSAGE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    test::WssServer::Options options;
    c.script(options);
    serve(options);
    start();
    ASSERT_TRUE(wait_event("error"));
    finished("failed");
    EXPECT_EQ(find("error")->value("error"), c.sentence);
    EXPECT_EQ(find("listening").has_value(), c.listened);
    // One failure gives one error event, even if the connection breaks in more than one way while
    // it is being closed.
    EXPECT_EQ(types(snapshot()).filter("error").size(), 1);
    gemini.reset();
  }
}

TEST_F(WorkerTest, ASilentServerTimesOutTwelveSecondsAfterTheEndOfActivity) {
  serve();
  server->set_rules({{WssTrigger::Audio, 0, 1, {{0.0, interim("words so far")}}}});
  start();
  // The partial must have arrived before the stop: heard text is what puts this turn under the 12
  // s rule.
  ASSERT_TRUE(wait_event("partial"));
  gemini->stop();
  ASSERT_TRUE(eventually([&] { return count("activityEnd") == 1; }));
  clock->advance(11.9);
  EXPECT_FALSE(wait_event("error", 0, 0.2)) << "text was heard, so the 3 s rule does not end it";
  ASSERT_TRUE(advance_until([&] { return find("error").has_value(); }, 0.5));
  finished("failed");
  EXPECT_EQ(find("error")->value("error"),
            "Transcription took too long to finish. The latest words are available to copy.");
}

TEST_F(WorkerTest, CancelIsSilent) {
  serve();
  server->set_rules({{WssTrigger::Audio, 0, 1, {{0.0, interim("some words")}}}});
  start();
  ASSERT_TRUE(wait_event("partial"));
  // The list only grows from here on, so this length later divates what came before the cancel
  // from what came after it.
  const std::size_t before = snapshot().size();
  gemini->cancel();
  ASSERT_TRUE(eventually([&] { return !gemini->busy(); }));
  finished("cancelled");
  const auto all = snapshot();
  std::vector<QVariantMap> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(types(after), QStringList{"usage"});
  EXPECT_LE(types(after, true).count("level"), 1) << "at most a block already past its check";
  // Closing the queue also drops what was waiting: get() below returns nothing instead of another
  // block.
  EXPECT_TRUE(segments->closed());
  EXPECT_FALSE(segments->get().has_value());
  // A cancelled turn is abandoned, not ended, so the service is not asked for its final text.
  EXPECT_EQ(count("activityEnd"), 0);
}

TEST_F(WorkerTest, CancelDuringTheSetupExchange) {
  test::WssServer::Options options;
  // With no answer the worker stays in the setup exchange, and as the clock stands still, no
  // timeout on it can end the wait.
  options.setup_reply.reset();
  serve(options);
  start();
  // The first frame is the setup, so the cancel falls between the request and its answer.
  ASSERT_TRUE(server->wait_frames(1));
  gemini->cancel();
  finished("cancelled");
  EXPECT_EQ(types(snapshot()), QStringList{"usage"});
}

TEST_F(WorkerTest, StartRefusalsAndTheMicrophoneBeforeTheSocket) {
  test::WssServer::Options options;
  // The worker started further down hangs in the setup exchange and so is still alive for the
  // second start and for close().
  options.setup_reply.reset();
  serve(options);
  // There is no running dictation that could take a boundary yet.
  EXPECT_THROW(gemini->set_output_language(QString("de-DE")), CaptureError);

  // Another mode holds the lease.
  const auto lease = owner->acquire("assistant");
  // A refused start throws in the caller's thread and reports no event, so the application can
  // tell the user at once.
  try {
    start();
    FAIL();
  } catch (const UserFacingError& e) {
    EXPECT_EQ(e.code(), "microphone_busy");
    EXPECT_EQ(e.message(), "The microphone is in use by another Vesk mode.");
  }
  owner->release("assistant", *lease);

  // Two sources.
  StartOptions both;
  both.segments = std::make_shared<SegmentAudioQueue>();
  both.audio_source = std::make_shared<AudioFeed>();
  EXPECT_THROW(gemini->start(TOKEN, 7, "en-US", both), std::invalid_argument);
  // The refused call left no lease behind, which would block every later start.
  EXPECT_TRUE(owner->available());

  // A worker still alive.
  start();
  ASSERT_TRUE(server->wait_frames(1));
  try {
    start();
    FAIL();
  } catch (const UserFacingError& e) {
    EXPECT_EQ(e.code(), "closing");
  }
  // close cancels and joins well within its bound.
  const auto t = std::chrono::steady_clock::now();
  // It returns after the worker has ended, so busy() is false right away and needs no polling.
  gemini->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
  EXPECT_FALSE(gemini->busy());
  finished("cancelled");

  // A missing microphone fails before any socket is opened.
  clear_events();
  start("en-US", {.microphone = "Unplugged"});
  ASSERT_TRUE(wait_event("error"));
  finished("failed");
  EXPECT_EQ(find("error")->value("error"), "The selected microphone is disconnected. Choose another in Settings.");
  // Still the one connection of the closed worker: neither the refused starts nor the missing
  // microphone reached the server.
  EXPECT_EQ(server->targets().size(), 1u);
}

TEST_F(WorkerTest, DeviceStatusFlagsAndFailures) {
  serve();
  start("en-US", {.microphone = SCRIPTED});
  ASSERT_TRUE(wait_event("listening"));
  // One block of silence, 0.1 s long.
  const QByteArray block(3200, '\0');
  devices->deliver(SCRIPTED, block);
  devices->deliver(SCRIPTED, block, os::AUDIO_INPUT_OVERFLOW);
  ASSERT_TRUE(wait_event("error"));
  finished("failed");
  EXPECT_EQ(find("error")->value("error"), "Audio could not keep up with the connection. Please try again.");
  // The block that carries the overflow flag is still measured before the dictation fails.
  EXPECT_EQ(types(snapshot(), true).count("level"), 2);

  // A stream that cannot start.
  clear_events();
  devices->disconnect(SCRIPTED);
  sim::ScriptedDevice broken;
  broken.name = SCRIPTED;
  // The device is listed and can be chosen, but its stream fails on starting.
  broken.start_error = os::AUDIO_DEVICE_UNAVAILABLE;
  devices->connect(broken);
  devices_changed();
  start("en-US", {.microphone = SCRIPTED});
  ASSERT_TRUE(wait_event("error"));
  finished("failed");
  EXPECT_EQ(find("error")->value("error"), "The microphone could not start. Choose a working microphone in Settings.");

  // A microphone that fails to close after the dictation failed: still one error, the clean-up's
  // failure logged by type, and the finished usage last; after a cancel, no error at all.
  QStringList logged;
  // The observer may be called from the worker's thread while the test reads the list.
  std::mutex logged_mutex;
  const int observer = log::add_observer([&](log::Level, const QString& m) {
    std::lock_guard lock(logged_mutex);
    logged << m;
  });
  devices->disconnect(SCRIPTED);
  sim::ScriptedDevice sticky;
  sticky.name = SCRIPTED;
  // Recording works and only closing fails, so the error comes up while the worker is already
  // cleaning up.
  sticky.close_error = os::AUDIO_DEVICE_UNAVAILABLE;
  devices->connect(sticky);
  devices_changed();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    clear_events();
    start("en-US", {.microphone = SCRIPTED});
    ASSERT_TRUE(wait_event("listening"));
    if (cancel) gemini->cancel();
    else devices->deliver(SCRIPTED, block, os::AUDIO_INPUT_OVERFLOW);
    finished(cancel ? "cancelled" : "failed");
    EXPECT_EQ(types(snapshot()).filter("error").size(), cancel ? 0 : 1);
    if (!cancel) {
      EXPECT_EQ(find("error")->value("error"), "Audio could not keep up with the connection. Please try again.");
    }
  }
  // Removed before the lock is taken and before the locals it refers to go out of scope.
  log::remove_observer(observer);
  std::lock_guard lock(logged_mutex);
  const QStringList failed = logged.filter("speech worker failed ");
  // One line for each of the two passes: the failed close is logged after a cancel too, though no
  // event reports it.
  EXPECT_EQ(failed.size(), 2) << logged.join("\n").toStdString();
  for (const QString& line : failed) EXPECT_TRUE(line.contains("AudioDeviceError")) << line.toStdString();
}

TEST_F(WorkerTest, AnExternalFeedIsSentWholeAndEndsWithEnded) {
  serve();
  server->set_rules({{WssTrigger::ActivityEnd, 0, 1, {{0.0, final_text("assistant turn")}, {0.0, live::turn_complete()}}}});
  auto feed = std::make_shared<AudioFeed>();
  feed->push(sim::tone_pcm(500.0, 1.0));  // ten chunks
  // The feed is complete before the worker starts, so the result does not depend on timing: 1.0 s
  // is 32000 bytes, ten blocks of 3200.
  feed->finish();
  // The test holds the lease as the owner of the feed would. The start below is not refused,
  // unlike the microphone start in StartRefusalsAndTheMicrophoneBeforeTheSocket.
  const auto lease = owner->acquire("assistant");
  start("en-US", {.audio_source = feed});
  ASSERT_TRUE(wait_event("ended"));
  // finished() cannot be used here, as it expects the lease to be free at the end.
  ASSERT_TRUE(eventually([&] { return !gemini->busy(); }));
  EXPECT_FALSE(owner->available()) << "an external feed takes no lease";
  owner->release("assistant", *lease);
  EXPECT_EQ(audio_in_turn(0), 10);
  EXPECT_EQ(server->messages().back(), activity_end());
  const auto ended = *find("ended");
  EXPECT_EQ(ended.value("text"), "assistant turn");
  EXPECT_EQ(ended.value("spoken"), "assistant turn");
  // An external feed ends with one ended event in place of segment_final and capture_ended.
  EXPECT_EQ(types(snapshot()), (QStringList{"listening", "partial", "ended", "usage"}));
  EXPECT_TRUE(feed->closed());
}

TEST_F(WorkerTest, APreparedSocketSkipsTheSetup) {
  serve();
  server->set_rules({{WssTrigger::ActivityEnd, 0, 1, {{0.0, final_text("prepared words")}, {0.0, live::turn_complete()}}}});
  preconnect::Preconnect pre(
      [url = server->url()](const QString& token) {
        return connect_live(LiveEndpoint{url, test::TestCa::shared().ca_pem()}, token);
      },
      preconnect::WINDOW, clock, true);
  preconnect::LiveToken token;
  token.token = TOKEN;
  int unused = 0;
  // Connects and sends the setup ahead of the dictation. The second argument is the key that
  // take() must name again, and the callback would count a socket given up unused.
  ASSERT_TRUE(pre.open(token, QVariant("en-US/SMART"), live_setup("en-US", true), [&](const auto&) { ++unused; }));
  std::optional<std::pair<preconnect::LiveToken, std::shared_ptr<preconnect::Prepared>>> taken;
  // Asked repeatedly, since nothing can be taken until the service has accepted the setup.
  ASSERT_TRUE(eventually([&] { return (taken = pre.take(QVariant("en-US/SMART"))).has_value(); }));
  // No smart option is given: the setup was already sent by open(), and the worker goes straight
  // to activityStart.
  start("en-US", {.prepared = taken->second});
  ASSERT_TRUE(wait_event("listening"));
  gemini->stop();
  ASSERT_TRUE(wait_event("capture_ended"));
  finished("completed");
  EXPECT_EQ(find("segment_final")->value("text"), "prepared words");
  EXPECT_TRUE(taken->second->done);
  // Joined before the counter is read, so that a late callback cannot change it during the check.
  pre.join();
  EXPECT_EQ(unused, 0);
  // The prepared socket was the only one: the worker did not open its own beside it.
  EXPECT_EQ(server->connections(), 1);
  EXPECT_EQ(server->texts()[0], wire_text(live_setup("en-US", true)));
  EXPECT_EQ(count("activityStart"), 1);
}

}  // namespace
}  // namespace vesk::speech::gemini
