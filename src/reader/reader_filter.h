#pragma once
// The client side of the reader's "Skip ads and unrelated text": a `FilterSession` stands between the
// page walk, which hands it the paragraphs after the clicked one, and the backend's "reader-filter"
// function, which judges each paragraph against the clicked one. Paragraphs go out in batches that
// follow the voice; approved text comes back in page order as runs to append to the reading; on any
// failure the session falls back to reading the rest as the unfiltered reader would. Page text stays
// in memory; the log holds codes and counts only.

#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "service/account.h"
#include "service/http.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vesk::reader::filter {

using Json = json::Json;

inline const QStringList FILTER_PROCESSES = {"chrome.exe", "msedge.exe"};
inline const QStringList NO_FILTER_ROLES = {"feed", "comment", "complementary"};
inline const QStringList COMMENT_CLASS_WORDS = {"comment", "talkback", "ugc", "spcv", "reply", "review"};
inline constexpr int LOOKAHEAD = 40;
inline constexpr int REACH = 60;
inline constexpr int BATCH = 32;
inline constexpr double LINE_TIMEOUT = 5.0;
inline constexpr double IDLE_REUSE = 15.0;
inline constexpr int RUN_CHARS = 550;
inline constexpr int TITLE_CHARS = 160;
inline constexpr int START_CHARS = 800;
inline constexpr int BEFORE_CHARS = 300;
inline constexpr int CANDIDATE_CHARS = 1000;
inline constexpr double PRICE_PER_QUESTION = 0.00003;
inline constexpr const char* MODEL = "tallowby-ai/vab";
inline constexpr char NOTE[] = "Reading everything: skipping is unavailable right now";
// A reply line is read up to this many bytes; an error body up to the second bound.
inline constexpr std::size_t MAX_LINE_BYTES = 262'144;
inline constexpr std::size_t MAX_ERROR_BYTES = 8'192;
// Every wait of the session thread is at most this long.
inline constexpr double WAIT_STEP = 0.5;

// What the page walk knows of one paragraph's first text leaf.
struct RawFacts {
  double link_share = 0.0;
  bool heading = false;
  bool in_frame = false;
  QStringList roles;    // container roles of its ancestors, nearest first
  QStringList classes;  // class names of its ancestors, nearest first
  std::optional<double> x;
  std::optional<double> width;
};

class FilterError : public std::runtime_error {
 public:
  explicit FilterError(const QString& code, std::optional<int> status = std::nullopt);
  QString code;
  std::optional<int> status;
};

bool eligible_process(const std::optional<QString>& name);
bool is_comment(const RawFacts& facts);
// The facts object of the wire format for one paragraph, against the clicked paragraph's facts.
Json vab_facts(const RawFacts& facts, const RawFacts& start);
// Wakes the function and sets up TLS with an OPTIONS request on a fresh connection that is then
// closed; reads at most 1,024 bytes; never fails.
void warm(const QString& url, double timeout = 3.0, std::shared_ptr<service::http::Client> client = {});

// One keep-alive connection to the function.
class HttpTransport {
 public:
  using HeaderSource = std::function<service::Headers()>;
  HttpTransport(QString url, HeaderSource headers, double timeout = LINE_TIMEOUT, double idle_reuse = IDLE_REUSE,
                std::shared_ptr<service::http::Client> client = {}, std::shared_ptr<Clock> clock = {});

  // Posts `body` and hands each parsed reply line to `on_line` as it arrives (false stops);
  // throws FilterError.
  void post(const Json& body, const std::function<bool(const Json&)>& on_line);
  // Closes for good, from any thread, without waiting; every later `post` fails with "cancelled".
  void abort();

 private:
  QString url_;
  HeaderSource headers_;
  double timeout_;
  double idle_reuse_;
  std::shared_ptr<service::http::Client> client_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<service::http::Abort> abort_ = std::make_shared<service::http::Abort>();
  std::mutex mutex_;
  bool kept_ = false;
  double last_used_ = 0.0;
};

class FilterSession {
 public:
  // (kind, payload): "append" {"text", "paragraph"}, "judged" count, "note" NOTE, "end" map.
  using Emit = std::function<void(const QString& kind, const Json& payload)>;
  struct Options {
    Emit emit_;
    CancelEventPtr cancel;
    std::shared_ptr<HttpTransport> transport;  // empty: one built from `url` and `headers`
    QString url;
    HttpTransport::HeaderSource headers;
    int lookahead = LOOKAHEAD;
    int reach = REACH;
    int batch = BATCH;
  };
  explicit FilterSession(Options options);
  ~FilterSession();
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;

  // Walk side (the reader's pointer lane).
  bool clicked(const QString& title, const QString& text, const QString& rest, const RawFacts& facts);
  void paragraph(const QString& text, const RawFacts& facts, bool stops_unfiltered);
  void finished(bool complete);
  bool stopped() const;

  // UI side.
  void progress(int number);
  void close();
  // Waits at most `timeout` seconds for the session thread to end; true when it has.
  bool join(double timeout);
  std::optional<Json> end_now();

  bool used() const;
  bool declined() const;
  int calls() const;
  double cost() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vesk::reader::filter
