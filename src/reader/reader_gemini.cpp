/*
 * Turns text into speech audio and cropped screen images into text by posting JSON to a service
 * and reading its replies. For speech, GeminiTTS::stream builds one body and runs the transport,
 * which splits the reply into "data:" lines and feeds each parsed event to a Collector that
 * gathers PCM. For images, VisualReader::extract encodes the frames, posts them whole or streamed,
 * and checks the JSON text that comes back, while PartialText decodes that text as it grows.
 * Failures thrown inside a chunk callback travel through Guarded. VisualReader::warm and
 * stream_reply share one prepared connection under warm_mutex_.
 */
#include "reader/reader_gemini.h"

#include "core/coded_error.h"
#include "core/unicode.h"
#include "reader/reader_diagnostics.h"
#include "records/languages.h"
#include "records/usage.h"
#include "text/hosted_frame.h"

#include <QBuffer>

#include <array>
#include <cmath>
#include <exception>

namespace vesk::reader {

namespace http = service::http;

namespace {

// One row serves two purposes: its code is accepted from the service, and its sentence is what the
// user sees for it.
struct Hosted {
  const char* code;
  const char* sentence;
};
// A code without a row here is dropped and shown as the general unavailable message;
// "quota_exceeded" is the exception and is handled apart. The array size is written out, so a new
// row needs it raised as well.
constexpr std::array<Hosted, 7> HOSTED = {{
    {"signed_out", "Please sign in to Vesk."},
    {"waitlist", "You're on the list. We'll email you when your invite is ready."},
    {"busy", "Speech is busy. Try again shortly."},
    {"rate", "Too many dictations recently. Wait a few minutes and try again."},
    {"network", "Could not reach Vesk. Check your internet connection."},
    {"upstream", TTS_UNAVAILABLE_MESSAGE},
    {"rate_limited", "The reading voice is at its limit right now. Try again in a few minutes."},
}};

std::string to_utf8(const QString& s) { return s.toStdString(); }
QString from_utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The result points into the characters of the argument, so it must not outlive them. Line ends
// are not removed.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request headers: the fixed ones, then the given ones, a later value replacing an earlier one
// of the same name where it stands.
http::Headers merged_headers(std::vector<std::pair<std::string, std::string>> fixed, const service::Headers& given) {
  for (const auto& [name, value] : given) {
    const std::string n = to_utf8(name);
    bool replaced = false;
    for (auto& [have, old] : fixed) {
      // Header names are compared without regard to case, and the name already present keeps its
      // spelling: a given "accept" changes the value under "Accept" and adds no second header.
      if (QString::fromStdString(have).compare(name, Qt::CaseInsensitive) == 0) {
        old = to_utf8(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) fixed.emplace_back(n, to_utf8(value));
  }
  return fixed;
}

// The same rule as merged_headers for the service's own header type. The order of the arguments
// matters: on a shared name the value from `later` wins.
service::Headers merged(const service::Headers& base, const service::Headers& later) {
  service::Headers out = base;
  for (const auto& [name, value] : later) {
    bool replaced = false;
    for (auto& [have, old] : out) {
      if (have.compare(name, Qt::CaseInsensitive) == 0) {
        old = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

// Nine digits at most, because the result goes to std::stoi: 999999999 fits an int, while a longer
// run could overflow and throw. Signs, blanks and the empty string are refused.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Collects every numeric counter under "usageMetadata" or "usage_metadata" maps at any depth of maps
// (lists are not searched); a later value replaces an earlier one.
void merge_usage(const Json& value, Json& into, int depth = 0) {
  // The depth bound keeps a deeply nested event from exhausting the stack; maps below it are
  // ignored.
  if (!value.is_object() || depth > 32) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if ((it.key() == "usageMetadata" || it.key() == "usage_metadata") && it.value().is_object()) {
      for (auto c = it.value().begin(); c != it.value().end(); ++c) {
        if (c.value().is_number() && !c.value().is_boolean()) into[c.key()] = c.value();
      }
    }
    // A usage map is itself searched too, after its own counters are taken, so a usage map nested
    // inside it replaces counters of the same name.
    if (it.value().is_object()) merge_usage(it.value(), into, depth + 1);
  }
}

// Gives no value for a non-string, a wrong length or a foreign character, so damaged audio is
// refused and not partly decoded. An empty string passes as zero bytes.
std::optional<QByteArray> strict_base64(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  // Padded base64 comes in groups of four characters, so text with its padding cut off is refused
  // here.
  if (s.size() % 4 != 0) return std::nullopt;
  // fromRawData wraps the JSON string without copying it; the string outlives the decoding, and
  // the decoded bytes are separate storage.
  const auto result = QByteArray::fromBase64Encoding(QByteArray::fromRawData(s.data(), static_cast<qsizetype>(s.size())),
                                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return QByteArray(*result);
}

// Accepts 1 to 10,000,000 as a JSON integer: 24000 passes, while 0, -1 and 24000.0 do not.
std::optional<int> positive_int(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Read as 64 bits so that the range test comes before the narrowing to int.
  const auto v = value.get<std::int64_t>();
  if (v <= 0 || v > 10'000'000) return std::nullopt;
  return static_cast<int>(v);
}

// Gathers one sentence's audio from its events.
class Collector {
 public:
  // The interval for partial audio starts counting here, so the first hand-over waits for it to
  // pass unless a full second of audio arrives sooner.
  Collector(const CancelEventPtr& cancel, const GeminiTTS::PartialCallback& partial, const Clock& clock)
      : cancel_(cancel), partial_(partial), clock_(clock), last_time_(clock.monotonic()) {}

  // Returns true for each event it accepts and ends the stream by throwing. The transport carries
  // the exception out of its chunk callback through Guarded.
  bool on_event(const Json& event) {
    if (cancel_ && cancel_->is_set()) throw TTSStreamError(TTS_CANCELLED);
    if (!event.is_object()) throw TTSStreamError(TTS_INVALID_AUDIO);
    // Usage is taken before the kind is looked at, so counters count whichever kind of event
    // brings them.
    merge_usage(event, usage_);
    const Json* type = event.contains("event_type") ? &event["event_type"] : nullptr;
    const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
    if (kind == "interaction.completed") {
      const auto it = event.find("interaction");
      // The event's name alone is not enough: a missing "interaction" map, or a status other than
      // "completed", means the audio was cut short.
      if (it == event.end() || !it->is_object() || it->value("status", Json()) != Json("completed")) {
        throw TTSStreamError(TTS_UNFINISHED);
      }
    }
    if (kind == "error") {
      const auto it = event.find("error");
      QString code;
      if (it != event.end() && it->is_object()) {
        if (auto c = it->find("code"); c != it->end() && c->is_string()) code = from_utf8(c->get<std::string>());
      }
      if (code == "quota_exceeded") throw TTSStreamError(TTS_QUOTA_MESSAGE, code);
      // Known codes stay on the error so that callers can act on them; an unknown or missing code
      // gives the general message and no code.
      if (is_hosted_tts_code(code)) throw TTSStreamError(tts_message(code), code);
      throw TTSStreamError(TTS_UNAVAILABLE_MESSAGE);
    }
    if (kind != "step.delta") {
      // An event that carries no audio delta is a pause in the audio, so whatever has gathered
      // since the last hand-over goes out now, without waiting for the interval.
      if (partial_ && format_ && pcm_.size() > handed_bytes_) hand_over();
      return true;
    }
    const auto delta = event.find("delta");
    if (delta == event.end() || !delta->is_object()) throw TTSStreamError(TTS_INVALID_AUDIO);
    const Json dtype = delta->value("type", Json());
    if (dtype == Json("text")) throw TTSStreamError(TTS_UNEXPECTED_TEXT);
    // Text in place of audio is an error, but a delta of another unknown type is passed over.
    if (dtype != Json("audio")) return true;
    const Json mime = delta->value("mime_type", Json("audio/l16"));
    if (mime != Json("audio/pcm") && mime != Json("audio/l16")) throw TTSStreamError(TTS_UNSUPPORTED_FORMAT);
    // A missing rate means 24000, whereas a rate that is present but unusable leaves this empty
    // and is refused below.
    const auto rate = delta->contains("sample_rate") ? positive_int((*delta)["sample_rate"]) : std::optional<int>(24000);
    const Json channels = delta->value("channels", Json(1));
    if (!rate || !channels.is_number_integer() || channels.get<std::int64_t>() != 1) {
      throw TTSStreamError(TTS_INVALID_AUDIO);
    }
    // Both accepted types are stored as "audio/l16", so a stream that alternates between the two
    // names does not count as a format change. A new sample rate does, since PCM of two rates
    // cannot be joined.
    Json format = {{"mime_type", "audio/l16"}, {"sample_rate", *rate}, {"channels", 1}};
    if (format_ && *format_ != format) throw TTSStreamError(TTS_FORMAT_CHANGED);
    const auto it = delta->find("data");
    if (it == delta->end()) throw TTSStreamError(TTS_INVALID_AUDIO);
    const auto bytes = strict_base64(*it);
    // The size is tested before the append, so the gathered audio stays within MAX_PCM_BYTES.
    if (!bytes || pcm_.size() + bytes->size() > MAX_PCM_BYTES) throw TTSStreamError(TTS_INVALID_AUDIO);
    pcm_.append(*bytes);
    format_ = std::move(format);
    if (partial_) {
      const double now = clock_.monotonic();
      // One second of mono 16-bit audio in bytes: at 24000 samples a second, 24000 * 2 = 48000.
      // That much new audio is handed over even if the interval has not passed.
      const qsizetype second = static_cast<qsizetype>(*rate) * 2;
      if (now - last_time_ >= PARTIAL_MIN_INTERVAL_S || pcm_.size() - handed_bytes_ >= second) hand_over();
    }
    return true;
  }

  // The sentence after its last event.
  std::pair<QByteArray, Json> finish() {
    // Cancellation is looked at once more, since the flag may have been set after the last event.
    if (cancel_ && cancel_->is_set()) throw TTSStreamError(TTS_CANCELLED);
    // The "no_audio" code matters: GeminiTTS::stream retries once on it.
    if (pcm_.isEmpty() || !format_) throw TTSStreamError(TTS_NO_AUDIO, QStringLiteral("no_audio"));
    Json metadata = *format_;
    if (!usage_.empty()) metadata["usageMetadata"] = usage_;
    return {pcm_, metadata};
  }

 private:
  // Hands over the whole audio so far, not just the new part, so the receiver must replace or skip
  // what it already has. Needs partial_ and format_ to be set, which both callers check.
  void hand_over() {
    // The marks move before the callback runs, so a callback that throws is not called again for
    // the same bytes.
    last_time_ = clock_.monotonic();
    handed_bytes_ = pcm_.size();
    try {
      partial_(QByteArray(pcm_), Json(*format_));
    } catch (...) {
      // The caller's failure does not disturb the collection.
    }
  }

  CancelEventPtr cancel_;
  // The callback and the clock are held by reference and must outlive the collector, which
  // GeminiTTS::stream creates anew inside each attempt.
  const GeminiTTS::PartialCallback& partial_;
  const Clock& clock_;
  QByteArray pcm_;
  std::optional<Json> format_;
  Json usage_ = Json::object();
  double last_time_;
  // The size of pcm_ at the last hand-over; the difference between the two is the audio still
  // waiting.
  qsizetype handed_bytes_ = 0;
};

// Rounded to whole milliseconds: 0.0124 seconds gives 12.
double ms_since(const Clock& clock, double start) { return std::nearbyint((clock.monotonic() - start) * 1000.0); }

// Values that are not known are left out of the record, not written as zero. `error` is null for
// failures that are not a TTSStreamError and so carry no HTTP status.
diagnostics::Fields failure_fields(int generation, int attempt, const TTSStreamError* error, const QString& code,
                                   double elapsed) {
  diagnostics::Fields fields{{"generation", generation}, {"attempt", attempt}};
  if (error != nullptr && error->status) fields.emplace_back("status", *error->status);
  if (error != nullptr && error->upstream_status) fields.emplace_back("upstream_status", *error->upstream_status);
  // The code goes through safe_code before it reaches the log, since a transport may put any
  // string into it.
  if (!code.isEmpty()) fields.emplace_back("code", to_utf8(diagnostics::safe_code(code)));
  fields.emplace_back("elapsed_ms", static_cast<std::int64_t>(elapsed));
  return fields;
}

// Reports an attempt that gave no usable audio, with a cost estimated from the text alone. A
// successful attempt is not reported here; its counters go back in the metadata of the TTSChunk.
void send_usage(const UsageCallback& callback, int generation, const QString& text, bool cancelled) {
  if (!callback) return;
  try {
    const records::usage::Estimate estimate = records::usage::estimate_tts(0.0, Json(), text);
    callback(Json{{"generation", generation},
                  {"category", "tts"},
                  {"model", TTS_MODEL},
                  {"metadata", Json::object()},
                  {"seconds", 0},
                  {"estimate_cost", estimate.cost},
                  {"basis", to_utf8(estimate.basis)},
                  {"status", cancelled ? "cancelled" : "failed"}});
  } catch (...) {
    // A failing usage callback changes nothing here.
  }
}

// Waits `seconds` of the clock in short slices, looking at the flag between them; true when set.
bool wait_on(const CancelEventPtr& cancel, const Clock& clock, double seconds) {
  const double until = clock.monotonic() + seconds;
  while (true) {
    if (cancel && cancel->is_set()) return true;
    const double left = until - clock.monotonic();
    // The flag is read again at the deadline, so a cancellation during the last slice is still
    // seen.
    if (left <= 0) return cancel && cancel->is_set();
    // Slices of at most 50 ms bound how long a cancellation goes unnoticed.
    clock.sleep(std::min(left, 0.05));
  }
}

// Runs an HTTP exchange whose chunk consumer may throw, rethrowing the consumer's failure.
struct Guarded {
  // Holds the failure while the HTTP client unwinds normally. An exception must not pass through
  // libcurl's C frames, so run() turns it into false, which stops the transfer, and rethrow()
  // raises it after send() has ended.
  std::exception_ptr failure;
  template <class F>
  bool run(F&& f) {
    try {
      return f();
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }
  // Must be called after each exchange that used run(); otherwise the consumer's failure would
  // look like an ordinary early stop.
  void rethrow() const {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace

// "quota_exceeded" is not in the table, so this is false for it; is_actionable_tts_code covers
// both.
bool is_hosted_tts_code(const QString& code) {
  for (const Hosted& h : HOSTED) {
    if (code == QLatin1String(h.code)) return true;
  }
  return false;
}

bool is_actionable_tts_code(const QString& code) { return code == "quota_exceeded" || is_hosted_tts_code(code); }

// An unknown or empty code gives the general message, so callers may pass one without testing it
// first.
QString tts_message(const QString& code) {
  if (code == "quota_exceeded") return TTS_QUOTA_MESSAGE;
  for (const Hosted& h : HOSTED) {
    if (code == QLatin1String(h.code)) return QString::fromUtf8(h.sentence);
  }
  return TTS_UNAVAILABLE_MESSAGE;
}

// Replaces short angle-bracket spans with round brackets: "press <Enter> now" becomes "press
// (Enter) now". "x < y" stays, because a blank follows the "<", and so does "<>", because nothing
// is inside.
QString speech_text(const QString& text) {
  // Works on whole code points, so the limit of 80 counts characters and a surrogate pair is not
  // split.
  const std::u32string in = unicode::to_u32(text);
  std::u32string out;
  out.reserve(in.size());
  const auto blank = [](char32_t c) { return unicode::is_space(c); };
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == U'<' && i + 1 < in.size() && !blank(in[i + 1])) {
      // The shortest span: the first ">" within 80 inner characters, none of them "<" or a break.
      std::size_t j = i + 1;
      std::size_t close = std::u32string::npos;
      // The bound lets the search look one place past 80 inner characters, where the ">" of a span
      // of exactly 80 stands. It also caps the work for each "<".
      while (j < in.size() && j - (i + 1) <= 80) {
        const char32_t c = in[j];
        if (c == U'>') {
          close = j;
          break;
        }
        // A second "<" gives up on the first, which is then copied as it is, and the scan tries
        // again from the second: "<<b>" becomes "<(b)".
        if (c == U'<' || c == U'\n' || c == U'\r' || c == U'\u2028' || c == U'\u2029' || c == U'\x0b' ||
            c == U'\x0c' || c == U'\x85' || c == U'\x1c' || c == U'\x1d' || c == U'\x1e') {
          break;
        }
        ++j;
      }
      const std::size_t inner = close == std::u32string::npos ? 0 : close - (i + 1);
      // The last inner character must not be blank either, so "<b >" stays as it is.
      if (close != std::u32string::npos && inner >= 1 && inner <= 80 && !blank(in[close - 1])) {
        out += U'(';
        out.append(in, i + 1, inner);
        out += U')';
        i = close + 1;
        continue;
      }
    }
    // Just one character is copied when no span matched, so the text after a lone "<" is still
    // searched for spans.
    out += in[i];
    ++i;
  }
  return unicode::from_u32(out);
}

TTSStreamError::TTSStreamError(const QString& message, std::optional<QString> code_, std::optional<int> status_,
                               std::optional<int> upstream_status_)
    : std::runtime_error(message.toStdString()),
      status(status_),
      code(std::move(code_)),
      upstream_status(upstream_status_) {}

// The returned transport ignores the key parameter; what identifies the caller has to be in
// `headers`. With a null client, the shared one is fetched at each call.
TTSTransport stream_interaction_over(std::shared_ptr<http::Client> client) {
  return [client = std::move(client)](const QString& url, const QString&, const Json& body, double connect_timeout,
                                      double read_timeout, const service::Headers& headers,
                                      const CancelEventPtr& cancel, const EventSink& sink) {
    http::Client& c = client ? *client : *http::Client::shared();
    http::Request request;
    request.method = "POST";
    request.url = to_utf8(url);
    request.body = body.dump();
    request.headers = merged_headers(
        {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}, {"Api-Revision", TTS_API_REVISION}},
        headers);
    request.fresh_connection = true;
    request.timeout = 0;
    request.connect_timeout = connect_timeout;
    request.idle_timeout = read_timeout;
    request.cancel = cancel;
    request.max_reply_bytes = MAX_STREAM_BYTES;
    // Read back after the merge, so it is the value that really goes out, to be compared with the
    // one the reply echoes.
    const std::optional<std::string> sent_id = http::header_value(request.headers, "X-Vesk-Request-Id");

    // Set by on_head before any chunk is judged. While it is zero, on_chunk would treat the data
    // as an error body.
    long status = 0;
    std::optional<int> upstream;
    std::string error_body;
    bool finished = false;
    http::LineSplitter lines(MAX_EVENT_LINE_BYTES);
    Guarded guard;
    // Each "data:" line must hold one complete JSON value; other lines of the event stream, such
    // as event names and blank lines, are skipped. False stops the transfer.
    auto on_line = [&](std::string_view line) {
      if (line.rfind("data:", 0) != 0) return true;
      const std::string_view data = trim_blanks(line.substr(5));
      if (data == "[DONE]") {
        // Marks a wanted stop, so that the bytes left in the splitter are not read as a last line
        // after the transfer.
        finished = true;
        return false;
      }
      const auto event = json::parse(std::string(data));
      // The "invalid_stream" code reaches the log, but GeminiTTS::stream does not retry on it.
      if (!event) throw TTSStreamError(TTS_INVALID_AUDIO, QStringLiteral("invalid_stream"));
      if (!sink(*event)) {
        finished = true;
        return false;
      }
      return true;
    };
    request.on_head = [&](const http::Head& head) {
      status = head.status;
      if (const auto value = http::header_value(head.headers, "X-Vesk-Upstream-Status"); value && all_digits(*value)) {
        upstream = std::stoi(*value);
      }
      const auto echoed = http::header_value(head.headers, "X-Vesk-Request-Id");
      // The acknowledgement is logged only when the reply repeats this request's own id; a reply
      // without it, or with another id, leaves no such record.
      if (sent_id && echoed && *echoed == *sent_id) {
        diagnostics::Fields fields{{"status", status}};
        if (upstream) fields.emplace_back("upstream_status", *upstream);
        diagnostics::record(QString::fromStdString(*sent_id), "backend_ack", fields);
      }
      return true;
    };
    request.on_chunk = [&](std::string_view piece) {
      if (status < 200 || status > 299) {
        // At most one byte past the largest body that is looked at.
        const std::size_t room = static_cast<std::size_t>(MAX_ERROR_BYTES + 1) - error_body.size();
        error_body.append(piece.substr(0, room));
        // The one extra byte marks the body as too long: the transfer stops here, and the size
        // test after it skips the parsing.
        return error_body.size() < static_cast<std::size_t>(MAX_ERROR_BYTES + 1);
      }
      return guard.run([&] { return lines.feed(piece, on_line); });
    };
    try {
      c.send(request);
    } catch (const http::TransportError& e) {
      // The order decides which cause is reported. A consumer's failure comes first, because
      // stopping the transfer for it may itself show up as a transport error; then cancellation;
      // and what remains is a network failure.
      guard.rethrow();
      if (cancel && cancel->is_set()) throw TTSStreamError(TTS_CANCELLED);
      throw TTSStreamError(tts_message("network"), QStringLiteral("network"));
    }
    // Needed here too, because a transfer stopped by the consumer may also return normally.
    guard.rethrow();
    if (status < 200 || status > 299) {
      std::optional<QString> code;
      if (error_body.size() <= static_cast<std::size_t>(MAX_ERROR_BYTES)) {
        if (const auto parsed = json::parse(error_body); parsed && parsed->is_object()) {
          if (auto it = parsed->find("code"); it != parsed->end() && it->is_string()) {
            const QString named = from_utf8(it->get<std::string>());
            // A code that is not in the table is dropped, but the status still goes with the
            // error, because the retry in GeminiTTS::stream depends on it.
            if (is_hosted_tts_code(named)) code = named;
          }
        }
      }
      throw TTSStreamError(tts_message(code.value_or(QString())), code, static_cast<int>(status), upstream);
    }
    // Tested before the leftover is flushed, since a line over the limit has been lost and the
    // audio would have a gap.
    if (lines.overflowed()) throw TTSStreamError(TTS_INVALID_AUDIO, QStringLiteral("invalid_stream"));
    if (!finished) {
      // The last line may arrive without a line end and would otherwise stay in the splitter
      // unread. It can throw or overflow like any other line, hence the repeated checks.
      guard.run([&] { return lines.finish(on_line); });
      guard.rethrow();
      if (lines.overflowed()) throw TTSStreamError(TTS_INVALID_AUDIO, QStringLiteral("invalid_stream"));
    }
  };
}

// Fills in the default transport and clock, so stream() can use both without a null test.
GeminiTTS::GeminiTTS(Options options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = stream_interaction_over(nullptr);
  if (!options_.clock) options_.clock = SystemClock::shared();
}

// Refuses empty arguments before anything is sent. The angle-bracket replacement is applied here,
// so callers pass the text as it was read.
Json GeminiTTS::make_request(const QString& text, const QString& voice, const QString& language) {
  if (text.isEmpty()) throw TTSStreamError(TTS_NO_TEXT);
  if (voice.isEmpty() || language.isEmpty()) throw TTSStreamError(TTS_NO_VOICE);
  Json body = Json::object();
  body["model"] = TTS_MODEL;
  body["input"] = to_utf8(speech_text(text));
  body["response_format"] = {{"type", "audio"}};
  body["generation_config"] = {{"speech_config", Json::array({{{"voice", to_utf8(voice)}, {"language", to_utf8(language)}}})}};
  body["stream"] = true;
  body["store"] = false;
  return body;
}

// Speaks one sentence in at most two attempts. A "busy" refusal is waited out and does not count
// as an attempt; a server error or a reply without audio uses up the first. The result, or the
// error of an attempt that failed, carries the id of the last request.
TTSChunk GeminiTTS::stream(const QString& key, const QString& chunk_text, const QString& voice,
                           const QString& language, int generation, const CancelEventPtr& cancel_event,
                           const UsageCallback& usage_callback, const PartialCallback& partial_callback,
                           const service::Headers& extra_headers) const {
  const Clock& clock = *options_.clock;
  const auto cancelled = [&] { return cancel_event && cancel_event->is_set(); };
  if (cancelled()) throw TTSStreamError(TTS_CANCELLED);
  if (key.isEmpty()) throw TTSStreamError(tts_message("signed_out"), QStringLiteral("signed_out"));
  // Built outside the try block, so a missing text or voice is thrown as it is, with no log record
  // and no usage report. Both attempts send this same body.
  const Json body = make_request(chunk_text, voice, language);
  int attempt = 0;
  int busy_waits = 0;
  // Fixed before the first request, so the window covers all busy rounds together and does not
  // start again with each.
  const double admission_deadline = clock.monotonic() + BUSY_WINDOW_S;
  while (attempt < 2) {
    if (cancelled()) throw TTSStreamError(TTS_CANCELLED);
    // Each round gets its own id, also after a busy wait, so the log can tell the requests apart.
    const QString request_id = text::hosted::new_request_id();
    const double start = clock.monotonic();
    diagnostics::record(request_id, "started", {{"generation", generation}, {"attempt", attempt + 1}});
    try {
      service::Headers headers = options_.headers ? options_.headers(key) : service::Headers{};
      // The request id is merged last, so neither the configured nor the extra headers can replace
      // it; the transport compares this id with the echoed one.
      headers = merged(merged(headers, extra_headers), {{"X-Vesk-Request-Id", request_id}});
      // A new collector for each round keeps audio of a failed attempt out of the next. The
      // partial callback may therefore see the audio start again from the beginning.
      Collector collector(cancel_event, partial_callback, clock);
      options_.transport(options_.url, key, body, options_.connect_timeout, options_.read_timeout, headers,
                         cancel_event, [&](const Json& event) { return collector.on_event(event); });
      auto [pcm, metadata] = collector.finish();
      diagnostics::record(request_id, "completed",
                          {{"generation", generation},
                           {"attempt", attempt + 1},
                           {"audio_bytes", static_cast<std::int64_t>(pcm.size())},
                           {"elapsed_ms", static_cast<std::int64_t>(ms_since(clock, start))}});
      return TTSChunk{pcm, metadata, generation, request_id};
    } catch (TTSStreamError& error) {
      // The error is caught by reference, so the id written here is still on it when `throw;`
      // passes it on.
      error.request_id = request_id;
      // Read once, so that the log, the usage report and the retry decision agree even if the flag
      // is set meanwhile.
      const bool now_cancelled = cancelled();
      diagnostics::record(request_id, now_cancelled ? "cancelled" : "failed",
                          failure_fields(generation, attempt + 1, &error, error.code.value_or(QString()),
                                         ms_since(clock, start)));
      // An error without a status compares unequal to 429, so this needs both the refused status
      // and the code. Nothing was synthesized, so no usage is reported, and `attempt` stays as it
      // is.
      if (error.status == 429 && error.code == QStringLiteral("busy")) {
        // Both limits apply: the number of waits and the time since the call began. When either is
        // used up, the busy error goes to the caller.
        if (busy_waits < BUSY_MAX_WAITS && clock.monotonic() <= admission_deadline) {
          ++busy_waits;
          if (wait_on(cancel_event, clock, BUSY_WAIT_S)) throw TTSStreamError(TTS_CANCELLED);
          continue;
        }
        throw;
      }
      send_usage(usage_callback, generation, chunk_text, now_cancelled);
      // A 503 on the first attempt is tried once more, and a second 503 is thrown. A 404 is thrown
      // at once, since repeating the same request would not help.
      const bool retry = (error.status && *error.status >= 500 && *error.status <= 599) ||
                         error.code == QStringLiteral("no_audio");
      if (retry && attempt == 0 && !now_cancelled) {
        attempt = 1;
        continue;
      }
      throw;
    } catch (const std::exception& other) {
      // Failures of other types, for example from the header source, end the call without a retry.
      // They are turned into a TTSStreamError, so callers have one type to handle for them.
      QString code = QStringLiteral("unknown");
      if (const auto* coded = dynamic_cast<const CodedError*>(&other); coded && is_hosted_tts_code(coded->code())) {
        code = coded->code();
      } else if (const auto* transport = dynamic_cast<const http::TransportError*>(&other)) {
        // A time-out is logged as "timeout", but that code has no row in the table, so the caller
        // gets the general message without a code. "network" has a row and keeps both.
        code = transport->kind() == http::FailureKind::timeout ? QStringLiteral("timeout") : QStringLiteral("network");
      }
      const bool now_cancelled = cancelled();
      diagnostics::record(request_id, now_cancelled ? "cancelled" : "failed",
                          failure_fields(generation, attempt + 1, nullptr, code, ms_since(clock, start)));
      send_usage(usage_callback, generation, chunk_text, now_cancelled);
      TTSStreamError error(tts_message(code), is_actionable_tts_code(code) ? std::optional<QString>(code) : std::nullopt);
      error.request_id = request_id;
      throw error;
    }
  }
  throw TTSStreamError(TTS_UNAVAILABLE_MESSAGE);  // not reached: the last attempt returns or throws
}

// ---------------------------------------------------------------------------------------------

namespace vision {

// The names "text" and "language" must match response_schema and the checks in
// VisualReader::extract. The prompt's length also enters the token estimate in report_usage, so
// editing it changes the estimated cost.
const char* const VISUAL_PROMPT =
    "Transcribe only the visible text in the supplied cropped screenshot. Preserve every visible word, punctuation, "
    "number, and line or paragraph break exactly as shown, including Hebrew and English ordering. Do not summarize, "
    "rewrite, translate, correct, infer hidden text, or add content. Do not navigate, click, scroll, invoke controls, "
    "request an action, or describe the screen. Return JSON with only text and language. language is the BCP-47 tag "
    "of the text (for example en-US, he-IL, fr-FR, ja-JP), or und when unclear.";

Json response_schema() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = {{"text", {{"type", "string"}}}, {"language", {{"type", "string"}}}};
  schema["required"] = Json::array({"text", "language"});
  schema["additionalProperties"] = false;
  // With the text asked for first, a streamed reply can yield readable words from its first
  // pieces, before the language arrives.
  schema["propertyOrdering"] = Json::array({"text", "language"});
  return schema;
}

}  // namespace vision

namespace {

constexpr char VISION_NO_KEY[] = "An API key is required to read the selected screen region.";
constexpr char VISION_NO_FRAMES[] = "Select a screen region before reading.";
constexpr char VISION_TOO_MANY[] = "Select one screen region before reading.";
constexpr char VISION_UNREADABLE[] = "The selected screen region could not be read.";
constexpr char VISION_TOO_LARGE[] = "The selected screen region is too large to read.";
constexpr char VISION_UNAVAILABLE[] = "Visual transcription is unavailable. Try again.";
constexpr char VISION_NO_TEXT[] = "Visual transcription did not return readable text.";

// A failure of the request itself (refused status, malformed stream): never leaves the client as such.
struct VisionRequestFailed : std::runtime_error {
  VisionRequestFailed() : std::runtime_error("vision request failed") {}
};

// The joined "text" strings of the first candidate's content parts, and whether the shape held them.
std::optional<std::string> reply_text(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto candidates = reply.find("candidates");
  if (candidates == reply.end() || !candidates->is_array() || candidates->empty()) return std::nullopt;
  const Json& first = (*candidates)[0];
  if (!first.is_object()) return std::nullopt;
  const auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return std::nullopt;
  const auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return std::nullopt;
  // Parts without a string are skipped. An empty list of parts therefore gives an empty string,
  // while a wrong shape gives no value at all.
  std::string out;
  for (const Json& part : *parts) {
    if (part.is_object()) {
      if (auto t = part.find("text"); t != part.end() && t->is_string()) out += t->get_ref<const std::string&>();
    }
  }
  return out;
}

// Unlike merge_usage, this looks at the top level only. A reply of the wrong shape gives an empty
// map.
Json numeric_usage(const Json& reply) {
  Json out = Json::object();
  if (!reply.is_object()) return out;
  const auto usage = reply.find("usageMetadata");
  if (usage == reply.end() || !usage->is_object()) return out;
  for (auto it = usage->begin(); it != usage->end(); ++it) {
    if (it.value().is_number() && !it.value().is_boolean()) out[it.key()] = it.value();
  }
  return out;
}

http::Headers vision_headers(bool streamed, const service::Headers& service_headers) {
  std::vector<std::pair<std::string, std::string>> fixed{{"Content-Type", "application/json"}};
  if (streamed) fixed.emplace_back("Accept", "text/event-stream");
  return merged_headers(fixed, service_headers);
}

bool ok_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

// Throws for a transport failure, a refused status or a body that is not JSON.
// VisualReader::extract turns each of these into one message, so no detail has to survive here.
VisionPost post_over(std::shared_ptr<http::Client> client) {
  return [client = std::move(client)](const QString& url, const QString&, const Json& body, double connect_timeout,
                                      double read_timeout, const service::Headers& headers,
                                      const CancelEventPtr& cancel) -> Json {
    http::Client& c = client ? *client : *http::Client::shared();
    http::Request request;
    request.method = "POST";
    request.url = to_utf8(url);
    request.body = body.dump();
    request.headers = vision_headers(false, headers);
    request.fresh_connection = true;
    request.timeout = 0;
    request.connect_timeout = connect_timeout;
    request.idle_timeout = read_timeout;
    request.cancel = cancel;
    request.max_reply_bytes = vision::MAX_REPLY_BYTES;
    const http::Response response = c.send(request);
    if (!ok_status(response.status)) throw VisionRequestFailed();
    auto parsed = json::parse(response.body);
    if (!parsed) throw VisionRequestFailed();
    return *parsed;
  };
}

VisionStream stream_generate_over(std::shared_ptr<http::Client> client) {
  return [client = std::move(client)](const QString& url, const QString&, const Json& body, double connect_timeout,
                                      double read_timeout, const service::Headers& headers,
                                      const std::shared_ptr<http::Client>& kept, const CancelEventPtr& cancel,
                                      const EventSink& sink) {
    // A kept connection serves this request and is closed at its end; libcurl sends the request
    // once more on a new connection when the kept one turns out to be closed by the server.
    http::Client& c = kept ? *kept : (client ? *client : *http::Client::shared());
    http::Request request;
    request.method = "POST";
    request.url = to_utf8(url);
    request.body = body.dump();
    request.headers = vision_headers(true, headers);
    // A prepared connection is of use only if the request may run on it, so a fresh one is
    // demanded just when none was kept.
    request.fresh_connection = !kept;
    request.close_after = true;
    request.timeout = 0;
    request.connect_timeout = connect_timeout;
    request.head_timeout = connect_timeout;  // the head within the connect time-out,
    request.idle_timeout = read_timeout;     // then each read within the read time-out
    request.cancel = cancel;
    request.max_reply_bytes = vision::MAX_REPLY_BYTES;

    long status = 0;
    bool event_stream = false;
    std::string whole;
    http::LineSplitter lines(vision::MAX_LINE_BYTES);
    Guarded guard;
    auto on_line = [&](std::string_view line) {
      if (line.rfind("data:", 0) != 0) return true;
      const std::string_view data = trim_blanks(line.substr(5));
      // The end marker is skipped and does not stop the transfer, unlike in the speech stream;
      // reading goes on until the service closes or the sink returns false.
      if (data.empty() || data == "[DONE]") return true;
      const auto object = json::parse(std::string(data));
      if (!object) throw VisionRequestFailed();
      return sink(*object);
    };
    request.on_head = [&](const http::Head& head) {
      status = head.status;
      // Returning false ends the transfer; the status is remembered and turned into the failure
      // after send().
      if (!ok_status(status)) return false;  // the body is dropped with the connection
      const auto type = http::header_value(head.headers, "Content-Type").value_or("");
      // A substring test, so a type with parameters such as "text/event-stream; charset=utf-8"
      // also counts.
      event_stream = type.find("text/event-stream") != std::string::npos;
      return true;
    };
    request.on_chunk = [&](std::string_view piece) {
      if (!event_stream) {
        whole.append(piece);
        return true;
      }
      return guard.run([&] { return lines.feed(piece, on_line); });
    };
    const http::Response response = c.send(request);
    // The consumer's own failure comes before the status test, so a cancellation thrown by the
    // sink is not replaced by a request failure.
    guard.rethrow();
    if (!ok_status(status)) throw VisionRequestFailed();
    // A service that answers with plain JSON is accepted too: the body is parsed as one object and
    // goes through the same sink. The sink's answer is ignored, since nothing follows.
    if (!event_stream) {
      const auto object = json::parse(whole);
      if (!object) throw VisionRequestFailed();
      sink(*object);
      return;
    }
    if (lines.overflowed()) throw VisionRequestFailed();
    // After a stop by the consumer, the rest in the splitter is unwanted; otherwise it may hold a
    // last line without a line end.
    if (!response.stopped) {
      guard.run([&] { return lines.finish(on_line); });
      guard.rethrow();
      if (lines.overflowed()) throw VisionRequestFailed();
    }
  };
}

// Decodes the string value of "text" from JSON that is still arriving and returns all of it so
// far. Work resumes where it stopped: scan_ is where to look for the key, value_ the next
// undecoded character, negative until the key is found. The returned reference changes with the
// next call, so copy it to keep it.
const QString& PartialText::add(const QString& piece) {
  in_ += piece;
  if (done_) return out_;
  static const QString key = QStringLiteral("\"text\"");
  const auto blank = [](QChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const qsizetype n = in_.size();
  while (value_ < 0) {
    const qsizetype at = in_.indexOf(key, scan_);
    if (at < 0) {
      // The key has six characters, so its first five may stand at the end of this input: with 20
      // characters received, the next search starts at 15. std::max keeps the position from moving
      // back or below zero on short input.
      scan_ = std::max(scan_, n - (key.size() - 1));
      return out_;
    }
    qsizetype i = at + key.size();
    while (i < n && blank(in_[i])) ++i;
    if (i == n) {
      // The input ends before it is clear what follows, so the next call starts again at this
      // match.
      scan_ = at;
      return out_;
    }
    if (in_[i] != ':') {
      // The match was a value and not a key. In {"language":"text","text":"Hi"} the first match is
      // followed by a comma, so the search goes on to the second.
      scan_ = at + 1;
      continue;
    }
    ++i;
    while (i < n && blank(in_[i])) ++i;
    if (i == n) {
      scan_ = at;
      return out_;
    }
    if (in_[i] != '"') {
      // A "text" whose value is not a string, such as a number, is passed over.
      scan_ = at + 1;
      continue;
    }
    value_ = i + 1;
  }
  const auto hex4 = [&](qsizetype at, char16_t* out) {
    bool ok = false;
    const uint v = QStringView(in_).mid(at, 4).toUInt(&ok, 16);
    // toUInt alone accepts more than four hex digits, for example a leading sign, so each
    // character is tested. The test against 127 refuses characters outside ASCII.
    for (qsizetype k = at; k < at + 4; ++k) {
      if (!isxdigit(in_[k].toLatin1()) || in_[k].unicode() > 127) ok = false;
    }
    *out = static_cast<char16_t>(v);
    return ok;
  };
  qsizetype i = value_;
  while (i < n) {
    const QChar c = in_[i];
    if (c == '"') {
      // An unescaped quote closes the value. Later pieces are still stored but no longer change
      // the result.
      done_ = true;
      break;
    }
    if (c != '\\') {
      out_ += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // the next piece completes the escape
    const QChar e = in_[i + 1];
    if (e == 'u') {
      if (i + 6 > n) break;
      char16_t unit = 0;
      if (!hex4(i + 2, &unit)) {
        // A malformed escape ends the decoding for good, and what was decoded before it stays as
        // the result.
        done_ = true;
        break;
      }
      if (QChar::isHighSurrogate(unit)) {
        // Wait for the low half; a high half without one stands for U+FFFD.
        if (i + 6 == n || (in_[i + 6] == '\\' && (i + 7 == n || (in_[i + 7] == 'u' && i + 12 > n)))) break;
        char16_t low = 0;
        if (in_[i + 6] == '\\' && in_[i + 7] == 'u' && hex4(i + 8, &low) && QChar::isLowSurrogate(low)) {
          out_ += QChar(unit);
          out_ += QChar(low);
          i += 12;
        } else {
          out_ += QChar(QChar::ReplacementCharacter);
          // Only the high half is consumed, so whatever follows, possibly another escape, is
          // decoded in its own right.
          i += 6;
        }
        continue;
      }
      // A low half that reaches this line had no high half before it, so it becomes U+FFFD as
      // well.
      out_ += QChar::isLowSurrogate(unit) ? QChar(QChar::ReplacementCharacter) : QChar(unit);
      i += 6;
      continue;
    }
    switch (e.unicode()) {
      case 'n': out_ += QChar('\n'); break;
      case 'r': out_ += QChar('\r'); break;
      case 't': out_ += QChar('\t'); break;
      case 'b': out_ += QChar(0x08); break;
      case 'f': out_ += QChar(0x0C); break;
      // A quote, a backslash and a slash stand for themselves, and so does a letter that is no
      // known escape.
      default: out_ += e; break;
    }
    i += 2;
  }
  // Points at the closing quote or at the start of an incomplete escape, so the next call neither
  // repeats nor loses a character.
  value_ = i;
  return out_;
}

QString partial_text(const QString& joined) {
  PartialText decoder;
  return decoder.add(joined);
}

// The client is settled first, because the default transports and the connection factory are built
// from it.
VisualReader::VisualReader(Options options) : options_(std::move(options)) {
  if (!options_.client) options_.client = http::Client::shared();
  if (!options_.transport) options_.transport = post_over(options_.client);
  if (!options_.stream_transport) options_.stream_transport = stream_generate_over(options_.client);
  if (!options_.connection_factory) {
    // Makes a separate client with the same options and room for one idle connection. A warm-up on
    // it leaves a connection that no other request of the shared client can take.
    options_.connection_factory = [base = options_.client] {
      http::ClientOptions o = base->options();
      o.max_idle_handles = 1;
      return std::make_shared<http::Client>(o);
    };
  }
}

// Throws std::invalid_argument for an empty or unencodable image; extract turns that into the
// message that the region could not be read.
Json VisualReader::encode_frame(const QImage& image) {
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
    throw std::invalid_argument("A non-empty cropped frame is required");
  }
  QImage sent = image;
  // Larger images are shrunk so that the longer side meets the limit, with the proportions kept;
  // smaller ones are not enlarged.
  if (std::max(image.width(), image.height()) > vision::MAX_IMAGE_SIDE) {
    sent = image.scaled(vision::MAX_IMAGE_SIDE, vision::MAX_IMAGE_SIDE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  if (!sent.save(&buffer, "JPEG", vision::JPEG_QUALITY) || jpeg.isEmpty()) {
    throw std::invalid_argument("The selected screen region could not be encoded");
  }
  return Json{{"inlineData", {{"mimeType", "image/jpeg"}, {"data", jpeg.toBase64().toStdString()}}}};
}

int VisualReader::image_token_count(const QImage& image) {
  const int w = image.width();
  const int h = image.height();
  if (w <= vision::SMALL_IMAGE_SIDE && h <= vision::SMALL_IMAGE_SIDE) return vision::IMAGE_TOKENS_SMALL;
  // Division rounded up, so a started tile counts as a whole one: a width one pixel over the tile
  // size needs two tiles across.
  const int tiles_x = (w + vision::IMAGE_TILE_PIXELS - 1) / vision::IMAGE_TILE_PIXELS;
  const int tiles_y = (h + vision::IMAGE_TILE_PIXELS - 1) / vision::IMAGE_TILE_PIXELS;
  return tiles_x * tiles_y * vision::IMAGE_TOKENS_SMALL;
}

// The prompt comes first and the images follow it in their given order, in one user message.
Json VisualReader::make_request(const std::vector<Json>& image_parts, bool streamed) {
  Json parts = Json::array({{{"text", vision::VISUAL_PROMPT}}});
  for (const Json& part : image_parts) parts.push_back(part);
  Json body = Json::object();
  body["model"] = vision::MODEL;
  body["contents"] = Json::array({{{"role", "user"}, {"parts", parts}}});
  body["generationConfig"] = {{"temperature", 0},
                              {"responseMimeType", "application/json"},
                              {"responseJsonSchema", vision::response_schema()}};
  // Added just for a streamed request; it must agree with the transport that extract picks for the
  // same flag.
  if (streamed) body["stream"] = true;
  return body;
}

// `reply` is null when the request itself failed; the estimate then rests on the prompt and the
// images, with no output tokens.
void VisualReader::report_usage(const UsageCallback& callback, int generation, const std::vector<CaptureFrame>& frames,
                                const Json* reply, const QString& status) const {
  if (!callback) return;
  try {
    double image_tokens = 0;
    for (const CaptureFrame& frame : frames) image_tokens += image_token_count(frame.image);
    // Estimated at four characters a token, rounded up: 401 characters count as 101 tokens. The
    // output text below is counted the same way.
    const double prompt_tokens = std::ceil(static_cast<double>(std::char_traits<char>::length(vision::VISUAL_PROMPT)) / 4.0);
    double output_tokens = 0;
    Json metadata = Json::object();
    if (reply != nullptr) {
      if (const auto text = reply_text(*reply)) {
        output_tokens = std::ceil(static_cast<double>(unicode::length(QString::fromStdString(*text))) / 4.0);
      }
      metadata = numeric_usage(*reply);
    }
    const records::usage::Estimate estimate =
        records::usage::estimate_visual(metadata, image_tokens, prompt_tokens, output_tokens);
    // When the cost rests on the service's own counters, the estimate is sent as null, so the
    // receiver must accept both null and a number.
    const bool reported = estimate.basis == "reported tokens";
    callback(Json{{"generation", generation},
                  {"category", "visual"},
                  {"model", vision::MODEL},
                  {"metadata", metadata},
                  {"estimate_cost", reported ? Json() : Json(estimate.cost)},
                  {"basis", to_utf8(estimate.basis)},
                  {"status", to_utf8(status)}});
  } catch (...) {
    // A failing usage callback changes nothing here.
  }
}

Json VisualReader::stream_reply(const QString& key, const Json& body, const CancelEventPtr& cancel,
                                const PartialCallback& partial) {
  std::shared_ptr<http::Client> kept;
  {
    std::lock_guard lock(warm_mutex_);  // waits for a warm-up that is still exchanging its request
    // The connection is taken out, so it serves one request. The lock ends before the request
    // starts, so warm() can prepare the next connection while this reply is still streaming.
    kept = std::move(kept_);
    kept_.reset();
  }
  const service::Headers headers = options_.headers ? options_.headers(key) : service::Headers{};
  std::string joined;
  // Stays null until an event brings a usage map; a later map replaces the earlier one as a whole.
  Json usage;
  PartialText decoder;
  QString handed;
  options_.stream_transport(options_.url, key, body, options_.connect_timeout, options_.read_timeout, headers, kept,
                            cancel, [&](const Json& object) {
                              // Thrown from inside the sink, so a cancelled stream stops at the
                              // next object; extract then sees the flag and reports the
                              // cancellation.
                              if (cancel && cancel->is_set()) throw ReaderCancelled();
                              const std::size_t before = joined.size();
                              if (const auto text = reply_text(object)) joined += *text;
                              if (object.is_object()) {
                                if (auto u = object.find("usageMetadata"); u != object.end() && u->is_object()) usage = *u;
                              }
                              // The decoder remembers earlier input, so it is given just the text
                              // that this object added.
                              const QString& now = decoder.add(QString::fromStdString(joined.substr(before)));
                              // Pieces that do not change the decoded text, such as the language
                              // at the end, cause no call. A callback that throws is not caught
                              // here: it ends the request, and extract reports it as failed.
                              if (!now.isEmpty() && now != handed) {
                                handed = now;
                                if (partial) partial(handed);
                              }
                              return true;
                            });
  // The pieces are put back into the shape of an unstreamed reply, so extract and report_usage
  // read both kinds in the same way.
  Json reply = Json::object();
  Json part = Json::object();
  part["text"] = joined;
  Json content = Json::object();
  content["parts"] = Json::array({part});
  Json candidate = Json::object();
  candidate["content"] = content;
  reply["candidates"] = Json::array({candidate});
  if (!usage.is_null()) reply["usageMetadata"] = usage;
  return reply;
}

// Reads the text of the captured region or throws: ReaderCancelled once the flag is seen,
// otherwise VisualReaderError with a sentence for the user. Checks made before the request report
// no usage.
ReaderContent VisualReader::extract(const QString& key, const std::vector<CaptureFrame>& frames, int generation,
                                    const CancelEventPtr& cancel_event, const UsageCallback& usage_callback,
                                    const PartialCallback& partial_callback) {
  const auto cancelled = [&] { return cancel_event && cancel_event->is_set(); };
  if (cancelled()) throw ReaderCancelled();
  if (key.isEmpty()) throw VisualReaderError(VISION_NO_KEY);
  if (frames.empty()) throw VisualReaderError(VISION_NO_FRAMES);
  if (static_cast<int>(frames.size()) > vision::MAX_FRAMES) throw VisualReaderError(VISION_TOO_MANY);
  std::vector<Json> parts;
  qint64 total = 0;
  for (const CaptureFrame& frame : frames) {
    try {
      parts.push_back(encode_frame(frame.image));
    } catch (const std::invalid_argument&) {
      throw VisualReaderError(VISION_UNREADABLE);
    }
    // The base64 text is four thirds of the JPEG bytes.
    total += static_cast<qint64>(parts.back()["inlineData"]["data"].get_ref<const std::string&>().size()) * 3 / 4;
  }
  // The limit holds for all frames together. The size is worked out from the padded base64, so it
  // may come out up to two bytes a frame too high: 4 bytes encode to 8 characters and count as 6.
  if (total > vision::MAX_ENCODED_BYTES) throw VisualReaderError(VISION_TOO_LARGE);
  if (cancelled()) throw ReaderCancelled();

  // The presence of a partial callback alone decides between the two paths, and the body must be
  // built to match.
  const bool streamed = static_cast<bool>(partial_callback);
  const Json body = make_request(parts, streamed);
  Json reply;
  try {
    if (streamed) {
      reply = stream_reply(key, body, cancel_event, partial_callback);
    } else {
      // This path leaves a connection prepared by warm() untouched; just the streamed path takes
      // it.
      const service::Headers headers = options_.headers ? options_.headers(key) : service::Headers{};
      reply = options_.transport(options_.url, key, body, options_.connect_timeout, options_.read_timeout, headers,
                                 cancel_event);
    }
  } catch (...) {
    // The flag decides, not the type of the exception: a connection that breaks because of the
    // cancellation must not appear to the user as a failure.
    if (cancelled()) {
      report_usage(usage_callback, generation, frames, nullptr, "cancelled");
      throw ReaderCancelled();
    }
    report_usage(usage_callback, generation, frames, nullptr, "failed");
    throw VisualReaderError(VISION_UNAVAILABLE);
  }

  // The model's JSON text must be an object with a readable "text" and a "language".
  QString text;
  QString language;
  bool readable = false;
  // Each test that fails leaves `readable` false, so a wrong shape, broken JSON, a missing
  // language and a blank or overlong text all end in the same error.
  if (const auto joined = reply_text(reply)) {
    if (const auto parsed = json::parse(*joined); parsed && parsed->is_object()) {
      const auto t = parsed->find("text");
      const auto l = parsed->find("language");
      if (t != parsed->end() && t->is_string() && l != parsed->end() && l->is_string()) {
        text = QString::fromStdString(t->get<std::string>());
        language = QString::fromStdString(l->get<std::string>());
        readable = !unicode::is_blank(text) && unicode::length(text) <= vision::MAX_TEXT_CHARS;
      }
    }
  }
  if (!readable) {
    // The service did answer here, so the reply is passed along and its token counters are
    // reported although the text is of no use.
    report_usage(usage_callback, generation, frames, &reply, "failed");
    throw VisualReaderError(VISION_NO_TEXT);
  }
  // A cancellation that comes after the reply still reports the reply's counters, but the text is
  // withheld.
  report_usage(usage_callback, generation, frames, &reply, cancelled() ? "cancelled" : "completed");
  if (cancelled()) throw ReaderCancelled();
  // A language tag that cannot be normalized does not spoil the reading; it becomes "und".
  const QString code = records::languages::normalize(language).value_or(QStringLiteral("und"));
  return ReaderContent(text, ReaderSource::visual, false, code);
}

// Opens a connection ahead of time for the next streamed extraction. It blocks for the length of
// the exchange and reports no failure.
void VisualReader::warm() {
  try {
    // Held during the whole exchange, so stream_reply waits for a warm-up in progress and then
    // uses its connection, and a second warm() finds it kept and returns.
    std::lock_guard lock(warm_mutex_);
    if (kept_) return;
    auto client = options_.connection_factory();
    http::Request request;
    request.method = "OPTIONS";
    request.url = to_utf8(options_.url);
    request.headers = {{"Origin", "vesk"}};
    // The whole warm-up is bounded by the connect time-out and reads at most a small reply.
    request.timeout = options_.connect_timeout;
    request.connect_timeout = options_.connect_timeout;
    request.max_reply_bytes = vision::WARM_REPLY_BYTES;
    // The reply's status is not looked at, because any answer shows that the connection stands. A
    // failure throws before the next line, so a client that could not connect is not kept.
    client->send(request);
    kept_ = std::move(client);
  } catch (...) {
    // Nothing is kept; the next extraction opens its own connection.
  }
}

bool VisualReader::has_kept_connection() const {
  // Waits while a warm-up is running. The answer may be out of date once the lock is released, as
  // a streamed extraction can take the connection at any time.
  std::lock_guard lock(warm_mutex_);
  return static_cast<bool>(kept_);
}

}  // namespace vesk::reader
