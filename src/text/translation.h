#pragma once
// The client of the backend's bounded "translate" function. Immutable units become a version-1
// request; the server's bounds are applied before anything is sent, and every reply is checked
// before a caller gets it. A failure names a code from a closed table and never carries provider
// text. Nothing here logs. Calls block on the network and belong on worker threads; one
// `Translator` serves several threads at once.

#include "core/cancel.h"
#include "core/coded_error.h"
#include "core/json.h"
#include "service/backend.h"
#include "service/http.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::text::translation {

inline const QString ENDPOINT = QStringLiteral("translate");
inline constexpr int VERSION = 1;
inline constexpr int MAX_UNITS = 8;
inline constexpr int MAX_SOURCE_CHARS = 8000;
inline constexpr int MAX_CONTEXT_CHARS = 1000;
inline constexpr int MAX_TRANSLATED_CHARS = 32000;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 262144;
inline constexpr double CONNECT_TIMEOUT = 5.0;
// The longest wait for the next byte of the reply. The whole exchange is bounded by the connect
// and the read time-outs together.
inline constexpr double ATTEMPT_TIMEOUT = 20.0;
inline const QStringList PURPOSES = {QStringLiteral("dictation"), QStringLiteral("reader")};
// The model name callers write into translation cost rows; the server chooses the model.
inline const QString MODEL = QStringLiteral("gemini-3.1-flash-lite");

const MessageTable& MESSAGES();
// The code of an error status whose reply names no known code.
QString BY_STATUS(int status);

struct TextUnit {
  QString id;
  QString text;
  bool operator==(const TextUnit&) const = default;
};

struct TranslationResult {
  QString request_id;
  QString target_language;
  std::vector<TextUnit> units;  // in the order of the request
  std::optional<qint64> input_tokens;
  std::optional<qint64> output_tokens;
};

// A failure: the code (one of the table's, else "upstream") and its sentence. `sent` tells whether
// the request may have reached the server, which may then have charged for it; `request_id` and the
// reply's token counts let the caller book that cost. Printed for a log it shows only its code.
class TranslationError : public CodedError {
 public:
  explicit TranslationError(const QString& code, bool sent = false, QString request_id = {},
                            std::optional<qint64> input_tokens = std::nullopt,
                            std::optional<qint64> output_tokens = std::nullopt);
  bool sent() const noexcept { return sent_; }
  const QString& request_id() const noexcept { return request_id_; }
  const std::optional<qint64>& input_tokens() const noexcept { return input_tokens_; }
  const std::optional<qint64>& output_tokens() const noexcept { return output_tokens_; }

 private:
  bool sent_;
  QString request_id_;
  std::optional<qint64> input_tokens_;
  std::optional<qint64> output_tokens_;
};

// A reply that is not HTTP at all; callers treat it as "upstream".
class NotHttpReply : public std::runtime_error {
 public:
  NotHttpReply() : std::runtime_error("reply is not HTTP") {}
};

// (URL, headers, body, connect time-out, read time-out) -> (status, the parsed JSON body or
// nothing). A failure to connect, send or read is thrown (`http::TransportError`).
using TranslateReply = std::pair<int, std::optional<json::Json>>;
using TranslateTransport = std::function<TranslateReply(const QString& url, const service::Headers& headers,
                                                        const json::Json& body, double connect_timeout,
                                                        double read_timeout)>;

// The plain transport over the process's HTTP client: connecting and sending within the connect
// time-out, at most the read time-out between bytes of the reply, the whole exchange within both.
// A body over MAX_RESPONSE_BYTES or not UTF-8 JSON gives the status with nothing.
TranslateReply post(const QString& url, const service::Headers& headers, const json::Json& body,
                     double connect_timeout, double read_timeout);
TranslateTransport post_over(std::shared_ptr<service::http::Client> client);

// The local estimate in US dollars (missing counts cost nothing).
double translation_cost(std::optional<qint64> input_tokens, std::optional<qint64> output_tokens);

class Translator {
 public:
  explicit Translator(std::shared_ptr<const service::backend::Backend> backend, TranslateTransport transport = post,
                      double connect_timeout = CONNECT_TIMEOUT, double timeout = ATTEMPT_TIMEOUT);

  // One attempt; throws `TranslationError`. The cancel event is read before sending, after a failed
  // exchange and after the reply; it never interrupts a request in flight.
  TranslationResult translate(const std::vector<TextUnit>& units, const QString& purpose,
                              const QString& source_language, const QString& target_language,
                              const QString& context_before = {}, const QString& context_after = {},
                              CancelEventPtr cancel = CancelEvent::make()) const;

 private:
  std::shared_ptr<const service::backend::Backend> backend_;
  TranslateTransport transport_;
  double connect_timeout_;
  double timeout_;
};

}  // namespace vesk::text::translation
