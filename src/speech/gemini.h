#pragma once
// Live transcription over the hosted Gemini Live socket.
//
// The wire side: the setup message, the messages that carry a turn, the running transcript built
// from the service's replies, the script guard that keeps text within the dictation language's
// scripts, the per-segment pass wrapper and the fixed customer-safe failure sentences.
//
// The worker `Gemini`: one transcription at a time on a thread of its own, from the capture stream
// (or an external feed) to the socket and back as ordered events. It never touches a widget.

#include "core/clock.h"
#include "core/coded_error.h"
#include "core/json.h"
#include "speech/audio_session.h"
#include "speech/dictation_segments.h"
#include "speech/live_socket.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

namespace vesk::speech {
namespace preconnect {
struct Prepared;
}

namespace gemini {

inline const QString MODEL = QStringLiteral("gemini-3.5-transcribe-live");
inline constexpr double BOUNDARY_GRACE = 0.3;
inline constexpr double BOUNDARY_SILENCE_GRACE = 1.5;
inline constexpr double SETUP_TIMEOUT = 10.0;
inline constexpr double POLL_WAIT = 0.02;
inline constexpr double USAGE_INTERVAL = 1.0;
inline constexpr double EMPTY_STOP_GRACE = 3.0;
inline constexpr double FINISH_TIMEOUT = 12.0;
inline constexpr double CLOSE_WAIT = 2.0;
// A microphone block whose level (RMS x 9, at most 1) reaches this was voiced.
inline constexpr double VOICED_LEVEL = 0.05;

inline const QString CONNECTION_FAILURE_MESSAGE =
    QStringLiteral("The speech connection failed. Check your internet connection and try again.");
// Sentences by kind of failure.
inline const QString HANDSHAKE_FAILURE_MESSAGE =
    QStringLiteral("Vesk could not start the speech session. Please try again.");
inline const QString DEVICE_FAILURE_MESSAGE =
    QStringLiteral("The microphone could not start. Choose a working microphone in Settings.");
inline const QString TIMEOUT_FAILURE_MESSAGE =
    QStringLiteral("Could not reach the speech service. Check your internet connection.");

// "wss://" + the build's Live host + the constrained path.
std::string CONSTRAINED_URL();

// A customer-safe failure: a code of the closed table and its sentence as the message.
// "script_mismatch" carries the sentence the language table builds for the heard script.
class UserFacingError : public CodedError {
 public:
  // Throws std::logic_error("Unknown customer failure code: {code}") for a code outside the table
  // and for "script_mismatch", which is made with `script_mismatch`.
  explicit UserFacingError(const QString& code);
  static UserFacingError script_mismatch(const QString& language, const std::optional<QString>& script);
  static const MessageTable& table();

 private:
  UserFacingError(const QString& code, const QString& message) : CodedError(code, message) {}
};

// Waiting for a service reply (the setup answer) took too long.
class SpeechTimeout : public std::runtime_error {
 public:
  SpeechTimeout() : std::runtime_error("speech service timed out") {}
};

// The sentence a failure reaches the owner with: its customer-safe sentence, else the sentence for
// its kind, else CONNECTION_FAILURE_MESSAGE; every occurrence of `token` becomes "[redacted]".
QString failure_sentence(std::exception_ptr failure, const QString& token = {});
QString redact_token(const QString& text, const QString& token);

// The setup message (key order as sent; "customVocabulary" only with at least one term).
json::Json live_setup(const QString& language, bool smart, const QStringList& vocabulary = {});
// A message as one JSON text, in the compact form.
std::string wire_text(const json::Json& message);
json::Json activity_start();
json::Json activity_end();
json::Json audio_message(const QByteArray& pcm);

// Sends the setup and waits (by `clock`) at most `timeout` for the reply, polling the socket.
// Returns false when cancelled meanwhile. A reply without "setupComplete" throws "setup_rejected";
// no reply in time throws SpeechTimeout.
bool confirm_setup(LiveSocket& socket, const json::Json& setup, const Clock& clock,
                   const std::function<bool()>& cancelled, double timeout = SETUP_TIMEOUT);

// first + one space + second, trimmed at the join; the other side when either is empty.
QString join(const QString& first, const QString& second);

// The script guard. A letter passes when its Unicode name starts with an allowed prefix, or when
// its script extensions include an allowed script, Common or Inherited (so marks such as "ー", "々"
// and the modifier letters "ʻ" and "ʼ" pass in the languages that write them). Digits, marks,
// punctuation, symbols and emoji always pass.
bool supported_script(const QString& text, const QStringList& scripts);
// The first words of the names of the letters that fail ("CYRILLIC", "CJK"; "UNKNOWN" without a
// name). Only script names leave it.
std::set<QString> foreign_scripts(const QString& text, const QStringList& scripts);

// The running text of one transcription turn.
struct Transcript {
  Transcript(const QString& language, const QStringList& terms);

  QString language;
  QStringList terms;
  QStringList scripts;
  QString committed;
  QString partial;
  int undone = 0;
  int interim = 0;
  int held = 0;
  int finals = 0;
  std::set<QString> held_scripts;
  std::optional<QString> foreign_script;
  bool foreign_announced = false;

  QString text() const { return join(committed, partial); }
  // Takes one message's server content; true when the visible text changed. `had_final` tells
  // whether it carried a final. Throws UserFacingError "script_mismatch".
  bool accept(const json::Json& content, bool* had_final = nullptr);
};

// The per-segment pass: called with (text, language) on the worker thread.
using Refine = std::function<std::variant<Refined, QString>(const QString& text, const QString& language)>;
struct RefinedText {
  QString spoken;
  QString text;
  bool laid_out = false;
};
RefinedText refined(const QString& text, const Refine& refine, const QString& language,
                    const std::atomic<bool>* cancelled = nullptr);

// Options of one transcription.
struct StartOptions {
  QString microphone;  // "" = the default microphone
  bool smart = true;
  Refine refine;
  QStringList vocabulary;
  std::shared_ptr<AudioFeed> audio_source;
  std::shared_ptr<SegmentAudioQueue> segments;
  std::shared_ptr<preconnect::Prepared> prepared;
};

// The Live speech worker. `event` carries one record per event (see the .cpp for the table); it is
// emitted from the worker and the microphone threads, so receivers connect with queued connections.
class Gemini : public QObject {
  Q_OBJECT

 public:
  explicit Gemini(std::shared_ptr<AudioOwner> audio_owner = nullptr,
                  std::shared_ptr<Clock> clock = SystemClock::shared(), Connector connector = idle_connection,
                  QObject* parent = nullptr);
  ~Gemini() override;

  bool busy() const;
  // Starts one transcription and returns at once. Throws UserFacingError "closing" or
  // "microphone_busy", and std::invalid_argument when both audio sources are given.
  void start(const QString& token, qint64 generation, const QString& language, StartOptions options = {});
  void stop();
  void cancel();
  // cancel, then wait for the worker at most 2 s.
  void close();
  // Puts a language boundary into the capture stream; its sequence number. No stream:
  // CaptureError "capture_closed".
  std::int64_t set_output_language(const std::optional<QString>& target);

  std::shared_ptr<SegmentAudioQueue> segments() const;

  struct Run;
  struct Sink;

 signals:
  void event(const QVariantMap& record);

 private:
  void reap();

  std::shared_ptr<AudioOwner> audio_owner_;
  std::shared_ptr<Clock> clock_;
  Connector connector_;
  std::shared_ptr<Sink> sink_;
  mutable std::mutex mutex_;
  std::thread thread_;
  std::shared_ptr<Run> run_;
  std::shared_ptr<SegmentAudioQueue> segments_;
};

}  // namespace gemini

using gemini::Gemini;

}  // namespace vesk::speech
