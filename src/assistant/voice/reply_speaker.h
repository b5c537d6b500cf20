#pragma once
// The assistant's short spoken reply: synthesis runs on "Vesk reply synthesis", every growing piece
// of audio is handed to the UI thread, and the player starts speaking as soon as enough has arrived,
// long before the hosted stream closes. Only the newest piece waits in one slot (it holds everything
// before it). Staleness is the speaker's own serial plus the reply's cancel flag, checked on both
// sides. No reply audio is stored.

#include "core/assistant_error.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "reader/reader_gemini.h"
#include "reader/reader_player.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::assistant::voice {

using Json = json::Json;

inline constexpr int REPLY_TEXT_LIMIT = 2000;
inline constexpr qsizetype REPLY_AUDIO_LIMIT = 4'800'000;  // 100 s of 24 kHz 16-bit mono

// (pcm so far, metadata, complete): called on the synthesis thread.
using Publish = std::function<void(const QByteArray& pcm, const Json& metadata, bool complete)>;
// (text, serial, cancel flag, publish): produces the audio; runs on the synthesis thread.
using Synthesize = std::function<void(const QString& text, int serial, const CancelEventPtr& cancel, const Publish& publish)>;

class ReplySpeaker : public QObject {
  Q_OBJECT

 public:
  ReplySpeaker(reader::ReaderPlayer* player, Synthesize synthesize, std::shared_ptr<Clock> clock = nullptr,
               QObject* parent = nullptr);
  ~ReplySpeaker() override;

  // "reply_limit" for an empty, blank or over-long text (the current reply goes on). Otherwise stops
  // the current reply and starts this one for the caller's `generation`.
  void start(std::int64_t generation, const QString& text);
  // Makes the current reply stale and silences the player. Safe at any time.
  void stop();

  std::optional<std::int64_t> active() const { return active_; }
  int serial() const;

  struct Shared;

 signals:
  void update_ready();
  void finished(std::int64_t generation);
  void failed(std::int64_t generation);

 private:
  void take_update();
  void error_step();
  void log_status(const char* status, bool with_seconds);
  void join_finished_threads();

  QPointer<reader::ReaderPlayer> player_;
  Synthesize synthesize_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::int64_t> active_;
  CancelEventPtr cancel_;
  double started_at_ = 0;
  bool first_audio_ = false;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads_;
};

// The synthesis on the hosted speech client: the signed-in credential, the owner's reader voice and
// the assistant's language; one local usage record per reply under "assistant_tts".
class GeminiReplySynthesis {
 public:
  GeminiReplySynthesis(std::shared_ptr<reader::GeminiTTS> tts, std::function<QString()> credential, QString voice,
                       QString language, std::function<void(const Json&)> usage_callback);

  void set_language(const QString& language);
  QString language() const;

  void operator()(const QString& text, int serial, const CancelEventPtr& cancel, const Publish& publish) const;

 private:
  std::shared_ptr<reader::GeminiTTS> tts_;
  std::function<QString()> credential_;
  QString voice_;
  mutable std::mutex mutex_;
  QString language_;
  std::function<void(const Json&)> usage_callback_;
};

}  // namespace vesk::assistant::voice
