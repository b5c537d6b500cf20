#pragma once
// Plays a reading's speech chunk after chunk from memory while each chunk's audio is still arriving:
// the first chunk starts once enough is buffered, one chunk ahead is held ready, one step back and
// forward, six rates, and reports of level, media position and progress. UI thread only.

#include "core/clock.h"
#include "core/json.h"
#include "reader/reader_audio.h"
#include "reader/reader_audio_output.h"

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QPointer>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::reader {

class ReaderPlayer : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool waiting_for_next READ waiting_for_next NOTIFY waiting_changed)

 public:
  // Builds the source of a complete chunk (by default an in-memory buffer of wav_pcm, read-only).
  using BufferFactory = std::function<QIODevice*(const QByteArray& pcm, const json::Json& metadata)>;
  // One item of complete audio: PCM and its metadata (an empty object when there is none).
  using Audio = std::pair<QByteArray, json::Json>;

  // Without a backend the player plays through a QtMediaBackend of its own, wired to its callbacks;
  // a given backend stays its caller's and calls media_finished and report_position itself.
  explicit ReaderPlayer(MediaBackend* backend = nullptr, BufferFactory buffer_factory = {}, QObject* parent = nullptr,
                        std::shared_ptr<Clock> clock = nullptr);
  ~ReaderPlayer() override;

  void begin_generation(int generation, int start_index = 0);
  bool absorb(int index, const QByteArray& pcm, const json::Json& metadata, int generation, bool complete,
              int chars = 0);
  void load(const std::vector<Audio>& audio, int generation, int start_index = 0);
  void mark_complete(int generation);
  void play();
  void pause();
  void stop();
  void previous();
  void next();
  bool set_rate(double rate);

  // The backend's callbacks: the end of the loaded source, and the media position within it.
  void media_finished();
  void report_position(double position_ms);

  int generation() const { return generation_; }
  int index() const { return index_; }
  bool paused() const { return paused_; }
  bool waiting_for_next() const { return waiting_for_next_; }
  double rate() const { return rate_; }
  MediaBackend* backend() const { return backend_; }
  // The source loaded in the backend (at most one).
  std::vector<QIODevice*> buffers() const;
  // Bytes of PCM the player holds in its chunk window (shared with the callers, not copied).
  qsizetype held_pcm_bytes() const;

 signals:
  void position_changed(int index);
  void chunk_changed(int index);
  void progress(int index, double fraction);
  void media_position(int index, double milliseconds);
  void audio_level(double level);
  void started(int index);
  void finished();
  void error(const QString& message);
  void waiting_changed(bool waiting);

 private:
  enum class Slot { None, Previous, Current };

  PlayerChunk* playing();
  bool store(PlayerChunk& chunk, const QByteArray& pcm, const json::Json& metadata, bool complete, int chars);
  void begin_with(int index, const QByteArray& pcm, const json::Json& metadata, bool complete, int chars);
  void reset(bool keep_next);
  void load_source(qsizetype start_byte, bool started);
  void retire_sources();
  void cancel_streams();
  void apply_start_threshold();
  void apply_resume_rule();
  void play_unplayed();
  void advance_or_finish();
  bool step_next();
  void begin_backend();
  void set_waiting_for_next(bool waiting);
  void emit_finished();

  MediaBackend* backend_ = nullptr;
  QtMediaBackend* own_backend_ = nullptr;  // a child of the player, when none was given
  BufferFactory buffer_factory_;
  std::shared_ptr<Clock> clock_;
  std::vector<QPointer<QIODevice>> buffers_;

  int generation_ = -1;
  int index_ = -1;
  bool paused_ = false;
  std::optional<PlayerChunk> previous_, current_, next_;
  Slot playing_ = Slot::None;
  bool session_complete_ = false;
  bool waiting_for_next_ = false;
  double rate_ = 1.0;
  bool current_started_ = false;
  bool waiting_for_more_ = false;
  bool finished_emitted_ = false;
  qsizetype loaded_start_byte_ = 0;
  qsizetype loaded_bytes_ = 0;
  std::optional<double> expected_ms_;
  std::optional<int> expected_index_;
  double last_emitted_fraction_ = 0.0;
  double last_progress_emit_ = -std::numeric_limits<double>::infinity();
  int start_index_ = 0;
};

}  // namespace vesk::reader
