#pragma once
// The reader's hosted speech and vision clients. `GeminiTTS` turns one speech-sized piece of text
// into one buffer of 16-bit PCM through the backend's "tts" function, handing the audio gathered so
// far to the caller while the event stream is still open. `VisualReader` transcribes one screen crop
// through the backend's "vision" function, decoding the transcription as its reply streams. Both run
// on their caller's thread, keep no audio, image or text beyond the call, and let out only fixed
// sentences, codes from closed lists, request ids, counts and timings.

#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "reader/reader_capture.h"
#include "reader/reader_state.h"
#include "service/account.h"
#include "service/http.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vesk::reader {

using Json = json::Json;

// The speech model every request names; also part of the voice-sample cache key.
inline constexpr const char* TTS_MODEL = "gemini-3.8-flash-lite-tts";

// The service headers of a call, from the caller's key (the application passes the backend's
// current headers; they fail with the code "signed_out" while nobody is signed in).
using ServiceHeaders = std::function<service::Headers(const QString& key)>;
// Receives one usage event (a map of counts, codes and the model; never text).
using UsageCallback = std::function<void(const Json& event)>;
// Receives one parsed event of a stream; false stops reading.
using EventSink = std::function<bool(const Json& event)>;

// ---------------------------------------------------------------------------------------------
// Speech

inline constexpr double CONNECT_TIMEOUT = 5.0;
inline constexpr double READ_TIMEOUT = 20.0;
inline constexpr int MAX_ERROR_BYTES = 16384;
inline constexpr double PARTIAL_MIN_INTERVAL_S = 0.25;
inline constexpr const char* TTS_API_REVISION = "2026-05-20";
inline constexpr double BUSY_WAIT_S = 2.0;
inline constexpr int BUSY_MAX_WAITS = 30;
inline constexpr double BUSY_WINDOW_S = 60.0;
// Bounds of one reply: a line of the event stream, the whole stream, and the sentence's PCM.
inline constexpr std::size_t MAX_EVENT_LINE_BYTES = 8u << 20;
inline constexpr std::size_t MAX_STREAM_BYTES = 64u << 20;
inline constexpr qsizetype MAX_PCM_BYTES = 32 << 20;

inline constexpr char TTS_UNAVAILABLE_MESSAGE[] = "The speech service is unavailable. Try again.";
inline constexpr char TTS_QUOTA_MESSAGE[] =
    "Speech generation has reached its current service limit. Try again later.";
inline constexpr char TTS_CANCELLED[] = "Speech playback was cancelled.";
inline constexpr char TTS_NO_TEXT[] = "There is no text available to read.";
inline constexpr char TTS_NO_VOICE[] = "Choose a reader voice and language.";
inline constexpr char TTS_INVALID_AUDIO[] = "The speech service returned invalid audio.";
inline constexpr char TTS_UNFINISHED[] = "The speech service did not finish this sentence. Try again.";
inline constexpr char TTS_UNEXPECTED_TEXT[] = "The speech service returned unexpected text.";
inline constexpr char TTS_UNSUPPORTED_FORMAT[] = "The speech service returned an unsupported audio format.";
inline constexpr char TTS_FORMAT_CHANGED[] = "The speech service changed audio formats mid-sentence.";
inline constexpr char TTS_NO_AUDIO[] = "The speech service did not return audio.";

// Whether the backend may name `code` in an error reply (the seven codes with sentences).
bool is_hosted_tts_code(const QString& code);
// Whether callers may show `tts_message` of `code` to the owner.
bool is_actionable_tts_code(const QString& code);
// The sentence for a code: the quota sentence, a hosted sentence, else TTS_UNAVAILABLE_MESSAGE.
QString tts_message(const QString& code);
// Text as sent to the service: every span shaped like a markup tag gets parentheses for its angle
// brackets, so the voice says it instead of taking it as a direction.
QString speech_text(const QString& text);

struct TTSChunk {
  QByteArray pcm;  // the whole sentence, signed 16-bit little-endian mono
  Json metadata;   // "mime_type" "audio/l16", "sample_rate", "channels" 1, "usageMetadata" when reported
  int generation = 0;
  std::optional<QString> request_id;
};

class TTSStreamError : public std::runtime_error {
 public:
  explicit TTSStreamError(const QString& message, std::optional<QString> code = std::nullopt,
                          std::optional<int> status = std::nullopt, std::optional<int> upstream_status = std::nullopt);
  QString message() const { return QString::fromStdString(what()); }
  std::optional<int> status;
  std::optional<QString> code;
  std::optional<QString> request_id;
  std::optional<int> upstream_status;
};

// (url, key, body, connect time-out, read time-out, headers, cancel flag, sink): sends one request
// and hands every data event of the reply to the sink; throws TTSStreamError.
using TTSTransport = std::function<void(const QString& url, const QString& key, const Json& body,
                                        double connect_timeout, double read_timeout, const service::Headers& headers,
                                        const CancelEventPtr& cancel, const EventSink& sink)>;
// The event-stream transport over `client`: a fresh connection for each attempt, closed at its end.
TTSTransport stream_interaction_over(std::shared_ptr<service::http::Client> client);

class GeminiTTS {
 public:
  struct Options {
    QString url;
    ServiceHeaders headers;
    TTSTransport transport;  // empty: the event-stream transport over the process's HTTP client
    double connect_timeout = CONNECT_TIMEOUT;
    double read_timeout = READ_TIMEOUT;
    std::shared_ptr<Clock> clock;  // empty: the system clock (hand-over spacing, busy waits)
  };
  explicit GeminiTTS(Options options);

  using PartialCallback = std::function<void(const QByteArray& pcm_so_far, const Json& metadata)>;
  // One sentence as one chunk, or TTSStreamError. `chunk_text` is the text of the reading chunk.
  TTSChunk stream(const QString& key, const QString& chunk_text, const QString& voice, const QString& language,
                  int generation, const CancelEventPtr& cancel_event, const UsageCallback& usage_callback = {},
                  const PartialCallback& partial_callback = {}, const service::Headers& extra_headers = {}) const;

 private:
  // The request body.
  static Json make_request(const QString& text, const QString& voice, const QString& language);

  Options options_;
};

// ---------------------------------------------------------------------------------------------
// Vision

namespace vision {
inline constexpr const char* MODEL = "gemini-3.1-flash-lite";
inline constexpr int MAX_FRAMES = 1;
inline constexpr int MAX_IMAGE_SIDE = 1600;
inline constexpr int JPEG_QUALITY = 85;
inline constexpr qint64 MAX_ENCODED_BYTES = 12'000'000;
inline constexpr qsizetype MAX_TEXT_CHARS = 100'000;
inline constexpr int IMAGE_TOKENS_SMALL = 258;
inline constexpr int IMAGE_TILE_PIXELS = 768;
inline constexpr int SMALL_IMAGE_SIDE = 384;
inline constexpr double CONNECT_TIMEOUT = 5.0;
inline constexpr double READ_TIMEOUT = 20.0;
// The warm-up reads at most this much of its reply.
inline constexpr std::size_t WARM_REPLY_BYTES = 1024;
// Bounds of one streamed reply: a line and the whole body.
inline constexpr std::size_t MAX_LINE_BYTES = 4u << 20;
inline constexpr std::size_t MAX_REPLY_BYTES = 16u << 20;

extern const char* const VISUAL_PROMPT;
// The schema sent as "responseJsonSchema".
Json response_schema();
}  // namespace vision

class VisualReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  QString message() const { return QString::fromStdString(what()); }
};
class ReaderCancelled : public VisualReaderError {
 public:
  ReaderCancelled() : VisualReaderError("Visual transcription was cancelled.") {}
};

// (url, key, body, connect time-out, read time-out, headers, cancel) -> the reply object.
using VisionPost = std::function<Json(const QString& url, const QString& key, const Json& body, double connect_timeout,
                                      double read_timeout, const service::Headers& headers,
                                      const CancelEventPtr& cancel)>;
// The same, streamed: every reply object goes to the sink. `kept` is the client holding a warmed
// connection (taken for this request only, which closes it), or empty for a fresh connection.
using VisionStream = std::function<void(const QString& url, const QString& key, const Json& body,
                                        double connect_timeout, double read_timeout, const service::Headers& headers,
                                        const std::shared_ptr<service::http::Client>& kept,
                                        const CancelEventPtr& cancel, const EventSink& sink)>;
VisionPost post_over(std::shared_ptr<service::http::Client> client);
VisionStream stream_generate_over(std::shared_ptr<service::http::Client> client);

// The transcription's "text" value decoded from the JSON text received so far, piece by piece: each
// `add` continues where the last one stopped, so a long reply in small pieces costs linear time.
class PartialText {
 public:
  // Appends a piece and returns the text decoded so far.
  const QString& add(const QString& piece);
  const QString& text() const { return out_; }

 private:
  QString in_;
  QString out_;
  qsizetype scan_ = 0;       // where the search for the key goes on
  qsizetype value_ = -1;     // where the next character of the value is; -1 before the key is found
  bool done_ = false;        // the closing quote, or a broken escape, was met
};
// `PartialText` over the whole text at once.
QString partial_text(const QString& joined);

class VisualReader {
 public:
  struct Options {
    QString url;
    ServiceHeaders headers;
    std::shared_ptr<service::http::Client> client;  // empty: the process's client
    VisionPost transport;                           // empty: the plain request over `client`
    VisionStream stream_transport;                  // empty: the streamed request over `client`
    // Makes the client whose one pooled connection the warm-up opens; empty: one like `client`.
    std::function<std::shared_ptr<service::http::Client>()> connection_factory;
    double connect_timeout = vision::CONNECT_TIMEOUT;
    double read_timeout = vision::READ_TIMEOUT;
  };
  explicit VisualReader(Options options);

  using PartialCallback = std::function<void(const QString& text_so_far)>;
  // The transcription of the one frame; VisualReaderError (ReaderCancelled when cancelled).
  ReaderContent extract(const QString& key, const std::vector<CaptureFrame>& frames, int generation,
                        const CancelEventPtr& cancel_event, const UsageCallback& usage_callback = {},
                        const PartialCallback& partial_callback = {});
  // Opens the connection the next streamed extraction takes; never fails.
  void warm();
  // Whether a warmed connection is waiting.
  bool has_kept_connection() const;

  // The image part of one frame; std::invalid_argument for an empty frame or a failed encoding.
  static Json encode_frame(const QImage& image);

  // For tests: the image tokens one frame is billed as.
  static int image_token_count(const QImage& image);

 private:
  static Json make_request(const std::vector<Json>& image_parts, bool streamed);
  Json stream_reply(const QString& key, const Json& body, const CancelEventPtr& cancel,
                    const PartialCallback& partial);
  void report_usage(const UsageCallback& callback, int generation, const std::vector<CaptureFrame>& frames,
                    const Json* reply, const QString& status) const;

  Options options_;
  mutable std::mutex warm_mutex_;
  std::shared_ptr<service::http::Client> kept_;
};

}  // namespace vesk::reader
