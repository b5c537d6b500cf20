/*
 * Has a remote function judge the paragraphs that follow a clicked one and hands the approved text
 * on for reading. `clicked` starts the session thread; `paragraph` and `finished` feed it from the
 * page walk, and `progress` tells it how far playback has come, which makes room for more batches.
 * The thread sends a batch through `HttpTransport::post`, takes one answer line per paragraph in
 * order, and then a summary line. If judging fails, the remaining paragraphs are read unfiltered.
 * `State` is shared with the thread, its fields guarded by one mutex, and its `ended` flag lets
 * only one end result out.
 */
#include "reader/reader_filter.h"

#include "core/crash_log.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "text/hosted_frame.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vesk::reader::filter {

namespace http = service::http;

namespace {

// The codes a failed session may end with; a server code outside them becomes "upstream".
const QStringList KNOWN_CODES = {"cancelled", "timeout", "network", "truncated", "order",
                                 "provider",  "internal", "expired", "limit",    "upstream"};

QString cut(const QString& text, int count) { return unicode::left(text, count); }

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

// `status` is set only for a reply with an HTTP status other than 200. `request` relies on this to
// tell a refusal by the server from a stream that broke off.
FilterError::FilterError(const QString& code_, std::optional<int> status_)
    : std::runtime_error("reader filter: " + code_.toStdString()), code(code_), status(status_) {}

// A process without a known name is not eligible. The name is lowercased first, so entries of
// FILTER_PROCESSES must be in lower case to match.
bool eligible_process(const std::optional<QString>& name) {
  return name && FILTER_PROCESSES.contains(name->toLower());
}

// Roles must match an entry exactly, while a class name matches when it contains one of the words
// anywhere, whatever the case of the class name.
bool is_comment(const RawFacts& facts) {
  for (const QString& role : facts.roles) {
    if (NO_FILTER_ROLES.contains(role)) return true;
  }
  for (const QString& name : facts.classes) {
    const QString lower = name.toLower();
    for (const QString& word : COMMENT_CLASS_WORDS) {
      if (lower.contains(word)) return true;
    }
  }
  return false;
}

Json vab_facts(const RawFacts& facts, const RawFacts& start) {
  Json out = Json::object();
  // The comparison functions give no useful result for NaN, so a share that isn't finite becomes 0
  // before clamping. It is then rounded to two decimals: 0.4567 is sent as 0.46.
  const double share = std::isfinite(facts.link_share) ? std::clamp(facts.link_share, 0.0, 1.0) : 0.0;
  out["share_of_text_in_links"] = std::nearbyint(share * 100.0) / 100.0;
  out["is_heading"] = facts.heading;
  out["inside_embedded_frame"] = facts.in_frame;
  Json roles = Json::array();
  for (int i = 0; i < std::min<qsizetype>(6, facts.roles.size()); ++i) roles.push_back(utf8(facts.roles[i]));
  out["containers"] = roles;
  Json classes = Json::array();
  for (int i = 0; i < std::min<qsizetype>(5, facts.classes.size()); ++i) classes.push_back(utf8(cut(facts.classes[i], 40)));
  out["css_classes"] = classes;
  // The paragraph's centre may lie up to 40 outside the start's column. For a start at x = 100
  // with width 600 the accepted centres run from 60 to 740, so a paragraph at 680 with width 100
  // (centre 730) is inside. Null means unknown, which is not the same as false.
  if (facts.x && start.x && start.width && *start.width != 0) {
    const double centre = *facts.x + facts.width.value_or(0.0) / 2.0;
    out["same_column_as_article_start"] = centre >= *start.x - 40.0 && centre <= *start.x + *start.width + 40.0;
  } else {
    out["same_column_as_article_start"] = nullptr;
  }
  return out;
}

// `send` returns only with a reply or a failure, so this can hold up its caller; the reply itself
// is ignored.
void warm(const QString& url, double timeout, std::shared_ptr<http::Client> client) {
  try {
    http::Client& c = client ? *client : *http::Client::shared();
    http::Request request;
    request.method = "OPTIONS";
    request.url = utf8(url);
    request.fresh_connection = true;
    request.timeout = timeout;
    request.connect_timeout = timeout;
    request.max_reply_bytes = 1024;
    c.send(request);
  } catch (...) {
    // Waking the function is only a head start.
  }
}

HttpTransport::HttpTransport(QString url, HeaderSource headers, double timeout, double idle_reuse,
                             std::shared_ptr<http::Client> client, std::shared_ptr<Clock> clock)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      timeout_(timeout),
      idle_reuse_(idle_reuse),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  // A client of its own, so that its one pooled connection is this transport's kept connection.
  http::ClientOptions options = client ? client->options() : http::ClientOptions{};
  // Only the options are taken over from the client passed in, not its connections.
  options.max_idle_handles = 1;
  client_ = std::make_shared<http::Client>(options);
}

void HttpTransport::abort() {
  std::lock_guard lock(mutex_);
  // Done under the same lock as the end of `post`, so that a post finishing at this moment can't
  // mark the connection as kept again. Nothing here resets the abort flag: later posts on this
  // transport end with "cancelled".
  kept_ = false;
  abort_->abort();  // never blocks: a read in progress ends at once
}

// Sends one batch and calls `on_line` for each JSON line while the reply is still arriving. It
// returns normally after a 200 reply read to its end or stopped by `on_line`; other outcomes are
// thrown, and an exception from `on_line` reaches the caller unchanged.
void HttpTransport::post(const Json& body, const std::function<bool(const Json&)>& on_line) {
  bool fresh = true;
  {
    std::lock_guard lock(mutex_);
    if (abort_->aborted()) throw FilterError("cancelled");
    // A kept connection idle for too long is not reused.
    if (kept_ && clock_->monotonic() - last_used_ <= idle_reuse_) fresh = false;
    // Cleared before sending and set again only after a complete reply, so a post that fails
    // midway makes the next one ask for a new connection.
    kept_ = false;
  }
  http::Request request;
  request.method = "POST";
  request.url = utf8(url_);
  request.body = body.dump();
  try {
    http::check_url(request.url);
    // Asked for on each post, so that a header value may change between two batches.
    const service::Headers given = headers_ ? headers_() : service::Headers{};
    for (const auto& [name, value] : given) request.headers.emplace_back(utf8(name), utf8(value));
  } catch (const http::TransportError&) {
    throw FilterError("network");
  } catch (...) {
    throw FilterError("network");  // a header source that fails, as when nobody is signed in
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/x-ndjson");
  request.headers.emplace_back("X-Vesk-Request-Id", utf8(text::hosted::new_request_id()));
  request.replace_connection = fresh;
  request.max_idle_age = idle_reuse_;
  request.timeout = 0;
  // The transport's timeout goes to connecting and to idle time, not to the request as a whole,
  // because a batch's answers may keep arriving for longer than that.
  request.connect_timeout = timeout_;
  request.idle_timeout = timeout_;
  request.abort = abort_;

  long status = 0;
  std::string error_body;
  // An exception from a line handler is parked here and the transfer stopped. It is rethrown after
  // `send`, ahead of whatever error `send` reports for the stopped transfer, so the real cause
  // isn't lost.
  std::exception_ptr failure;
  bool consumer_stopped = false;
  http::LineSplitter lines(MAX_LINE_BYTES);
  auto on_text_line = [&](std::string_view line) {
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // Blank lines are skipped, but a line that isn't valid JSON fails the whole post.
    if (t.empty()) return true;
    const auto parsed = json::parse(std::string(t));
    if (!parsed) throw FilterError("network");
    if (!on_line(*parsed)) {
      consumer_stopped = true;
      return false;
    }
    return true;
  };
  request.on_head = [&](const http::Head& head) {
    status = head.status;
    return true;
  };
  request.on_chunk = [&](std::string_view piece) {
    // The body of an error reply is not a stream of answers. It is gathered up to MAX_ERROR_BYTES,
    // and the transfer stops once that is full.
    if (status != 200) {
      error_body.append(piece.substr(0, MAX_ERROR_BYTES - std::min(MAX_ERROR_BYTES, error_body.size())));
      return error_body.size() < MAX_ERROR_BYTES;
    }
    try {
      return lines.feed(piece, on_text_line);
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  http::Response response;
  try {
    response = client_->send(request);
  } catch (const http::TransportError& e) {
    if (failure) std::rethrow_exception(failure);
    if (e.kind() == http::FailureKind::aborted) throw FilterError("cancelled");
    if (e.kind() == http::FailureKind::timeout) throw FilterError("timeout");
    throw FilterError("network");
  }
  if (failure) std::rethrow_exception(failure);
  if (status != 200) {
    // The server's own code is used only when it is on the known list; other codes, or a body that
    // doesn't parse, give "upstream".
    QString code = QStringLiteral("upstream");
    if (const auto parsed = json::parse(error_body); parsed && parsed->is_object()) {
      if (auto it = parsed->find("code"); it != parsed->end() && it->is_string()) {
        const QString named = QString::fromStdString(it->get<std::string>());
        if (KNOWN_CODES.contains(named)) code = named;
      }
    }
    throw FilterError(code, static_cast<int>(status));
  }
  if (lines.overflowed()) throw FilterError("network");
  // Delivers a last line that came without a line break. After a stopped transfer the remainder
  // may be half a line, so it is left alone.
  if (!response.stopped) {
    try {
      lines.finish(on_text_line);
    } catch (...) {
      std::rethrow_exception(std::current_exception());
    }
    if (lines.overflowed()) throw FilterError("network");
  }
  if (!response.stopped && !consumer_stopped) {
    // Read to its end: the connection stays for the next batch.
    std::lock_guard lock(mutex_);
    // Checked under the lock that `abort` takes, so an aborted connection is not marked for reuse.
    if (!abort_->aborted()) {
      kept_ = true;
      last_used_ = clock_->monotonic();
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct Paragraph {
  QString text;
  RawFacts facts;
  // Matters only to `fall_back`, which ends just before such a paragraph; the judged path pays no
  // attention to it.
  bool stops_unfiltered = false;
};

// Held by shared pointer from both the session and its thread, so a detached thread still has
// valid state after the session object is gone.
struct FilterSession::State {
  Emit emit_;
  CancelEventPtr cancel;
  std::shared_ptr<HttpTransport> transport;
  int lookahead = LOOKAHEAD;
  int reach = REACH;
  int batch = BATCH;

  // Atomic because `stopped`, `used` and `declined` read these flags without taking the mutex.
  std::atomic<bool> used{false};
  std::atomic<bool> declined{false};
  std::atomic<bool> stop_walk{false};
  std::atomic<bool> thread_done{false};

  mutable std::mutex mutex;
  std::condition_variable changed;
  QString title;
  QString start_text;
  RawFacts start_facts;
  std::vector<Paragraph> paragraphs;
  bool walk_done = false;
  // Paragraph numbers start at 1. `sent` is the highest number put into a request and `handled`
  // the highest one decided, so paragraph n sits at index n - 1 and `paragraphs[handled]` is the
  // next undecided one.
  int sent = 0;
  int handled = 0;
  std::vector<int> approved;
  int playing = 0;
  // The value the function returned in its last summary, sent back with each later request. Empty
  // before the first summary and after the function has reported it expired.
  std::optional<QString> reading;
  // Estimated price of a request whose summary hasn't come yet. The end result adds it to `cost`,
  // so a batch broken off midway still counts.
  double inflight = 0.0;
  bool ended = false;
  int calls = 0;
  double cost = 0.0;

  // The session thread's own run of approved text.
  QString run;
  // Number of the last paragraph in `run`, passed along with the text. Both belong to the session
  // thread and need no lock.
  int run_last = 0;

  std::mutex done_mutex;
  std::condition_variable done_cv;

  bool is_cancelled() const { return cancel && cancel->is_set(); }

  void emit_event(const QString& kind, const Json& payload) {
    try {
      if (emit_) emit_(kind, payload);
    } catch (...) {
      // The reader's handler is its own concern.
    }
  }

  void hand_on() {
    // Safe to call at any boundary: with nothing gathered, no event goes out.
    if (run.isEmpty()) return;
    emit_event("append", Json{{"text", utf8(run)}, {"paragraph", run_last}});
    run.clear();
  }

  void add_to_run(int number, const QString& text) {
    run += "\n" + text;
    run_last = number;
    if (unicode::length(run) >= RUN_CHARS) hand_on();
  }

  // The mutex must be held. Counts text already asked for or approved but not yet reached by
  // playback: with sent 8, handled 5, approved 1, 2, 4 and 5, and playing 2, it is 3 undecided
  // plus 2 ahead, so 5.
  int owed_locked() const {
    const int pending = sent - handled;
    const int ahead = static_cast<int>(std::count_if(approved.begin(), approved.end(), [&](int n) { return n > playing; }));
    return pending + ahead;
  }

  enum class Next { batch, done, cancelled };
  // The next batch as (first, count), or why there is none.
  Next next_batch(int* first, int* count, bool* last) {
    std::unique_lock lock(mutex);
    while (true) {
      if (is_cancelled()) return Next::cancelled;
      const int received = static_cast<int>(paragraphs.size());
      // Three limits apply: paragraphs received but not sent, the lookahead still free, and the
      // distance of `sent` from playback. With 10 received, 4 sent, 3 owed, lookahead 6, reach 20
      // and playing 2, room is min(6, 3, 18) = 3. The reach limit still holds when most paragraphs
      // are refused and add nothing to the owed count.
      const int room = std::min({received - sent, lookahead - owed_locked(), reach - (sent - playing)});
      // The very first request carries a single paragraph, so that its answer and the function's
      // reading value come back before larger batches go out. `last` is true only if the walk has
      // finished and this batch takes the final paragraph.
      if (room > 0) {
        *first = sent + 1;
        *count = (!reading && sent == 0) ? 1 : std::min(room, batch);
        *last = walk_done && sent + *count == received;
        return Next::batch;
      }
      // Reached when the walk finished only after its final paragraph had been sent, so no batch
      // could carry the `last` flag.
      if (walk_done && sent == received) return Next::done;
      // The wait is timed because the cancel event may be set by its owner without a notification
      // here; the loop then notices within one step.
      changed.wait_for(lock, std::chrono::duration<double>(WAIT_STEP));
    }
  }

  Json body_for(int first, int count, bool last) {
    // Building the body also moves `sent` forward and sets the estimate, in one locked step before
    // the post, since answers are checked against `sent`.
    std::lock_guard lock(mutex);
    Json body = Json::object();
    body["reading"] = reading ? Json(utf8(*reading)) : Json(nullptr);
    body["title"] = utf8(cut(title, TITLE_CHARS));
    body["start"] = utf8(cut(start_text, START_CHARS));
    Json before = Json::array();
    if (count > 0) {
      // Up to two earlier paragraphs go along as context: a batch starting at 5 brings 3 and 4,
      // one starting at 1 brings none.
      for (int n = std::max(1, first - 2); n < first; ++n) before.push_back(utf8(cut(paragraphs[n - 1].text, BEFORE_CHARS)));
    }
    body["before"] = before;
    Json list = Json::array();
    for (int n = first; n < first + count; ++n) {
      const Paragraph& p = paragraphs[static_cast<std::size_t>(n - 1)];
      list.push_back(Json{{"i", n}, {"text", utf8(cut(p.text, CANDIDATE_CHARS))}, {"facts", vab_facts(p.facts, start_facts)}});
    }
    body["paragraphs"] = list;
    body["last"] = last;
    // The closing request has first = sent + 1 and count 0, which leaves `sent` as it is.
    sent = std::max(sent, first + count - 1);
    inflight = count * PRICE_PER_QUESTION;
    return body;
  }

  // One request; the summary's stop ("" for none).
  QString request(int first, int count, bool last) {
    bool retried = false;
    while (true) {
      // Rebuilt on each pass, so that the retry goes out without the expired reading value.
      const Json body = body_for(first, count, last);
      bool summary = false;
      QString stop;
      try {
        transport->post(body, [&](const Json& line) {
          if (is_cancelled()) throw FilterError("cancelled");
          if (summary || !line.is_object()) return true;
          if (line.contains("i")) {
            const Json& i = line["i"];
            std::unique_lock lock(mutex);
            // Answers must come without gaps or repeats: with `handled` at 4 only 5 is accepted,
            // and only if it has been sent. Anything else fails the batch, because text would
            // otherwise be read out of order or twice.
            if (!i.is_number_integer() || i.get<std::int64_t>() != handled + 1 ||
                i.get<std::int64_t>() > static_cast<std::int64_t>(paragraphs.size()) || i.get<std::int64_t>() > sent) {
              throw FilterError("order");
            }
            const int n = static_cast<int>(i.get<std::int64_t>());
            // Only a JSON false refuses a paragraph; a missing or different value lets it through.
            const bool read = line.value("read", Json(true)) != Json(false);
            handled = n;
            // Copied while locked, because `paragraph` may add to the vector and move its
            // contents.
            const QString text = paragraphs[static_cast<std::size_t>(n - 1)].text;
            if (read) approved.push_back(n);
            // Released before the run is handed on, so the event handler can call back into the
            // session without a deadlock.
            lock.unlock();
            changed.notify_all();
            if (read) {
              add_to_run(n, text);
            } else {
              // A refused paragraph closes the run before it, so one "append" event doesn't span a
              // gap.
              hand_on();
            }
            return true;
          }
          if (line.contains("reading")) {
            summary = true;
            std::lock_guard lock(mutex);
            const Json& r = line["reading"];
            // A summary without a usable value leaves the earlier one in place.
            if (r.is_string() && !r.get<std::string>().empty()) reading = QString::fromStdString(r.get<std::string>());
            if (const auto c = line.find("calls"); c != line.end() && c->is_number() && !c->is_boolean()) {
              calls += static_cast<int>(c->get<double>());
            }
            if (const auto c = line.find("cost_usd"); c != line.end() && c->is_number() && !c->is_boolean()) {
              const double v = c->get<double>();
              // Negative amounts count as 0, so the total can't fall.
              if (std::isfinite(v)) cost += std::max(0.0, v);
            }
            // The reported cost has been added by now; keeping the estimate would count this batch
            // twice.
            inflight = 0.0;
            if (const auto s = line.find("stop"); s != line.end() && s->is_string()) stop = QString::fromStdString(s->get<std::string>());
          }
          return true;
        });
      } catch (const FilterError& e) {
        // A reply with an error status brought no answers, so its estimate is dropped. After a
        // timeout or a broken stream the estimate stays, as the work may have been charged.
        if (e.status) {
          std::lock_guard lock(mutex);
          inflight = 0.0;
        }
        // Tried once more without the reading value. Moving `sent` back to first - 1 returns the
        // counters to where they were before the batch; `handled` hasn't moved, since a refused
        // request delivers no answer lines.
        if (e.status && e.code == "expired" && count > 0 && !retried) {
          retried = true;
          std::lock_guard lock(mutex);
          reading.reset();
          sent = first - 1;
          continue;
        }
        // Returned as a stop reason and not thrown, so reaching the limit ends the session as
        // completed and doesn't start the unfiltered fallback.
        if (e.status && e.code == "limit") return QStringLiteral("limit");
        throw;
      }
      // A stream that ends without its summary was cut short, even if its answers looked complete.
      if (!summary) throw FilterError("truncated");
      // The rest of the batch goes out now, even below RUN_CHARS, so that it doesn't wait for the
      // next batch.
      hand_on();
      emit_event("judged", count);
      // Thrown after the approved text has been handed on; it leads to the unfiltered fallback.
      if (stop == "failed") throw FilterError("provider");
      return stop;
    }
  }

  // The judging loop's result: "end", "streak", "limit" or "cancelled".
  QString judge() {
    while (true) {
      int first = 0;
      int count = 0;
      bool last = false;
      const Next next = next_batch(&first, &count, &last);
      if (next == Next::cancelled) return QStringLiteral("cancelled");
      if (next == Next::done) {
        bool has_reading = false;
        {
          std::lock_guard lock(mutex);
          has_reading = reading.has_value();
        }
        // Only a function that has given out a reading value gets the closing request, which has
        // no paragraphs and `last` set.
        if (has_reading) {
          try {
            int sent_now = 0;
            {
              std::lock_guard lock(mutex);
              sent_now = sent;
            }
            request(sent_now + 1, 0, true);
          } catch (...) {
            // The closing request is a courtesy to the function.
          }
        }
        return QStringLiteral("end");
      }
      const QString stop = request(first, count, last);
      if (stop == "streak" || stop == "limit") {
        // Makes `stopped` true, which tells the page walk that no further paragraphs are needed.
        stop_walk = true;
        return stop;
      }
      // This batch already told the function that it was the last, so no closing request follows.
      if (last) return QStringLiteral("end");
    }
  }

  // Reads on without judgement from the first undecided paragraph, so nothing already approved is
  // repeated and nothing already refused comes back. With `handled` at 4 it begins at paragraph 5.
  // It goes on as new paragraphs arrive until the walk is done, a paragraph is marked
  // `stops_unfiltered` or the session is cancelled.
  void fall_back() {
    hand_on();
    emit_event("note", NOTE);
    while (!is_cancelled()) {
      std::unique_lock lock(mutex);
      const int received = static_cast<int>(paragraphs.size());
      if (handled < received) {
        const Paragraph p = paragraphs[static_cast<std::size_t>(handled)];
        if (p.stops_unfiltered) break;
        const int n = ++handled;
        // As in `request`, the handler must not run under the lock.
        lock.unlock();
        add_to_run(n, p.text);
        continue;
      }
      if (walk_done) break;
      changed.wait_for(lock, std::chrono::duration<double>(WAIT_STEP));
    }
    stop_walk = true;
    hand_on();
  }

  void finish(const QString& status, const QString& reason) {
    hand_on();
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    // Sent while the mutex is held, unlike the other events. A handler of "end" must therefore not
    // call `paragraph`, `progress`, `cost`, `calls` or `end_now` directly, as the mutex isn't
    // recursive.
    emit_event("end", Json{{"status", utf8(status)}, {"reason", utf8(reason)}, {"calls", calls}, {"cost", cost + inflight}});
  }

  // Turns each way of ending into a status and a reason, then reports through `finish`. An
  // exception leaving the thread would terminate the process, which is why the fallback has its
  // own catch blocks.
  void run_session() {
    QString status = QStringLiteral("completed");
    QString reason;
    try {
      reason = judge();
      if (is_cancelled()) status = QStringLiteral("cancelled");
    } catch (const FilterError& e) {
      // Cancelling aborts the transfer, which surfaces here as an error; the flag tells it from a
      // real failure, so no fallback starts.
      if (is_cancelled()) {
        status = QStringLiteral("cancelled");
        reason = QStringLiteral("cancelled");
      } else {
        log::warning(QStringLiteral("reader filter failed: %1 (status %2)")
                         .arg(e.code, e.status ? QString::number(*e.status) : QStringLiteral("None")));
        status = QStringLiteral("failed");
        reason = e.code;
        try {
          fall_back();
        } catch (...) {
        }
      }
    } catch (...) {
      log::error("reader filter: unexpected failure\n" + crash_log::format_stack(crash_log::stack_of(std::current_exception())));
      status = QStringLiteral("failed");
      reason = QStringLiteral("internal");
      if (!is_cancelled()) {
        try {
          fall_back();
        } catch (...) {
        }
      }
    }
    finish(status, reason);
  }
};

FilterSession::FilterSession(Options options) : state_(std::make_shared<State>()) {
  state_->emit_ = std::move(options.emit_);
  // A cancel event passed in is shared with its owner: setting it there stops the session, and
  // `close` sets it for everyone who holds it.
  state_->cancel = options.cancel ? options.cancel : CancelEvent::make();
  state_->transport = options.transport ? options.transport
                                        : std::make_shared<HttpTransport>(options.url, options.headers);
  state_->lookahead = options.lookahead;
  state_->reach = options.reach;
  state_->batch = options.batch;
}

// Waits at most about a second. If the thread is still busy it is detached and may yet call the
// event handler, so the handler must not depend on objects that die with the session.
FilterSession::~FilterSession() {
  if (thread_.joinable()) {
    close();
    if (join(1.0) && thread_.joinable()) {
      thread_.join();
    } else if (thread_.joinable()) {
      thread_.detach();  // it holds only the shared state
    }
  }
}

// Call at most once per session: there is one thread member, and the counters are never reset for
// another start. A false result means that no thread was started and no event sent.
bool FilterSession::clicked(const QString& title, const QString& text, const QString& rest, const RawFacts& facts) {
  State& s = *state_;
  if (s.is_cancelled() || is_comment(facts)) {
    s.declined = true;
    return false;
  }
  {
    std::lock_guard lock(s.mutex);
    s.used = true;
    s.title = title;
    s.start_text = text;
    s.start_facts = facts;
  }
  // The rest of the clicked text goes out unjudged as paragraph 0. This happens before the thread
  // starts, so it comes ahead of all judged text.
  if (!rest.isEmpty()) s.emit_event("append", Json{{"text", utf8(rest)}, {"paragraph", 0}});
  thread_ = spawn_thread(QStringLiteral("Vesk reader filter"), [state = state_] {
    state->run_session();
    {
      std::lock_guard lock(state->done_mutex);
      // Set under the mutex that `join` waits with, so the notification can't slip in between its
      // test and its wait.
      state->thread_done = true;
    }
    state->done_cv.notify_all();
  });
  return true;
}

// The order of calls fixes the numbering: the first paragraph is number 1, and answers and
// progress refer to these numbers.
void FilterSession::paragraph(const QString& text, const RawFacts& facts, bool stops_unfiltered) {
  {
    std::lock_guard lock(state_->mutex);
    state_->paragraphs.push_back({text, facts, stops_unfiltered});
  }
  state_->changed.notify_all();
}

void FilterSession::finished(bool) {
  {
    std::lock_guard lock(state_->mutex);
    // Needed for a normal end, since the thread otherwise keeps waiting for more paragraphs.
    state_->walk_done = true;
  }
  state_->changed.notify_all();
}

bool FilterSession::stopped() const { return state_->is_cancelled() || state_->stop_walk; }

void FilterSession::progress(int number) {
  {
    std::lock_guard lock(state_->mutex);
    // Playback only counts forwards; an older or repeated number changes nothing and wakes nobody.
    if (number <= state_->playing) return;
    state_->playing = number;
  }
  state_->changed.notify_all();
}

void FilterSession::close() {
  // The flag must be set before the transfer is aborted. The other way round, the thread could
  // take the abort for a failure and begin reading unfiltered.
  state_->cancel->set();
  state_->changed.notify_all();
  // The transport's abort never blocks, so it needs no thread of its own.
  state_->transport->abort();
}

bool FilterSession::join(double timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(state_->done_mutex);
  // A negative timeout counts as 0 and merely tests whether the thread is done. The flag is the
  // thread's last real step, so the join that follows is short.
  const bool done = state_->done_cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                                             [&] { return state_->thread_done.load(); });
  lock.unlock();
  if (done && thread_.joinable()) thread_.join();
  return done;
}

// Ends the session's account at once for a caller that can't wait for the thread. The result is
// returned instead of sent as an event, and setting `ended` keeps `finish` from reporting a second
// one. It does not stop the thread; that is the job of `close`.
std::optional<Json> FilterSession::end_now() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.used || s.ended) return std::nullopt;
  s.ended = true;
  return Json{{"status", "cancelled"}, {"reason", "cancelled"}, {"calls", s.calls}, {"cost", s.cost + s.inflight}};
}

bool FilterSession::used() const { return state_->used; }
bool FilterSession::declined() const { return state_->declined; }
int FilterSession::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
double FilterSession::cost() const {
  std::lock_guard lock(state_->mutex);
  // Holds only what summaries have reported; the end result also includes the estimate for an open
  // request.
  return state_->cost;
}

}  // namespace vesk::reader::filter
