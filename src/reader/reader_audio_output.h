#pragma once
// A reader chunk's audio played from memory while it is still arriving: the growing WAV stream the
// player feeds, the operations the player asks of any media backend, and the backend that plays
// into the system's default audio output through Qt's audio sink.

#include "core/json.h"

#include <QAudioDevice>
#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QAudioSink;
class QMediaDevices;
class QTimer;

namespace vesk::reader {

// An append-only, read-only WAV stream that declares no length. A read waits while audio is still
// owed, so running out of data is never the end of the stream until it is complete or cancelled.
// feed and cancel come from the UI thread, reads from the backend's audio thread.
class StreamingWave final : public QIODevice {
  Q_OBJECT

 public:
  StreamingWave(const QByteArray& pcm, const json::Json& metadata, bool complete = false, QObject* parent = nullptr);

  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;
  bool atEnd() const override;

  // `pcm` is all of the chunk's audio so far, counted from where this stream began: only the unseen
  // whole samples are appended. The completion flag is taken even when nothing new came.
  void feed(const QByteArray& pcm, bool complete);
  // Abandons the stream: pending bytes are dropped and every waiting reader wakes to the end.
  void cancel();

  bool is_cancelled() const;
  bool is_complete() const;
  qint64 received() const;  // PCM bytes appended so far

 protected:
  qint64 readData(char* data, qint64 maximum) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  QByteArray pending_;     // fed, not yet read, from `head_` on
  qsizetype head_ = 0;
  qint64 received_ = 0;
  bool complete_ = false;
  bool cancelled_ = false;
};

// What the player needs of whatever plays one source at a time. A backend that is not `streaming`
// is only ever given complete in-memory WAV files; none is ever asked to seek.
class MediaBackend {
 public:
  virtual ~MediaBackend() = default;
  virtual bool streaming() const { return false; }
  virtual bool can_clear_source() const { return false; }
  virtual void set_source(QIODevice* device) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual void clear_source() {}
  // Whether the rate really took effect.
  virtual bool set_rate(double rate) = 0;
};

// Plays a WAV source into the default audio output. A thread of its own, "Vesk reader audio", reads
// the source (waiting while a stream owes audio), time-stretches it to the rate and fills a small
// bounded buffer; a timer on the owner's thread, running only while playing, moves that buffer into
// the sink without waiting and reports the media position and the end of the media.
class QtMediaBackend final : public QObject, public MediaBackend {
  Q_OBJECT

 public:
  QtMediaBackend(std::function<void()> finished, QObject* parent = nullptr,
                 std::function<void(double)> position = {});
  ~QtMediaBackend() override;

  bool streaming() const override { return true; }
  bool can_clear_source() const override { return true; }
  void set_source(QIODevice* device) override;
  void play() override;
  void pause() override;
  void stop() override;
  void clear_source() override;
  bool set_rate(double rate) override;

  // Moves playback to the system's default output when it is another device, keeping the audio
  // not yet heard. A null default is ignored.
  void follow_default_output();

  QAudioDevice device() const { return device_; }
  // Bytes of the sink's own buffer, once a sink was opened (0 before).
  qsizetype sink_buffer_bytes() const;
  // Bytes of time-stretched audio waiting between the audio thread and the sink.
  qsizetype buffered_bytes() const;
  // Called on the audio thread with the byte count of each read that brought audio (benchmarks).
  void set_read_observer(std::function<void(qint64)> observer);
  // The sink's total of bytes handed to it for the current source (benchmarks).
  qint64 written_bytes() const { return written_; }

 signals:
  void error(const QString& code);

 private:
  struct Feed;
  void start_thread();
  void halt_thread();
  bool open_sink();
  void close_sink();
  void tick();
  void pump();
  double media_ms() const;
  void fail();

  std::function<void()> finished_;
  std::function<void(double)> position_;
  QMediaDevices* devices_ = nullptr;
  QTimer* timer_ = nullptr;
  QAudioSink* sink_ = nullptr;
  QIODevice* sink_io_ = nullptr;
  QAudioDevice device_;
  QPointer<QIODevice> source_;
  std::shared_ptr<Feed> feed_;
  int sample_rate_ = 24000;
  double rate_ = 1.0;
  bool playing_ = false;
  bool ended_ = false;
  qint64 written_ = 0;         // bytes handed to the sink for this source
  qint64 sink_base_us_ = 0;    // the sink's processed time when it began taking this source
  double media_base_ms_ = 0;   // media time at the last change of rate
  qint64 out_base_us_ = 0;     // processed output time at the last change of rate
  QByteArray recent_;          // the last bytes handed to the sink, for a change of device
  std::function<void(qint64)> read_observer_;
};

}  // namespace vesk::reader
