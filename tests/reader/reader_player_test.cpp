#include "reader/reader_player.h"

#include "core/clock.h"
#include "core/log.h"

#include <QBuffer>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::reader {
namespace {

// PCM of `ms` milliseconds at 24 kHz whose samples all hold `value`.
QByteArray pcm_ms(double ms, std::int16_t value = 1000) {
  const auto samples = static_cast<qsizetype>(ms * 24.0);
  QByteArray out(samples * 2, '\0');
  for (qsizetype i = 0; i < samples; ++i) {
    out[2 * i] = static_cast<char>(value & 0xFF);
    out[2 * i + 1] = static_cast<char>((value >> 8) & 0xFF);
  }
  return out;
}

// A media backend that records what the player asks of it. The streaming one is given growing
// streams; the complete-file one only whole WAV files.
class RecordingBackend : public MediaBackend {
 public:
  explicit RecordingBackend(bool streams) : streams_(streams) {}
  bool streaming() const override { return streams_; }
  bool can_clear_source() const override { return true; }
  void set_source(QIODevice* device) override {
    calls.push_back("set_source");
    source = device;
    sources.push_back(device);
  }
  void play() override { calls.push_back("play"); }
  void pause() override { calls.push_back("pause"); }
  void stop() override {
    calls.push_back(std::string("stop") + (source_stream_waiting() ? " while a stream waits" : ""));
  }
  void clear_source() override {
    calls.push_back(std::string("clear_source") + (source_stream_waiting() ? " while a stream waits" : ""));
    source = nullptr;
  }
  bool set_rate(double rate) override {
    calls.push_back("set_rate");
    if (refuse_rate) return false;
    applied_rate = rate;
    return true;
  }

  // A streaming source not yet cancelled nor complete: a decoder reading it would be blocked.
  bool source_stream_waiting() const {
    auto* wave = qobject_cast<StreamingWave*>(source);
    return wave && !wave->is_cancelled() && !wave->is_complete();
  }
  // The PCM the loaded source holds (what a decoder could read without waiting).
  QByteArray source_pcm() const {
    if (auto* buffer = qobject_cast<QBuffer*>(source)) return buffer->data().mid(44);
    if (auto* wave = qobject_cast<StreamingWave*>(source)) {
      QByteArray all = wave->read(wave->bytesAvailable());
      consumed_ += all;
      return consumed_.mid(44);
    }
    return {};
  }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  std::vector<std::string> calls;
  QIODevice* source = nullptr;
  std::vector<QIODevice*> sources;
  bool refuse_rate = false;
  double applied_rate = 1.0;

 private:
  bool streams_;
  mutable QByteArray consumed_;
};

// Every signal of the player in the order it came.
struct Recorder {
  explicit Recorder(ReaderPlayer& p) {
    QObject::connect(&p, &ReaderPlayer::position_changed, [this](int i) { add("position_changed", i); });
    QObject::connect(&p, &ReaderPlayer::chunk_changed, [this](int i) { add("chunk_changed", i); });
    QObject::connect(&p, &ReaderPlayer::progress, [this](int i, double f) {
      add("progress", i);
      fractions.push_back(f);
    });
    QObject::connect(&p, &ReaderPlayer::media_position, [this](int i, double ms) {
      add("media_position", i);
      positions.push_back(ms);
    });
    QObject::connect(&p, &ReaderPlayer::audio_level, [this](double l) {
      events.push_back("audio_level");
      levels.push_back(l);
    });
    QObject::connect(&p, &ReaderPlayer::started, [this](int i) { add("started", i); });
    QObject::connect(&p, &ReaderPlayer::finished, [this] { events.push_back("finished"); });
    QObject::connect(&p, &ReaderPlayer::error, [this](const QString& m) { events.push_back("error " + m.toStdString()); });
    QObject::connect(&p, &ReaderPlayer::waiting_changed, [this](bool w) { events.push_back(w ? "waiting true" : "waiting false"); });
  }
  void add(const char* name, int index) { events.push_back(std::string(name) + " " + std::to_string(index)); }
  int count(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
  // Events other than the level reports.
  std::vector<std::string> moves() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e != "audio_level") out.push_back(e);
    }
    return out;
  }
  void clear() {
    events.clear();
    fractions.clear();
    positions.clear();
    levels.clear();
  }
  std::vector<std::string> events;
  std::vector<double> fractions, positions, levels;
};

class PlayerTest : public ::testing::Test {
 protected:
  void make(bool streams) {
    recorder.reset();
    player.reset();  // before the backend it drives
    backend = std::make_unique<RecordingBackend>(streams);
    player = std::make_unique<ReaderPlayer>(backend.get(), ReaderPlayer::BufferFactory{}, nullptr, clock);
    recorder = std::make_unique<Recorder>(*player);
  }
  void TearDown() override {
    player.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the retired sources
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<RecordingBackend> backend;
  std::unique_ptr<ReaderPlayer> player;
  std::unique_ptr<Recorder> recorder;
  const json::Json meta = json::Json::object();
};

TEST_F(PlayerTest, GenerationBegunAtThreeWithFourArrivingFirst) {
  make(true);
  player->begin_generation(7, 3);
  EXPECT_FALSE(player->absorb(3, pcm_ms(100), meta, 6, false));  // another generation
  EXPECT_TRUE(player->absorb(4, pcm_ms(400), meta, 7, false));   // the successor, stored
  EXPECT_FALSE(player->absorb(5, pcm_ms(400), meta, 7, false));  // outside the window
  EXPECT_TRUE(player->absorb(4, pcm_ms(900), meta, 7, true));
  EXPECT_EQ(player->index(), -1);
  EXPECT_TRUE(player->absorb(3, pcm_ms(700), meta, 7, false));
  EXPECT_EQ(player->index(), 3);
  EXPECT_EQ(recorder->count("started 3"), 0);
  EXPECT_EQ(backend->count("play"), 0);
  EXPECT_TRUE(player->absorb(3, pcm_ms(760), meta, 7, false));
  EXPECT_EQ(recorder->count("started 3"), 1);
  EXPECT_EQ(backend->count("play"), 1);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(760));  // one stream extended, not reloaded
  EXPECT_EQ(backend->count("set_source"), 1);
  EXPECT_TRUE(player->absorb(3, pcm_ms(1200), meta, 7, true));
  EXPECT_EQ(backend->count("set_source"), 1);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(1200));

  recorder->clear();
  player->media_finished();  // 3 has sounded: 4 follows at once
  EXPECT_EQ(player->index(), 4);
  EXPECT_EQ(recorder->moves(), (std::vector<std::string>{"chunk_changed 4", "position_changed 4"}));
  EXPECT_EQ(backend->count("play"), 2);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(900));
  // Now 5 fits the window as the successor, and 3 is the previous chunk.
  EXPECT_TRUE(player->absorb(5, pcm_ms(100), meta, 7, false));
  EXPECT_TRUE(player->absorb(3, pcm_ms(100), meta, 7, true));  // stale: ignored
  EXPECT_FALSE(player->absorb(6, pcm_ms(100), meta, 7, false));
}

TEST_F(PlayerTest, StartThresholdIsTheRateTimesStreamStartForTheFirstChunkOnly) {
  struct Case {
    double rate, below, at;
  };
  for (const Case c : {Case{1.0, 749, 750}, Case{2.0, 1499, 1500}, Case{0.75, 562, 562.5}}) {
    make(true);
    ASSERT_TRUE(player->set_rate(c.rate));
    player->begin_generation(1, 0);
    player->absorb(0, pcm_ms(c.below), meta, 1, false);
    EXPECT_EQ(recorder->count("started 0"), 0) << c.rate;
    player->absorb(0, pcm_ms(c.at), meta, 1, false);
    EXPECT_EQ(recorder->count("started 0"), 1) << c.rate;
    EXPECT_EQ(backend->count("play"), 1) << c.rate;
  }
  // A final update below the threshold starts the chunk at once.
  make(true);
  ASSERT_TRUE(player->set_rate(2.0));
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(300), meta, 1, true);
  EXPECT_EQ(recorder->count("started 0"), 1);
  // A chunk reached by a step plays at once however little of it has arrived.
  player->absorb(1, pcm_ms(20), meta, 1, false);
  recorder->clear();
  player->next();
  EXPECT_EQ(recorder->moves(), (std::vector<std::string>{"chunk_changed 1", "position_changed 1"}));
  EXPECT_EQ(backend->count("play"), 2);
  // A rate that meets the buffered audio starts a chunk still buffering.
  make(true);
  ASSERT_TRUE(player->set_rate(2.0));
  player->begin_generation(2, 0);
  player->absorb(0, pcm_ms(800), meta, 2, false);
  EXPECT_EQ(recorder->count("started 0"), 0);
  ASSERT_TRUE(player->set_rate(1.0));
  EXPECT_EQ(recorder->count("started 0"), 1);
}

TEST_F(PlayerTest, ShorterAndDuplicateUpdatesAreIgnored) {
  make(true);
  player->begin_generation(1, 0);
  ASSERT_TRUE(player->absorb(0, pcm_ms(800), meta, 1, false));
  EXPECT_TRUE(player->absorb(0, pcm_ms(500), meta, 1, true));  // shorter final: ignored
  EXPECT_EQ(backend->source_pcm(), pcm_ms(800));
  EXPECT_FALSE(qobject_cast<StreamingWave*>(backend->source)->is_complete());
  EXPECT_TRUE(player->absorb(0, pcm_ms(900), meta, 1, true));
  EXPECT_TRUE(player->absorb(0, pcm_ms(1000), meta, 1, true));  // second final: ignored
  EXPECT_EQ(backend->source_pcm(), pcm_ms(900));
}

TEST_F(PlayerTest, CompleteFileBackendStallsAndResumesFromTheFirstUnplayedByte) {
  make(false);
  std::vector<QString> warnings;
  const int observer = log::add_observer([&](log::Level level, const QString& m) {
    if (level == log::Level::Warning) warnings.push_back(m);
  });
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(300), meta, 1, false);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(300));
  player->absorb(0, pcm_ms(800), meta, 1, false);  // not started yet: the file is rebuilt, then starts
  ASSERT_EQ(recorder->count("started 0"), 1);
  EXPECT_EQ(backend->count("set_source"), 2);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(800));
  player->absorb(0, pcm_ms(1300), meta, 1, false);  // stored; the loaded file stays as it was
  EXPECT_EQ(backend->count("set_source"), 2);
  player->media_finished();                          // 500 ms unplayed: stall
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "reader stall: index=0 rate=1.00 loaded_ms=1300");
  const int plays = backend->count("play");
  player->absorb(0, pcm_ms(1390), meta, 1, false);  // 590 ms: still waiting
  EXPECT_EQ(backend->count("play"), plays);
  player->absorb(0, pcm_ms(1400), meta, 1, false);  // 600 ms: resume from byte 800 ms on
  EXPECT_EQ(backend->count("play"), plays + 1);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(1400).mid(pcm_ms(800).size()));

  // Media time continues across the rebuilt source; progress never goes back.
  clock->advance(1);
  player->report_position(0);
  ASSERT_FALSE(recorder->positions.empty());
  EXPECT_NEAR(recorder->positions.back(), 800.0, 0.01);
  const double before = recorder->fractions.back();
  player->media_finished();  // 1400 played, nothing more: stall again
  player->absorb(0, pcm_ms(2100), meta, 1, false);  // 700 ms unplayed: resume at 1400
  clock->advance(1);
  player->report_position(0);
  EXPECT_NEAR(recorder->positions.back(), 1400.0, 0.01);
  EXPECT_GE(recorder->fractions.back(), before);

  // Lowering the rate ends a stall when the buffered audio meets the smaller threshold.
  player->media_finished();
  player->absorb(0, pcm_ms(2580), meta, 1, false);  // 480 ms unplayed
  const int waiting_plays = backend->count("play");
  player->play();  // while stalled play leaves the backend alone
  EXPECT_EQ(backend->count("play"), waiting_plays);
  ASSERT_TRUE(player->set_rate(0.75));  // 480 >= 450
  EXPECT_EQ(backend->count("play"), waiting_plays + 1);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(2580).mid(pcm_ms(2100).size()));
  // A complete chunk plays its tail, then the reading waits for the successor.
  player->absorb(0, pcm_ms(2700), meta, 1, true);
  player->media_finished();
  EXPECT_EQ(backend->source_pcm(), pcm_ms(2700).mid(pcm_ms(2580).size()));
  player->media_finished();
  EXPECT_TRUE(player->waiting_for_next());
  log::remove_observer(observer);
}

TEST_F(PlayerTest, LastChunkBeforeMarkCompleteWaitsThenFinishesOnce) {
  make(true);
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(900), meta, 1, true);
  player->media_finished();
  EXPECT_TRUE(player->waiting_for_next());
  EXPECT_EQ(recorder->count("waiting true"), 1);
  EXPECT_EQ(recorder->count("finished"), 0);
  recorder->clear();
  player->mark_complete(2);  // another generation: ignored
  EXPECT_TRUE(recorder->events.empty());
  player->mark_complete(1);
  EXPECT_EQ(recorder->moves(), (std::vector<std::string>{"waiting false", "finished"}));
  player->media_finished();
  player->mark_complete(1);
  EXPECT_EQ(recorder->count("finished"), 1);

  // The successor arriving while the voice waits plays at once.
  make(true);
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(900), meta, 1, true);
  player->media_finished();
  ASSERT_TRUE(player->waiting_for_next());
  player->absorb(1, pcm_ms(50), meta, 1, false);
  EXPECT_EQ(player->index(), 1);
  EXPECT_FALSE(player->waiting_for_next());
  EXPECT_EQ(backend->count("play"), 2);
  // With the synthesis exhausted the last chunk's end finishes the reading.
  player->absorb(1, pcm_ms(60), meta, 1, true);
  player->mark_complete(1);
  EXPECT_EQ(recorder->count("finished"), 0);
  player->media_finished();
  EXPECT_EQ(recorder->count("finished"), 1);
  EXPECT_FALSE(player->waiting_for_next());
}

TEST_F(PlayerTest, PreviousWhileStreamingReturnsToTheCurrentChunkThenItsSuccessor) {
  make(true);
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(900), meta, 1, true);
  player->media_finished();
  player->absorb(1, pcm_ms(400), meta, 1, false);  // 1 plays, still streaming
  ASSERT_EQ(player->index(), 1);
  player->absorb(2, pcm_ms(500), meta, 1, true);  // the successor held ready
  recorder->clear();
  player->previous();
  EXPECT_EQ(player->index(), 0);
  EXPECT_EQ(recorder->moves(), (std::vector<std::string>{"chunk_changed 0", "position_changed 0"}));
  EXPECT_EQ(backend->source_pcm(), pcm_ms(900));
  player->previous();  // only one step back
  EXPECT_EQ(recorder->moves().size(), 2u);
  EXPECT_TRUE(player->absorb(1, pcm_ms(800), meta, 1, false));  // the current chunk keeps taking updates
  EXPECT_TRUE(player->absorb(1, pcm_ms(1000), meta, 1, true));
  player->media_finished();  // 0 ends: back to 1 from its start, with all it has now
  EXPECT_EQ(player->index(), 1);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(1000));
  player->media_finished();
  EXPECT_EQ(player->index(), 2);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(500));
  recorder->clear();
  player->next();  // nothing held ahead: nothing happens
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(player->index(), 2);
}

TEST_F(PlayerTest, PauseBeforeAudioAndPauseFromStarted) {
  make(true);
  player->begin_generation(1, 0);
  player->pause();  // stopped: nothing
  EXPECT_FALSE(player->paused());
  EXPECT_EQ(backend->count("pause"), 0);
  player->absorb(0, pcm_ms(800), meta, 1, false);
  EXPECT_EQ(backend->count("play"), 1);

  make(true);
  QObject::connect(player.get(), &ReaderPlayer::started, player.get(), [this] { player->pause(); });
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(800), meta, 1, false);
  EXPECT_EQ(recorder->count("started 0"), 1);
  EXPECT_TRUE(player->paused());
  EXPECT_EQ(backend->count("play"), 0);  // silent until play
  player->play();
  EXPECT_EQ(backend->count("play"), 1);

  // A listener that stops the player from started is obeyed too.
  make(true);
  QObject::connect(player.get(), &ReaderPlayer::started, player.get(), [this] { player->stop(); });
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(800), meta, 1, false);
  EXPECT_EQ(player->index(), -1);
  EXPECT_EQ(backend->count("play"), 0);
}

TEST_F(PlayerTest, RatesAreTheSixExactlyAndARefusalKeepsTheOldOne) {
  make(true);
  for (const double bad : {1.1, 0.5, 1.0000001, 3.0}) {
    try {
      player->set_rate(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unsupported reader playback rate.");
    }
  }
  EXPECT_EQ(backend->count("set_rate"), 0);
  EXPECT_TRUE(player->set_rate(1.25));
  EXPECT_EQ(player->rate(), 1.25);
  backend->refuse_rate = true;
  EXPECT_FALSE(player->set_rate(1.75));
  EXPECT_EQ(player->rate(), 1.25);
  EXPECT_EQ(recorder->events.back(), "error Windows could not apply that reading speed.");
}

TEST_F(PlayerTest, ReportsAreThrottledAndComeInOrder) {
  make(true);
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(2000), meta, 1, true, 28);  // 28 characters: 2 s expected
  recorder->clear();
  for (int ms = 0; ms <= 1000; ms += 10) {
    player->report_position(ms);
    clock->advance(0.010);
  }
  std::vector<std::string> triple = {"audio_level", "media_position 0", "progress 0"};
  ASSERT_EQ(recorder->events.size() % 3, 0u);
  const size_t triples = recorder->events.size() / 3;
  for (size_t i = 0; i < triples; ++i) {
    EXPECT_EQ(std::vector<std::string>(recorder->events.begin() + 3 * i, recorder->events.begin() + 3 * i + 3), triple);
  }
  // 1.01 s of reports 10 ms apart: one triple each 40 ms at most, so no two within 33.3 ms.
  EXPECT_LE(triples, 26u);
  EXPECT_GE(triples, 25u);
  for (size_t i = 1; i < recorder->positions.size(); ++i) EXPECT_GE(recorder->positions[i] - recorder->positions[i - 1], 33.3);
  EXPECT_NEAR(recorder->levels.front(), (1000.0 / 32768.0 - 0.004) * 4.0, 1e-9);
  EXPECT_NEAR(recorder->fractions.back(), recorder->positions.back() / 2000.0, 1e-9);
  // Past the received audio the level is 0; while paused nothing is reported.
  clock->advance(1);
  player->report_position(2500);
  EXPECT_EQ(recorder->levels.back(), 0.0);
  EXPECT_EQ(recorder->fractions.back(), 1.0);
  player->pause();
  recorder->clear();
  clock->advance(1);
  player->report_position(100);
  EXPECT_TRUE(recorder->events.empty());
}

TEST_F(PlayerTest, ProgressOfAGrowingChunkUsesTheLargestEstimateAndNeverGoesBack) {
  make(true);
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(1000), meta, 1, false, 70);  // 70 characters: 5 s expected
  clock->advance(1);
  player->report_position(1000);
  EXPECT_NEAR(recorder->fractions.back(), 0.2, 1e-9);
  player->absorb(0, pcm_ms(2000), meta, 1, true);  // complete: its own 2 s
  clock->advance(1);
  player->report_position(500);  // position 500 of 2000 would be 0.25; fine
  EXPECT_NEAR(recorder->fractions.back(), 0.25, 1e-9);
  clock->advance(1);
  player->report_position(100);  // would go back
  EXPECT_NEAR(recorder->fractions.back(), 0.25, 1e-9);
}

TEST_F(PlayerTest, LoadPlaysCompleteAudioAndRefusesBadItems) {
  make(true);
  player->load({{pcm_ms(2000), json::Json::object()}}, -3);
  EXPECT_EQ(recorder->moves(), (std::vector<std::string>{"position_changed 0", "started 0"}));
  EXPECT_EQ(qobject_cast<QBuffer*>(backend->source) != nullptr, true);  // complete audio never streams
  EXPECT_EQ(backend->count("play"), 0);
  player->mark_complete(-3);
  player->play();
  EXPECT_EQ(backend->count("play"), 1);
  player->media_finished();
  EXPECT_EQ(recorder->count("finished"), 1);

  // Two items: the second is the next chunk; further items are not used.
  player->load({{pcm_ms(100), meta}, {pcm_ms(200), meta}, {pcm_ms(300), meta}}, -4, 5);
  player->media_finished();
  EXPECT_EQ(player->index(), 6);
  EXPECT_EQ(backend->source_pcm(), pcm_ms(200));

  struct Bad {
    std::vector<ReaderPlayer::Audio> audio;
    const char* message;
  };
  const std::vector<Bad> bad = {
      {{{QByteArray(), meta}}, "Reader playback needs non-empty PCM audio."},
      {{{pcm_ms(100), json::Json::array()}}, "Reader playback metadata must be a mapping."},
      {{{pcm_ms(100), meta}, {pcm_ms(100), json::Json("x")}}, "Reader playback metadata must be a mapping."},
  };
  for (const Bad& b : bad) {
    try {
      player->load(b.audio, -5);
      ADD_FAILURE() << b.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
    EXPECT_EQ(player->index(), -1);
  }
  player->load({}, -6);
  EXPECT_EQ(player->index(), -1);
  EXPECT_EQ(player->generation(), -6);
  // Metadata the WAV header refuses fails the call that loads it.
  EXPECT_THROW(player->load({{pcm_ms(100), json::Json{{"channels", 2}}}}, -7), std::invalid_argument);
  EXPECT_EQ(player->index(), -1);
  player->begin_generation(8, 0);
  EXPECT_THROW(player->absorb(0, pcm_ms(100), json::Json{{"sample_rate", 0}}, 8, false), std::invalid_argument);
  EXPECT_EQ(player->index(), -1);
}

TEST_F(PlayerTest, EveryStreamIsCancelledBeforeTheBackendStopsOrClears) {
  make(true);
  player->begin_generation(1, 0);
  player->absorb(0, pcm_ms(900), meta, 1, false);
  ASSERT_TRUE(backend->source_stream_waiting());
  auto* first = backend->source;
  player->absorb(1, pcm_ms(900), meta, 1, false);
  player->next();  // a reload
  player->previous();
  player->stop();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const auto& call : backend->calls) EXPECT_EQ(call.find("while a stream waits"), std::string::npos) << call;
  EXPECT_TRUE(player->buffers().empty());
  (void)first;

  // stop keeps the generation: an update for the start index after it begins again; dropping the
  // updates of cancelled work is the callers' duty.
  EXPECT_EQ(player->generation(), 1);
  EXPECT_EQ(player->index(), -1);
  EXPECT_TRUE(player->absorb(0, pcm_ms(900), meta, 1, false));
  EXPECT_EQ(player->index(), 0);
  EXPECT_EQ(recorder->count("started 0"), 2);
}

}  // namespace
}  // namespace vesk::reader
