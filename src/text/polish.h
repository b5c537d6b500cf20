#pragma once
// Polish: a finished dictation rewritten in the style the owner picked.
//
// The `Polisher` is the client of the backend's "polish" function. One attempt is bounded by one
// deadline from before its headers are built to the last byte of the reply, watches a cancel event,
// and ends in a `PolishResult` or a `PolishError` whose code comes from a closed table, which tells
// whether the request went out and carries the token counts the caller books a cost row with.
//
// The reply checks decide whether a rewrite may replace the dictated words: it must not be blank,
// must keep the passage's script, stay within the style's length bounds, keep every link, address,
// number and protected term, keep the line structure and keep the meaning words (module
// `meaning_words`). Nothing here logs or stores text.

#include "core/cancel.h"
#include "core/clock.h"
#include "core/coded_error.h"
#include "service/backend.h"
#include "service/polish_exchange.h"
#include "text/polish_styles.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vesk::text::polish {

inline const QString ENDPOINT = QStringLiteral("polish");
inline constexpr int VERSION = 1;
// The model named in Polish cost rows; the server chooses the model.
inline const QString MODEL = QStringLiteral("gemini-3.1-flash-lite");
inline constexpr qsizetype MAX_CHARS = 8000;
inline constexpr qsizetype MAX_PROTECTED = 50;
inline constexpr qsizetype MAX_TERM_CHARS = 64;
inline constexpr std::size_t MAX_RESPONSE_BYTES = service::polish_exchange::MAX_RESPONSE_BYTES;
inline constexpr double CONNECT_TIMEOUT = service::polish_exchange::CONNECT_TIMEOUT;
inline constexpr long long PROMPT_TOKENS = 360;
inline constexpr double DEFAULT_TIMEOUT = 8.0;

const MessageTable& MESSAGES();
// The code of an error status whose reply names no code of the table ("upstream" for the rest).
QString BY_STATUS(int status);
// Refusals before the provider is called: by the reply's code, or by its status.
bool pre_provider_code(const QString& code);
bool pre_provider_status(int status);

struct PolishResult {
  QString request_id;
  QString text;  // the rewrite exactly as returned
  std::optional<long long> input_tokens;
  std::optional<long long> output_tokens;
  std::optional<long long> thinking_tokens;
};

class PolishError : public CodedError {
 public:
  // An unknown code becomes "upstream"; the message is the code's sentence.
  explicit PolishError(const QString& code, bool sent = false, QString request_id = {},
                       std::optional<long long> input_tokens = std::nullopt,
                       std::optional<long long> output_tokens = std::nullopt, bool estimated = false);

  bool sent() const noexcept { return sent_; }
  const QString& request_id() const noexcept { return request_id_; }
  std::optional<long long> input_tokens() const noexcept { return input_tokens_; }
  std::optional<long long> output_tokens() const noexcept { return output_tokens_; }
  bool estimated() const noexcept { return estimated_; }

  // The code's sentence.
  const char* what() const noexcept override { return sentence_.c_str(); }
  // What a log may show: "PolishError: <code>".
  std::string log_text() const { return "PolishError: " + code().toStdString(); }

 private:
  bool sent_;
  QString request_id_;
  std::optional<long long> input_tokens_;
  std::optional<long long> output_tokens_;
  bool estimated_;
  std::string sentence_;
};

struct TokenCounts {
  long long input = 0;
  long long output = 0;
};
// The counts assumed for a sent attempt without the server's: a third of the passage's length in
// characters, rounded up, out; the same plus `PROMPT_TOKENS` in.
TokenCounts estimated_tokens(const QString& text);

// The attempt's budget in whole seconds for a passage of `words` words: 3, plus 1 for every full
// 150 words, at most 8 (a negative count counts as 0).
int polish_timeout(long long words);

// The local estimate in US dollars, at the translation prices.
double polish_cost(std::optional<double> input_tokens, std::optional<double> output_tokens);

class Polisher {
 public:
  // `transport` empty: the exchange of `service::polish_exchange` over the system's trust store and
  // `clock`; `clock` empty: the system's monotonic clock.
  explicit Polisher(std::shared_ptr<const service::backend::Backend> backend,
                    service::polish_exchange::Transport transport = {}, std::shared_ptr<Clock> clock = {});

  // One attempt; blocks on the network, so it belongs on a worker thread. Only `PolishError` leaves.
  PolishResult polish(const QString& text, const QString& style, const QString& language,
                      const QStringList& protected_ = {}, double timeout = DEFAULT_TIMEOUT,
                      CancelEventPtr cancel = {}) const;

 private:
  std::shared_ptr<const service::backend::Backend> backend_;
  service::polish_exchange::Transport transport_;
  std::shared_ptr<Clock> clock_;
};

// ---- The reply checks ----

// Length bounds of a style, as fractions of the dictated passage's length.
struct LengthBounds {
  double low = 0.5;
  double high = 1.6;
};
inline constexpr LengthBounds DEFAULT_LENGTH{0.5, 1.6};
LengthBounds LENGTH(const QString& style);
inline constexpr qsizetype SHORT_SLACK = 40;

// This module's white space (30 characters) and what is left after stripping it from both ends.
bool is_polish_space(char32_t c);
QString strip(const QString& text);
bool is_blank(const QString& text);

// The terms sent with a request: the word list's terms (in order) that are non-blank, at most
// `MAX_TERM_CHARS` long, occur in the passage (case-sensitive) and are new; the first
// `MAX_PROTECTED` of them.
QStringList protected_terms(const QString& text, const QStringList& terms);

// The script that decides the script check ("Hebrew", "Han", ...), or nothing.
std::optional<QString> reply_script(const QString& text);

// The items a rewrite must keep ("link:…", "email:…", "number:…", "term:…") with their counts.
std::map<QString, int> must_keep(const QString& text, const QStringList& protected_ = {});

// Whole-word occurrences of `term` in `text` (case-sensitive; no letter, mark or number beside it).
int term_count(const QString& text, const QString& term);

// Nothing when the rewrite is usable, else "empty", "script", "length", "kept", "structure" or
// "meaning". A lists file that is missing or malformed throws `meaning_words::ListsError`: a broken
// file never lets a rewrite through.
std::optional<QString> check_reply(const QString& original, const QString& polished, const QString& style,
                                   const QString& language, const QStringList& protected_ = {});

}  // namespace vesk::text::polish
