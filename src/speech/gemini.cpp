/*
 * Streams the audio of one transcription to a speech service over a WebSocket and turns the
 * replies into events. Starting creates a shared run and a worker thread; stopping and cancelling
 * only set flags that the worker reads. The worker opens the microphone or reads a caller's feed,
 * connects, then loops: send one block, decide whether the turn has ended, take in one reply,
 * report. A language boundary ends a turn and opens the next on the same connection. Events go
 * through a sink the destructor can disconnect, so a worker may outlive its object. One run at a
 * time is allowed.
 */
#include "speech/gemini.h"

#include "core/crash_log.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "platform/os/audio_devices.h"
#include "records/languages.h"
#include "service/websocket.h"
#include "speech/audio.h"
#include "speech/preconnect.h"
#include "text/word_guard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>

namespace vesk::speech::gemini {

namespace languages = records::languages;
using json::Json;

// ---------------------------------------------------------------------------------------------
// Failures

std::string CONSTRAINED_URL() { return constrained_url(); }

const MessageTable& UserFacingError::table() {
  static const MessageTable t(
      {
          {"closing", "The previous connection is still closing. Try again in a moment."},
          {"microphone_busy", "The microphone is in use by another Vesk mode."},
          {"microphone_disconnected", "The selected microphone is disconnected. Choose another in Settings."},
          {"setup_rejected", "The speech service did not accept the session. Please try again."},
          {"audio_overflow", "Audio could not keep up with the connection. Please try again."},
          {"finish_timeout", "Transcription took too long to finish. The latest words are available to copy."},
          {"session_rejected", "The speech service rejected the session. Please try again."},
      },
      "session_rejected");
  return t;
}

namespace {
QString checked_message(const QString& code) {
  // An unlisted code is a programming error and throws here, instead of silently getting the
  // table's fallback sentence.
  if (!UserFacingError::table().has(code))
    throw std::logic_error(("Unknown customer failure code: " + code).toStdString());
  return UserFacingError::table().message(code);
}
}  // namespace

UserFacingError::UserFacingError(const QString& code) : CodedError(code, checked_message(code)) {}

UserFacingError UserFacingError::script_mismatch(const QString& language, const std::optional<QString>& script) {
  // This code is not in the table because its sentence depends on the language, so the text is
  // passed in ready-made; the constructor that takes only a code would throw.
  return UserFacingError(QStringLiteral("script_mismatch"), languages::mismatch_message(language, script));
}

QString redact_token(const QString& text, const QString& token) {
  // An empty search text matches at every position, so the replacement would be inserted between
  // all the characters.
  if (token.isEmpty()) return text;
  QString out = text;
  out.replace(token, QStringLiteral("[redacted]"));
  return out;
}

QString failure_sentence(std::exception_ptr failure, const QString& token) {
  // The general sentence stands for whatever the handlers below do not single out, a null failure
  // included. Apart from UserFacingError, whose text is written for the user, a failure's own
  // message is never shown.
  QString sentence = CONNECTION_FAILURE_MESSAGE;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const UserFacingError& e) {
    sentence = e.message();
  } catch (const service::WebSocketError& e) {
    if (e.kind() == service::WebSocketError::Kind::Handshake) sentence = HANDSHAKE_FAILURE_MESSAGE;
    else if (e.kind() == service::WebSocketError::Kind::Timeout) sentence = TIMEOUT_FAILURE_MESSAGE;
  } catch (const SpeechTimeout&) {
    sentence = TIMEOUT_FAILURE_MESSAGE;
  } catch (const os::AudioDeviceError&) {
    sentence = DEVICE_FAILURE_MESSAGE;
  } catch (...) {
  }
  return redact_token(sentence, token);
}

// ---------------------------------------------------------------------------------------------
// Messages

Json live_setup(const QString& language, bool smart, const QStringList& vocabulary) {
  // A language that cannot be normalized is sent as given.
  const QString tag = languages::normalize(language).value_or(language);
  Json transcription = Json::object();
  transcription["languageCodes"] = Json::array({json::utf8(tag)});
  transcription["mode"] = smart ? "SMART" : "VERBATIM";
  if (!vocabulary.isEmpty()) {
    Json terms = Json::array();
    for (const QString& term : vocabulary) terms.push_back(json::utf8(term));
    transcription["customVocabulary"] = terms;
  }
  Json setup = Json::object();
  setup["model"] = json::utf8("models/" + MODEL);
  setup["generationConfig"] = Json{{"responseModalities", Json::array({"TEXT"})}};
  // The service does not look for speech by itself, so the worker has to frame each turn with
  // activity_start and activity_end.
  setup["realtimeInputConfig"] = Json{{"automaticActivityDetection", Json{{"disabled", true}}}};
  setup["inputAudioTranscription"] = transcription;
  return Json{{"setup", setup}};
}

std::string wire_text(const Json& message) { return json::compact(message); }

Json activity_start() { return Json{{"realtimeInput", Json{{"activityStart", Json::object()}}}}; }
Json activity_end() { return Json{{"realtimeInput", Json{{"activityEnd", Json::object()}}}}; }
Json audio_message(const QByteArray& pcm) {
  Json audio = Json::object();
  // Base64 makes the block a third larger: 3200 bytes of PCM become 4268 characters. The rate
  // named below must match the capture rate.
  audio["data"] = pcm.toBase64().toStdString();
  audio["mimeType"] = "audio/pcm;rate=16000";
  return Json{{"realtimeInput", Json{{"audio", audio}}}};
}

bool confirm_setup(LiveSocket& socket, const Json& setup, const Clock& clock, const std::function<bool()>& cancelled,
                   double timeout) {
  socket.send_text(wire_text(setup));
  // The first reply must be the confirmation; any other message is a rejection. The deadline is
  // looked at only after an empty receive, so a reply that comes during the last wait still
  // counts. False is returned for a cancel alone.
  const double deadline = clock.monotonic() + timeout;
  while (true) {
    if (cancelled && cancelled()) return false;
    if (const auto reply = socket.receive(POLL_WAIT)) {
      const auto parsed = json::parse(*reply);
      if (!parsed || !parsed->is_object() || !parsed->contains("setupComplete"))
        throw UserFacingError(QStringLiteral("setup_rejected"));
      return true;
    }
    if (clock.monotonic() >= deadline) throw SpeechTimeout();
  }
}

// ---------------------------------------------------------------------------------------------
// Transcript and script guard

QString join(const QString& first, const QString& second) {
  // With one side empty the other is returned untouched, outer spaces included. Otherwise only the
  // white space at the seam is replaced by one space: "Hello " and " world" give "Hello world".
  if (first.isEmpty()) return second;
  if (second.isEmpty()) return first;
  const std::u32string a = unicode::to_u32(first);
  const std::u32string b = unicode::to_u32(second);
  std::size_t end = a.size();
  while (end > 0 && unicode::is_space(a[end - 1])) --end;
  std::size_t start = 0;
  while (start < b.size() && unicode::is_space(b[start])) ++start;
  return unicode::from_u32(a.substr(0, end)) + ' ' + unicode::from_u32(b.substr(start));
}

namespace {

// The script (ICU name) a character-name prefix stands for: "CJK UNIFIED IDEOGRAPH" -> "Han",
// "HEBREW " -> "Hebrew".
QString icu_script(const QString& prefix) {
  const QString word = prefix.trimmed().section(' ', 0, 0);
  if (word == QLatin1String("CJK")) return QStringLiteral("Han");
  if (word.isEmpty()) return {};
  return word.left(1) + word.mid(1).toLower();
}

bool letter_passes(char32_t c, const QStringList& prefixes, const QStringList& allowed) {
  const QString name = unicode::char_name(c);
  // A character without a name cannot be matched to a prefix and fails straight away, before its
  // script is looked at.
  if (name.isEmpty()) return false;
  for (const QString& prefix : prefixes)
    if (name.startsWith(prefix)) return true;
  // Second chance for letters whose name does not start with an expected prefix but which Unicode
  // assigns to an allowed script, or shares between scripts.
  for (const QString& s : unicode::script_extensions(c))
    if (s == QLatin1String("Common") || s == QLatin1String("Inherited") || allowed.contains(s)) return true;
  return false;
}

template <class F>
void each_failing_letter(const QString& text, const QStringList& scripts, F&& f) {
  QStringList allowed;
  for (const QString& prefix : scripts) allowed << icu_script(prefix);
  // Decomposing first splits an accented letter into its base letter and a mark. The mark is no
  // letter and is skipped, so the base letter alone decides. Digits and punctuation are skipped
  // too.
  for (const char32_t c : unicode::to_u32(unicode::nfkd(text))) {
    if (!unicode::is_letter(c)) continue;
    if (!letter_passes(c, scripts, allowed)) {
      // The callback returns false to stop at the first hit, as supported_script does, or true to
      // visit them all, as foreign_scripts does.
      if (!f(c)) return;
    }
  }
}

}  // namespace

bool supported_script(const QString& text, const QStringList& scripts) {
  // Text without a single letter, such as "12:30", passes for any language.
  bool ok = true;
  each_failing_letter(text, scripts, [&](char32_t) {
    ok = false;
    return false;
  });
  return ok;
}

std::set<QString> foreign_scripts(const QString& text, const QStringList& scripts) {
  std::set<QString> out;
  each_failing_letter(text, scripts, [&](char32_t c) {
    const QString name = unicode::char_name(c);
    // The first word of the character's name stands for its script: "CYRILLIC SMALL LETTER A"
    // gives "CYRILLIC".
    out.insert(name.isEmpty() ? QStringLiteral("UNKNOWN") : name.section(' ', 0, 0));
    return true;
  });
  return out;
}

Transcript::Transcript(const QString& language_, const QStringList& terms_)
    : language(language_), terms(terms_), scripts(languages::scripts_for(language_)) {}

namespace {
// A non-empty map whose "text" is a text.
std::optional<QString> transcription_text(const Json& content, const char* key) {
  const auto it = content.find(key);
  if (it == content.end() || !it->is_object() || it->empty()) return std::nullopt;
  const auto text = it->find("text");
  if (text == it->end() || !text->is_string()) return std::nullopt;
  return json::qstr(text->get<std::string>());
}
}  // namespace

bool Transcript::accept(const Json& content, bool* had_final) {
  if (had_final) *had_final = false;
  if (!content.is_object()) return false;
  bool changed = false;
  // The final is handled before the interim, so when one message holds both, the final replaces
  // the old preview and the interim becomes the preview of what follows. The result says whether
  // the visible text changed.
  if (auto final_text = transcription_text(content, "inputTranscription")) {
    if (had_final) *had_final = true;
    ++finals;
    QString text_ = *final_text;
    // A final in a foreign script ends the transcription with an error, whereas an interim in one
    // is only held back further down.
    if (!supported_script(text_, scripts))
      throw UserFacingError::script_mismatch(language, languages::heard_script(text_));
    // The guard needs the preview that this final replaces, so it must run before partial is
    // cleared.
    if (!terms.isEmpty() && !partial.isEmpty()) {
      auto [guarded, undone_terms] = text::word_guard::guard(partial, text_, terms, language);
      text_ = guarded;
      undone += static_cast<int>(undone_terms.size());
    }
    committed = join(committed, text_);
    partial.clear();
    changed = true;
  }
  if (auto interim_text = transcription_text(content, "interimInputTranscription")) {
    ++interim;
    if (supported_script(*interim_text, scripts)) {
      partial = *interim_text;
      changed = true;
    } else {
      // The last accepted preview stays visible. Only the first script heard is kept in
      // foreign_script, since the worker announces it once per segment.
      ++held;
      for (const QString& s : foreign_scripts(*interim_text, scripts)) held_scripts.insert(s);
      if (!foreign_script) foreign_script = languages::heard_script(*interim_text);
    }
  }
  return changed;
}

RefinedText refined(const QString& text, const Refine& refine, const QString& language,
                    const std::atomic<bool>* cancelled) {
  // With no pass set, empty text or a cancelled run, the text goes through unchanged as both
  // spoken and final text.
  if (!refine || text.isEmpty() || (cancelled && cancelled->load())) return {text, text, false};
  try {
    auto result = refine(text, language);
    if (auto* r = std::get_if<Refined>(&result)) return {r->spoken, r->text, r->laid_out};
    const QString plain = std::get<QString>(result);
    return {plain, plain, false};
  } catch (...) {
    // A failing pass must not cost the user the dictation: the recognized text is used as it is,
    // and only the type of the failure is logged.
    log::error("refine: skipped " + exception_type_name(std::current_exception()));
    return {text, text, false};
  }
}

// ---------------------------------------------------------------------------------------------
// The worker
//
// Events (every record also holds `type` and `generation`):
//   listening                                   setup complete, first turn open
//   partial       text, segment, committed, partial, draft   the visible text changed
//   foreign       script                        first interim held back for its script in a segment
//   level         level (0..1)                  every microphone block until stop or cancel
//   usage         session_id, seconds, metadata, finished=false, started      about once a second
//   usage         ... finished=true, status     the worker's very last act
//   segment_final segment, text, spoken, laid_out   once per segment (capture stream)
//   capture_ended segments                      right after the last segment_final
//   ended         text[, spoken]                once (external feed)
//   error         error                         at most once; never after cancel

struct Gemini::Sink {
  // Guards owner for the whole of an emit, so the destructor cannot finish while an event is being
  // sent, and events after it are dropped. A slot that runs directly on the sending thread must
  // not destroy the Gemini object, as that would take this mutex a second time.
  std::mutex mutex;
  Gemini* owner = nullptr;
  void send(const QVariantMap& record) {
    std::lock_guard lock(mutex);
    if (owner) emit owner->event(record);
  }
};

struct Gemini::Run {
  // The state shared by the Gemini object, the worker and the microphone callback, each of which
  // holds it by shared_ptr. The plain fields are filled before the thread starts and are not
  // written afterwards; what changes later is atomic or has its own lock.
  qint64 generation = 0;
  QString token;
  QString language;
  StartOptions options;
  std::shared_ptr<SegmentAudioQueue> segments;
  std::shared_ptr<Clock> clock;
  Connector connector;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<AudioOwner> owner;
  std::optional<std::int64_t> lease;

  // Cancelling abandons the run with no result. Stopping takes no new microphone blocks, but lets
  // the waiting audio be sent and the last turn finish.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> overflow_flag{false};

  std::mutex finished_mutex;
  std::condition_variable finished_cv;
  bool finished = false;

  // An external feed keeps its own overflow mark; overflow_flag belongs to the microphone
  // callback.
  bool overflow() const { return options.audio_source ? options.audio_source->overflow() : overflow_flag.load(); }
  QVariantMap record(const char* type) const {
    QVariantMap r;
    r["type"] = QString::fromLatin1(type);
    r["generation"] = generation;
    return r;
  }
  void report(const QVariantMap& r) const { sink->send(r); }
  void finish() {
    {
      // Set under the mutex so that a waiter in close cannot miss the change between testing the
      // flag and going to sleep.
      std::lock_guard lock(finished_mutex);
      finished = true;
    }
    finished_cv.notify_all();
  }
  bool is_finished() {
    std::lock_guard lock(finished_mutex);
    return finished;
  }
};

namespace {

QVariant to_variant(const Json& value) {
  if (value.is_null()) return {};
  // The value is wrapped in an object because a Qt JSON document holds an object or an array at
  // the top, not a bare number or text.
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(Json{{"v", value}}.dump()));
  return doc.object().value("v").toVariant();
}

double rms_of(const char* data, qsizetype bytes) {
  // A trailing odd byte is ignored, and less than one sample counts as silence. Samples are scaled
  // to -1..1, so a block that alternates 16384 and -16384 gives 0.5.
  const qsizetype samples = bytes / 2;
  if (samples <= 0) return 0.0;
  double sum = 0.0;
  for (qsizetype i = 0; i < samples; ++i) {
    const auto lo = static_cast<unsigned char>(data[2 * i]);
    const auto hi = static_cast<unsigned char>(data[2 * i + 1]);
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    const double v = s / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(samples));
}

// Whether a JSON value counts as set: false for null, false, zero and an empty string, array or object.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_object() || v.is_array()) return !v.empty();
  return false;
}

bool is_true(const Json& object, const char* key) {
  const auto it = object.find(key);
  // Strict on purpose of the type: a number 1 or the text "true" does not count.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

QString fmt(const char* format, double value) { return QString::asprintf(format, value); }

QString joined_or_dash(const QStringList& items) { return items.isEmpty() ? QStringLiteral("-") : items.join(','); }

// The type and where it was raised; never the failure's own text.
void log_worker_failure(const std::exception_ptr& failure) {
  log::warning("speech worker failed " +
               crash_log::describe(exception_type_name(failure), QString(), crash_log::stack_of(failure)));
}

// A service message that is not a JSON object.
class UnreadableMessage : public std::runtime_error {
 public:
  UnreadableMessage() : std::runtime_error("unreadable service message") {}
};

// One transcription, on the worker thread.
class Transcription {
 public:
  explicit Transcription(const std::shared_ptr<Gemini::Run>& run) : run_(run), r_(*run), clock_(*run->clock) {}

  void run() {
    std::exception_ptr failure;
    try {
      transcribe();
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs after success, failure and cancel alike, so the microphone is closed and the finished
    // usage reported on each path.
    ending(failure);
  }

 private:
  double now() const { return clock_.monotonic(); }
  bool cancelled() const { return r_.cancelled.load(); }
  bool external() const { return r_.options.audio_source != nullptr; }

  void transcribe() {
    language_ = languages::normalize(r_.language).value_or(r_.language);
    transcript_ = std::make_unique<Transcript>(language_, r_.options.vocabulary);
    session_id_ = QUuid::createUuid().toString(QUuid::Id128);
    started_ = clock_.now().toString(Qt::ISODateWithMs);
    connection_start_ = now();

    // The microphone opens before the connection, so words spoken while connecting wait in the
    // segment queue and are sent afterwards, as far as the queue's bound allows.
    if (!external()) {
      const double t = now();
      // The callback gets its own reference to the run, so the run cannot be freed while the
      // device may still call it.
      auto run = run_;
      try {
        microphone_ = open_microphone(r_.options.microphone,
                                      [run](const char* data, unsigned long frames, const os::AudioStreamTiming&,
                                            unsigned long status) { on_block(*run, data, frames, status); });
      } catch (const MicrophoneMissing&) {
        throw UserFacingError(QStringLiteral("microphone_disconnected"));
      }
      microphone_->start();
      mic_seconds_ = now() - t;
    }

    const double t = now();
    if (r_.options.prepared) {
      auto use = r_.options.prepared->use();
      ws_seconds_ = now() - t;
      connected_ = true;
      // A prepared connection is used without sending the setup again. The socket made below is
      // new and needs it first.
      converse(use.socket(), false);
    } else {
      std::unique_ptr<LiveSocket> socket = r_.connector(r_.token);
      ws_seconds_ = now() - t;
      connected_ = true;
      converse(*socket, true);
      socket->close();
    }
  }

  // Runs in the audio device's callback: nothing may be thrown into it, hence noexcept and the
  // outer catch. Problems are left as a flag, which the loop turns into "audio_overflow".
  static void on_block(Gemini::Run& run, const char* data, unsigned long frames, unsigned long status) noexcept {
    try {
      if (run.stopped || run.cancelled) return;
      if (status != 0) run.overflow_flag = true;
      const qsizetype bytes = static_cast<qsizetype>(frames) * 2;
      try {
        // The samples are copied, because the device's buffer is valid only during the callback. A
        // queue that is full or closed counts as an overflow.
        run.segments->put_pcm(QByteArray(data, bytes));
      } catch (...) {
        run.overflow_flag = true;
      }
      QVariantMap r = run.record("level");
      // The factor lifts ordinary speech into the visible range: an RMS of 0.05 shows as 0.45, and
      // 0.12 is capped at 1.
      r["level"] = std::min(1.0, rms_of(data, bytes) * 9.0);
      run.report(r);
    } catch (...) {
    }
  }

  void converse(LiveSocket& ws, bool needs_setup) {
    ws_ = &ws;
    const double t = now();
    if (needs_setup) {
      if (!confirm_setup(ws, live_setup(language_, r_.options.smart, r_.options.vocabulary), clock_,
                         [this] { return cancelled(); }))
        return;
    }
    const double setup_seconds = now() - t;
    log::warning(QString("connect: ready=%1 mic=%2 ws=%3 setup=%4")
                     .arg(fmt("%.2f", now() - connection_start_), fmt("%.2f", mic_seconds_), fmt("%.2f", ws_seconds_),
                          fmt("%.2f", setup_seconds)));
    connected_at_ = now();
    if (external()) log::warning("assistant speech connected seconds=" + fmt("%.3f", connected_at_ - connection_start_));
    // A cancel during setup or just after it ends here quietly: no turn is opened and no
    // "listening" is reported.
    if (cancelled()) return;
    // Must go out before the first audio block, since the service was told not to detect speech
    // itself.
    send(activity_start());
    r_.report(r_.record("listening"));
    last_usage_ = now();
    loop();
  }

  void send(const Json& message) { ws_->send_text(wire_text(message)); }

  void send_audio(const QByteArray& block) {
    send(audio_message(block));
    bytes_sent_ += block.size();
    const double rms = rms_of(block.constData(), block.size());
    ++chunks_;
    // Used for the log line at the end only; the decision whether a turn held speech is made with
    // VOICED_LEVEL below.
    if (rms < 0.001) ++silent_chunks_;
    max_rms_ = std::max(max_rms_, rms);
    // Voiced by the measure the owner sees: the block's level as the "level" event gives it.
    if (std::min(1.0, rms * 9.0) >= VOICED_LEVEL) turn_voiced_ = true;
  }

  void end_activity() {
    send(activity_end());
    // From here until close_segment the loop takes no more items from the segment queue, so audio
    // of the next segment waits there.
    end_of_activity_ = now();
    // Marks that came while audio was still being sent say nothing about the end of this turn, so
    // they are cleared, and the committed length is noted as the baseline for new text.
    generation_complete_.reset();
    last_growth_.reset();
    committed_at_end_ = unicode::length(transcript_->committed);
  }

  // The last turn's final: the per-segment pass, the finish line, and the end of the transcription.
  void finish_turn(double t) {
    // end_of_activity_ must be set before this is called, as the log line reads it.
    const double pass_start = now();
    const RefinedText out = refined(transcript_->text(), r_.options.refine, language_, &r_.cancelled);
    const double pass_seconds = now() - pass_start;
    log::warning(QString("finish: final=%1 format=%2 refine=%3 chars=%4")
                     .arg(fmt("%.2f", t - *end_of_activity_), fmt("%.2f", pass_seconds))
                     .arg(r_.options.refine ? 1 : 0)
                     .arg(unicode::length(out.text)));
    // Set before anything is reported, because the finished usage sent by ending carries it as the
    // status.
    outcome_ = QStringLiteral("completed");
    if (!external()) close_segment(out.text, true, out.spoken, out.laid_out);
    else report_ended(out.text, out.spoken);
  }

  void close_microphone() {
    if (!microphone_) return;
    // Moved out of the member first, so a second call does nothing; the loop closes the microphone
    // at the stop, and ending calls this again. If stopping throws, the device is still closed
    // before the failure goes on.
    std::unique_ptr<Microphone> mic = std::move(microphone_);
    try {
      mic->stop();
    } catch (...) {
      mic->close();
      throw;
    }
    mic->close();
  }

  // Reports the open segment's final; true when the transcription is done.
  bool close_segment(const QString& text, bool done, const QString& spoken, bool laid_out) {
    QVariantMap r = r_.record("segment_final");
    r["segment"] = segment_;
    r["text"] = text;
    r["spoken"] = spoken;
    r["laid_out"] = laid_out;
    r_.report(r);
    if (done) {
      QVariantMap e = r_.record("capture_ended");
      // Segments are numbered from 0, so a last segment 2 means a count of 3.
      e["segments"] = segment_ + 1;
      r_.report(e);
      return true;
    }
    // Every mark of the old turn is reset before the next one opens. A leftover end_of_activity_
    // would keep the loop from reading the queue, and a leftover turn_voiced_ would keep a silent
    // turn waiting for the service.
    ++segment_;
    transcript_ = std::make_unique<Transcript>(language_, r_.options.vocabulary);
    boundary_pending_ = false;
    end_of_activity_.reset();
    generation_complete_.reset();
    last_growth_.reset();
    committed_at_end_ = 0;
    turn_voiced_ = false;
    send(activity_start());
    return false;
  }

  void report_ended(const QString& text, const QString& spoken) {
    QVariantMap r = r_.record("ended");
    r["text"] = text;
    if (!text.isEmpty()) r["spoken"] = spoken;
    r_.report(r);
  }

  QVariantMap usage_record(bool finished) const {
    QVariantMap r = r_.record("usage");
    r["session_id"] = session_id_;
    // Counted from the bytes sent, not from the clock: 320000 bytes are 10 seconds, however long
    // the connection was open.
    r["seconds"] = static_cast<double>(bytes_sent_) / PCM_BYTES_PER_SECOND;
    r["metadata"] = usage_ ? to_variant(*usage_) : QVariant();
    r["finished"] = finished;
    r["started"] = started_;
    if (finished) r["status"] = outcome_;
    return r;
  }

  void count_fields(const Json& message) {
    for (auto it = message.begin(); it != message.end(); ++it) {
      // The content object is counted one level deeper, so the log shows which kinds of content
      // arrived. Only the names are kept, not the values.
      if (it.key() == "serverContent" && it->is_object()) {
        for (auto inner = it->begin(); inner != it->end(); ++inner)
          ++fields_[QString::fromStdString("serverContent." + inner.key())];
      } else {
        ++fields_[QString::fromStdString(it.key())];
      }
    }
    const auto activity = message.find("voiceActivity");
    if (activity != message.end() && activity->is_object()) {
      // Lets through short upper-case words with underscores, the form of a status name, so other
      // text in this field does not reach the log.
      static const QRegularExpression word(QStringLiteral("^[A-Z_]*[A-Z][A-Z_]*$"));
      for (auto it = activity->begin(); it != activity->end(); ++it) {
        if (!it->is_string()) continue;
        const QString value = QString::fromStdString(it->get<std::string>());
        if (value.size() <= 40 && word.match(value).hasMatch() && !voice_.contains(value)) voice_ << value;
      }
    }
  }

  void loop() {
    while (!cancelled()) {
      // Overflow.
      if (r_.overflow()) throw UserFacingError(QStringLiteral("audio_overflow"));

      // Input.
      QByteArray block;
      bool source_empty = false;
      if (!external()) {
        // After the end of a turn the queue is left alone until the next turn opens; a frame read
        // now would be sent outside any turn.
        if (!end_of_activity_) {
          auto item = r_.segments->get();
          if (!item) {
            source_empty = true;
          } else if (auto* frame = std::get_if<PcmFrame>(&*item)) {
            block = frame->data;
          } else {
            // The boundary's target is not read here: the worker only splits the turn and keeps
            // recognizing the same language.
            boundary_pending_ = true;
          }
        }
      } else {
        AudioFeed& feed = *r_.options.audio_source;
        if (auto chunk = feed.queue().try_get()) block = *chunk;
        // Nothing can be pushed after the feed is closed, so closed and empty together mean the
        // audio is complete. The chunk just taken is still sent below, before the turn is ended.
        if (feed.closed() && feed.queue().empty()) r_.stopped = true;
        source_empty = feed.queue().empty();
      }

      // Audio.
      if (!block.isEmpty()) send_audio(block);

      // End of activity.
      if (boundary_pending_ && !end_of_activity_) {
        // A boundary goes before a stop: its turn is closed first, and the stop is dealt with in
        // the segment after it.
        end_activity();
      } else if (r_.stopped && !end_of_activity_ && source_empty) {
        close_microphone();
        // A block whose callback was already under way when the stop came may have landed while
        // the microphone closed: it is sent first, so nothing captured is left behind.
        if (external() || r_.segments->pending_items() == 0) end_activity();
      }

      // Waiting at a boundary.
      double t = now();
      if (boundary_pending_ && end_of_activity_) {
        // The segment closes once the service has finished generating and either text was
        // committed after the end of activity or the grace has passed without any. Text committed
        // earlier does not count, as the final for the last words may still be on its way.
        if (generation_complete_ && (unicode::length(transcript_->committed) > committed_at_end_ ||
                                     t - *generation_complete_ >= BOUNDARY_GRACE)) {
          const RefinedText out = refined(transcript_->text(), r_.options.refine, language_, &r_.cancelled);
          close_segment(out.text, false, out.spoken, out.laid_out);
          // Starts a new round, so the next item is read from the queue for the segment just
          // opened.
          continue;
        }
        // A turn closes empty on silence alone only when nothing voiced was sent in it, as at the
        // stop: after speech it waits for the service, and a service that stays quiet fails the
        // segment by the time-out below instead of dropping its words without a word.
        if (!generation_complete_ && transcript_->text().isEmpty() && !turn_voiced_ &&
            t - *end_of_activity_ > BOUNDARY_SILENCE_GRACE) {
          close_segment(QString(), false, QString(), false);
          continue;
        }
        if (t - *end_of_activity_ > FINISH_TIMEOUT) throw UserFacingError(QStringLiteral("finish_timeout"));
      }

      // Waiting at the stop. The service may commit the last turn in several messages, so a
      // final alone does not end it: "turnComplete" does (below), or, once "generationComplete"
      // has come, the text standing still for the boundary's grace. An empty result counts as
      // completed only when the service acknowledged the turn or nothing voiced was sent in it; a
      // connection that went quiet after speech is a failure, not an empty dictation.
      if (end_of_activity_ && !boundary_pending_) {
        const bool empty = transcript_->text().isEmpty();
        // The grace counts from the later of the two moments. With generation complete at 10.0 s
        // and the text last changed at 10.4 s, it runs from 10.4 s, so a late piece of the
        // transcript extends the wait.
        if (generation_complete_ && !empty &&
            t - std::max(*generation_complete_, last_growth_.value_or(*generation_complete_)) >= BOUNDARY_GRACE) {
          finish_turn(t);
          return;
        }
        if (t - *end_of_activity_ > EMPTY_STOP_GRACE && empty && (generation_complete_ || !turn_voiced_)) {
          // An empty dictation is a completed one: its empty final is reported, so the receiver
          // still sees the segment close.
          outcome_ = QStringLiteral("completed");
          if (!external()) close_segment(QString(), true, QString(), false);
          else report_ended(QString(), QString());
          return;
        }
        if (t - *end_of_activity_ > FINISH_TIMEOUT) {
          // What the service committed is kept; without any final the words so far stay to copy.
          if (!transcript_->committed.isEmpty()) {
            finish_turn(t);
            return;
          }
          throw UserFacingError(QStringLiteral("finish_timeout"));
        }
      }

      // One service message, or none.
      Json message = Json::object();
      // This wait paces the loop and bounds how long a cancel, a stop or a new block goes
      // unnoticed here. With no message the empty object passes through the steps below without
      // effect.
      if (const auto text = ws_->receive(POLL_WAIT)) {
        auto parsed = json::parse(*text);
        if (!parsed || !parsed->is_object()) throw UnreadableMessage();
        message = std::move(*parsed);
      }
      t = now();

      // Diagnostics and the generation mark.
      count_fields(message);
      Json content = Json::object();
      if (const auto it = message.find("serverContent"); it != message.end() && it->is_object()) content = *it;
      // Keeps the first mark only, so a repeated one does not restart the grace. end_activity
      // clears it when the turn ends.
      if (is_true(content, "generationComplete") && !generation_complete_) generation_complete_ = t;

      // 9, 10. Refusal and usage.
      if (const auto it = message.find("error"); it != message.end() && truthy(*it))
        throw UserFacingError(QStringLiteral("session_rejected"));
      if (const auto it = message.find("usageMetadata"); it != message.end()) usage_ = *it;

      // The transcript.
      const QString draft = transcript_->text();
      bool had_final = false;
      const bool changed = transcript_->accept(content, &had_final);

      // Foreign script, once per segment.
      if (transcript_->foreign_script && !transcript_->foreign_announced) {
        transcript_->foreign_announced = true;
        QVariantMap r = r_.record("foreign");
        r["script"] = *transcript_->foreign_script;
        r_.report(r);
      }

      // The visible text.
      if (changed && end_of_activity_) last_growth_ = t;
      if (changed) {
        if (external() && !first_preview_logged_) {
          first_preview_logged_ = true;
          log::warning(QString("assistant speech first_preview seconds=%1 interim=%2 ending=%3")
                           .arg(fmt("%.3f", t - connected_at_),
                                log::truth(transcription_text(content, "interimInputTranscription").has_value()),
                                log::truth(end_of_activity_.has_value())));
        }
        QVariantMap r = r_.record("partial");
        r["text"] = transcript_->text();
        r["segment"] = segment_;
        r["committed"] = transcript_->committed;
        r["partial"] = transcript_->partial;
        // Set only when the message held a final; after an interim alone the field is empty.
        r["draft"] = had_final ? QVariant(draft) : QVariant();
        r_.report(r);
      }

      // Usage while connected.
      if (now() - last_usage_ >= USAGE_INTERVAL) {
        r_.report(usage_record(false));
        last_usage_ = now();
      }

      // The last turn is complete.
      if (is_true(content, "turnComplete") && end_of_activity_ && !boundary_pending_) {
        finish_turn(t);
        return;
      }
    }
  }

  void ending(std::exception_ptr failure) {
    // A failure after a cancel is expected, for instance from a connection cut short, and is not
    // reported; the outcome then keeps its earlier value.
    if (failure && !cancelled()) {
      outcome_ = QStringLiteral("failed");
      QVariantMap r = r_.record("error");
      r["error"] = failure_sentence(failure, r_.token);
      r_.report(r);
    }
    if (r_.options.prepared) r_.options.prepared->abort();
    if (!connected_) log::warning("connect: never, waited=" + fmt("%.2f", now() - connection_start_));

    QStringList held;
    int interim = 0, held_count = 0, finals = 0, undone = 0;
    // Null when the run failed before the transcript was created; the counts then stay at 0.
    if (transcript_) {
      for (const QString& s : transcript_->held_scripts) held << s;
      interim = transcript_->interim;
      held_count = transcript_->held;
      finals = transcript_->finals;
      undone = transcript_->undone;
    }
    QStringList fields;
    for (const auto& [name, count] : fields_) fields << QString("%1:%2").arg(name).arg(count);
    log::warning(QString("preview: interim=%1 held=%2 finals=%3 undone=%4 held_scripts=%5 fields=%6")
                     .arg(interim)
                     .arg(held_count)
                     .arg(finals)
                     .arg(undone)
                     .arg(joined_or_dash(held), joined_or_dash(fields)));
    log::warning(QString("audio: chunks=%1 seconds=%2 max_rms=%3 silent_chunks=%4 voice=%5")
                     .arg(chunks_)
                     .arg(fmt("%.1f", static_cast<double>(bytes_sent_) / PCM_BYTES_PER_SECOND), fmt("%.3f", max_rms_))
                     .arg(silent_chunks_)
                     .arg(joined_or_dash(voice_)));

    std::exception_ptr cleanup;
    try {
      // Does nothing if the loop already closed the microphone. A failure is kept rather than
      // thrown, so the steps after it still run.
      close_microphone();
    } catch (...) {
      cleanup = std::current_exception();
    }
    // Closes the feed as well as emptying it, so a caller still pushing gets "audio_feed_closed"
    // instead of filling a queue nobody reads.
    if (r_.options.audio_source) r_.options.audio_source->clear();
    if (cancelled() && r_.segments) r_.segments->cancel();
    // A failing clean-up is told before the finished usage, which stays the last event, and adds
    // no second error to the one already reported.
    if (cleanup) {
      log_worker_failure(cleanup);
      if (!cancelled() && !failure) {
        outcome_ = QStringLiteral("failed");
        QVariantMap r = r_.record("error");
        r["error"] = CONNECTION_FAILURE_MESSAGE;
        r_.report(r);
      }
    }
    r_.report(usage_record(true));
  }

  std::shared_ptr<Gemini::Run> run_;
  Gemini::Run& r_;
  const Clock& clock_;
  LiveSocket* ws_ = nullptr;
  std::unique_ptr<Microphone> microphone_;
  std::unique_ptr<Transcript> transcript_;
  QString language_;
  QString session_id_;
  QString started_;
  // The starting value is the right one for a cancel, which leaves the loop without setting an
  // outcome; success and failure overwrite it.
  QString outcome_ = QStringLiteral("cancelled");
  double connection_start_ = 0, connected_at_ = 0, last_usage_ = 0;
  double mic_seconds_ = 0, ws_seconds_ = 0;
  bool connected_ = false;
  qint64 bytes_sent_ = 0;
  std::optional<Json> usage_;
  int segment_ = 0;
  bool boundary_pending_ = false;
  // Set while a turn is closed to audio and its text is awaited; unset while audio may be sent.
  // The waits in the loop are measured from it.
  std::optional<double> end_of_activity_;
  std::optional<double> generation_complete_;
  std::optional<double> last_growth_;  // when the visible text last changed after the end of activity
  qsizetype committed_at_end_ = 0;
  bool turn_voiced_ = false;  // a block of the open turn reached VOICED_LEVEL
  int chunks_ = 0, silent_chunks_ = 0;
  double max_rms_ = 0;
  std::map<QString, int> fields_;
  QStringList voice_;
  bool first_preview_logged_ = false;
};

void worker_body(const std::shared_ptr<Gemini::Run>& run) {
  try {
    // Transcription catches its own failures, so what arrives here was thrown while it was being
    // built or in its closing steps.
    Transcription(run).run();
  } catch (...) {
    log_worker_failure(std::current_exception());
    if (!run->cancelled) {
      QVariantMap r = run->record("error");
      r["error"] = CONNECTION_FAILURE_MESSAGE;
      run->report(r);
    }
  }
  // Released after the microphone is closed and before the run is marked finished, so a start that
  // finds the run finished does not meet this run's lease. An external feed has none, as its
  // caller owns the microphone.
  if (run->owner && run->lease) run->owner->release(QStringLiteral("dictation"), *run->lease);
}

}  // namespace

Gemini::Gemini(std::shared_ptr<AudioOwner> audio_owner, std::shared_ptr<Clock> clock, Connector connector,
               QObject* parent)
    : QObject(parent),
      audio_owner_(std::move(audio_owner)),
      clock_(std::move(clock)),
      connector_(std::move(connector)),
      sink_(std::make_shared<Sink>()) {
  sink_->owner = this;
}

Gemini::~Gemini() {
  // The order matters: cancel and wait first, then cut the sink so a worker still running cannot
  // reach this object, and only then settle the thread.
  close();
  {
    std::lock_guard lock(sink_->mutex);
    sink_->owner = nullptr;
  }
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    // Still inside a bounded network wait after close's 2 s: it holds only shared state and ends
    // by itself.
    if (run_ && run_->is_finished()) thread_.join();
    else thread_.detach();
  }
}

bool Gemini::busy() const {
  std::lock_guard lock(mutex_);
  return run_ && !run_->is_finished();
}

void Gemini::reap() {
  // The caller must hold mutex_. A finished run has no work left, so the join is short; an
  // unfinished one is left alone, because joining it could block. start needs this before it puts
  // a new thread into thread_.
  if (thread_.joinable() && run_ && run_->is_finished()) thread_.join();
}

void Gemini::start(const QString& token, qint64 generation, const QString& language, StartOptions options) {
  std::lock_guard lock(mutex_);
  // A cancelled worker may still be winding down, so a new run is refused until the old one has
  // marked itself finished.
  if (run_ && !run_->is_finished()) throw UserFacingError(QStringLiteral("closing"));
  reap();
  if (options.audio_source && options.segments)
    throw std::invalid_argument("Only one audio source may own a transcription.");

  auto run = std::make_shared<Run>();
  run->generation = generation;
  run->token = token;
  run->language = language;
  run->clock = clock_;
  run->connector = connector_;
  run->sink = sink_;
  run->owner = audio_owner_;
  if (!options.audio_source && !options.segments) options.segments = std::make_shared<SegmentAudioQueue>();
  run->segments = options.segments;
  run->options = std::move(options);
  // Null for an external feed, which has no boundaries; set_output_language then answers
  // "capture_closed".
  segments_ = run->segments;

  // The lease is taken on the calling thread, so a busy microphone is reported by start itself and
  // not later by an event.
  if (!run->options.audio_source && audio_owner_) {
    run->lease = audio_owner_->acquire(QStringLiteral("dictation"));
    if (!run->lease) throw UserFacingError(QStringLiteral("microphone_busy"));
  }
  try {
    thread_ = spawn_thread(QStringLiteral("Vesk speech"), [run] {
      worker_body(run);
      // The last act of the thread, after the final event and the release of the lease; busy and
      // close rely on that order.
      run->finish();
    });
  } catch (...) {
    // No worker exists to release the lease, so it is given back here; otherwise the microphone
    // would stay taken.
    if (run->lease) audio_owner_->release(QStringLiteral("dictation"), *run->lease);
    throw;
  }
  run_ = run;
}

void Gemini::stop() {
  std::lock_guard lock(mutex_);
  // Only a flag: the worker sends what is waiting and ends the turn in its own time, so the final
  // text arrives later as events.
  if (run_) run_->stopped = true;
}

void Gemini::cancel() {
  std::lock_guard lock(mutex_);
  if (run_) run_->cancelled = true;
}

void Gemini::close() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = run_;
    if (run) run->cancelled = true;
  }
  if (!run) return;
  {
    std::unique_lock lock(run->finished_mutex);
    // Waits without holding mutex_, so the other methods stay usable meanwhile. If the time runs
    // out, the thread is left running and run_ stays set, so start keeps refusing until the worker
    // ends.
    run->finished_cv.wait_for(lock, std::chrono::duration<double>(CLOSE_WAIT), [&] { return run->finished; });
  }
  std::lock_guard lock(mutex_);
  reap();
}

std::int64_t Gemini::set_output_language(const std::optional<QString>& target) {
  std::shared_ptr<SegmentAudioQueue> segments;
  {
    std::lock_guard lock(mutex_);
    segments = segments_;
  }
  if (!segments) throw CaptureError(QStringLiteral("capture_closed"));
  // The boundary takes its place behind the frames already queued, so speech captured before this
  // call stays in the old segment. The call runs outside mutex_, as the queue has its own lock.
  return segments->put_boundary(target);
}

std::shared_ptr<SegmentAudioQueue> Gemini::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

}  // namespace vesk::speech::gemini
