// The reader controller's skip-unrelated filter: its sessions, the text they approve, progress, silence and cost.
#include "reader/reader_controller_internal.h"

#include "core/log.h"
#include "core/unicode.h"

#include <algorithm>

namespace vesk::reader {

// The setting, the factory and the availability check must all be there; a check that throws
// counts as no.
bool ReaderController::filter_wanted() const {
  try {
    return o_.settings && o_.settings->reader_skip_unrelated && o_.filter_factory && o_.filter_available &&
           o_.filter_available();
  } catch (...) {
    return false;
  }
}

// After its "end" event a session stays in filter_ but is no longer pending, which is why both are
// tested.
bool ReaderController::filter_pending() const { return filter_ && !filter_done_; }

// Any earlier session is closed first, so at most one is current. A null return is no error:
// query_points then asks its question without a sink.
std::shared_ptr<filter::FilterSession> ReaderController::open_filter() {
  close_filter();
  if (!filter_wanted()) return nullptr;
  try {
    if (!filter::eligible_process(o_.process_of(target_.hwnd))) return nullptr;
  } catch (...) {
    return nullptr;
  }
  const int generation = extraction_generation_;
  CancelEventPtr cancel = CancelEvent::make();
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  // The session is known to the emit callback once it is built.
  auto holder = std::make_shared<std::weak_ptr<filter::FilterSession>>();
  filter::FilterSession::Emit emit_event = [mailbox, self, generation, holder](const QString& kind,
                                                                                const Json& payload) {
    // The holder is weak so that the session and its own callback do not keep each other alive.
    // The posted event carries a strong pointer, which on_filter_event compares with the current
    // session.
    std::shared_ptr<filter::FilterSession> session = holder->lock();
    mailbox->post([self, generation, session, kind, payload] {
      if (self) self->on_filter_event(generation, session, kind, payload);
    });
  };
  std::shared_ptr<filter::FilterSession> session;
  try {
    session = o_.filter_factory(emit_event, cancel);
  } catch (...) {
    log::warning(QStringLiteral("reader filter: could not start ") + describe_current());
    return nullptr;
  }
  if (!session) return nullptr;
  *holder = session;
  filter_ = session;
  // The marks and the backlog carry one session's candidate numbers, so a new session starts with
  // both empty.
  filter_done_ = false;
  filter_backlog_.clear();
  filter_marks_.clear();
  filter_language_set_ = false;
  return session;
}

void ReaderController::close_filter() {
  // With filter_ empty, on_filter_event ignores whatever this session still sends, apart from the
  // cost in its "end".
  std::shared_ptr<filter::FilterSession> session = std::move(filter_);
  filter_.reset();
  filter_done_ = true;
  stop_silence();
  filter_backlog_.clear();
  filter_marks_.clear();
  if (!session) return;
  // A session that was used still has an "end" to send, so it is kept here until on_filter_event
  // receives that and lets it go.
  if (session->used()) filters_closing_.push_back(session);
  try {
    session->close();
  } catch (...) {
  }
}

// Runs when the page walk answers and the session has taken over the text. If the first sentence
// is already being read, the walk's own text is not added, since the approved text comes through
// "append" events. Otherwise the walk's text starts the reading.
void ReaderController::filter_walked(int generation, const std::optional<PointText>& found) {
  (void)generation;
  if (awaiting_rest_) {
    awaiting_rest_ = false;
    pump();
    return;
  }
  if (session_.phase() == ReaderPhase::extracting && selection_) {
    // With no text to start from there is nothing to filter, so the session is closed before
    // read_point turns to vision.
    if (!found || blank(found->text)) close_filter();
    read_point(generation, found, overlay_rects(selection_.get(), found));
  }
}

void ReaderController::filter_not_offered(const std::optional<PointText>& found) {
  // Asked before close_filter, which empties filter_.
  const bool declined = filter_ && filter_->declined();
  close_filter();
  log::warning(QStringLiteral("reader filter: not offered (%1)")
                   .arg(declined ? QStringLiteral("a comment or sidebar start")
                                 : QStringLiteral("the page text could not be matched at the click")));
  if (!declined && found && !blank(found->text) && overlay_) overlay_->show_note(filter::NOTE);
}

void ReaderController::on_filter_event(int generation, const std::shared_ptr<filter::FilterSession>& session,
                                        const QString& kind, const Json& payload) {
  // The cost is recorded before the checks for stale events, because a session that was closed
  // early has also made calls to account for.
  if (kind == QLatin1String("end") && payload.is_object()) {
    record_filter_usage(payload);
    auto found = std::find(filters_closing_.begin(), filters_closing_.end(), session);
    if (found != filters_closing_.end()) filters_closing_.erase(found);
  }
  if (!session || session != filter_ || generation != extraction_generation_ || session_.phase() == ReaderPhase::idle)
    return;
  // Any event from the current session shows that it still answers, so a running silence count
  // starts again.
  if (silence_running_) start_silence();
  if (kind == QLatin1String("append")) {
    // The session hands on each run as {"text", "paragraph"}: the text and its candidate number.
    if (payload.is_object() && payload.contains("text") && payload["text"].is_string()) {
      const Json& number = payload.contains("paragraph") ? payload["paragraph"] : Json();
      append_filtered(QString::fromStdString(payload["text"].get<std::string>()),
                       number.is_number_integer() ? number.get<int>() : 0);
    }
  } else if (kind == QLatin1String("note")) {
    if (overlay_ && payload.is_string()) overlay_->show_note(QString::fromStdString(payload.get<std::string>()));
    log::warning(QStringLiteral("reader filter: reading everything"));
  } else if (kind == QLatin1String("end")) {
    // The filter is marked done and the wait ended before pump runs, so that it finds no more text
    // expected.
    filter_done_ = true;
    stop_silence();
    awaiting_rest_ = false;
    auto text_of = [&](const char* name) {
      return payload.contains(name) && payload[name].is_string() ? QString::fromStdString(payload[name].get<std::string>())
                                                                 : QString();
    };
    const int calls = payload.contains("calls") && payload["calls"].is_number() ? payload["calls"].get<int>() : 0;
    log::warning(QStringLiteral("reader filter: %1 (%2), %3 questions").arg(text_of("status"), text_of("reason")).arg(calls));
    pump();
  }
}

// Takes one approved run of text. A run that comes before there is content waits in the backlog
// with its number; a later one extends both the chunks and the content.
void ReaderController::append_filtered(const QString& text, int candidate) {
  if (text.isEmpty()) return;
  if (!content_ || chunks_.empty()) {
    filter_backlog_.push_back({text, candidate});
    return;
  }
  // The mark is taken before the text is added, so it holds the offset where the run begins: with
  // 120 characters of content, candidate 3 is marked at 120.
  filter_marks_.push_back({unicode::length(content_->text()), candidate});
  QString language = content_->language();
  // The language is judged once more with the first run, when there is more text to go by than the
  // opening alone; later runs keep that result.
  if (!filter_language_set_) {
    filter_language_set_ = true;
    language = language_of(content_->text() + text);
  }
  for (ReadingChunk& chunk : extra_chunks(text, true)) chunks_.push_back(std::move(chunk));
  content_ = ReaderContent(content_->text() + text, content_->source(), content_->complete(), language);
  if (overlay_) overlay_->set_content(content_);
  pump();
}

// Tells the session how far the reading has come. The chunk leads to its source sentence, and the
// last mark at or before that sentence's start gives the candidate. With marks 120 for 3 and 300
// for 4, a start of 150 gives 3, 310 gives 4, and 40 gives 0. This relies on the marks being in
// rising order, which appending keeps.
void ReaderController::filter_progress(int index) {
  if (!filter_ || filter_marks_.empty() || source_units_.empty()) return;
  try {
    const int id = source_at(index);
    qsizetype start = 0;
    for (const auto& sentence : source_units_)
      if (sentence.id == id) start = sentence.start;
    int candidate = 0;
    for (const auto& [offset, number] : filter_marks_)
      if (offset <= start) candidate = number;
    filter_->progress(candidate);
  } catch (...) {
  }
}

void ReaderController::on_waiting_changed(bool waiting) {
  voice_waiting_ = waiting;
  if (overlay_) overlay_->set_waiting(waiting && session_.phase() == ReaderPhase::reading);
  if (waiting && filter_pending()) {
    // If no chunk with text follows the playing one, all approved text has been used up, so the
    // highest candidate is reported as reached.
    bool ahead = false;
    for (int i = std::max(0, playing_index_ + 1); i < static_cast<int>(chunks_.size()); ++i)
      if (!chunks_[i].text.isEmpty()) ahead = true;
    if (!ahead && !filter_marks_.empty()) {
      int highest = 0;
      for (const auto& mark : filter_marks_) highest = std::max(highest, mark.second);
      try {
        filter_->progress(highest);
      } catch (...) {
      }
    }
    start_silence();
  } else {
    stop_silence();
  }
}

void ReaderController::start_silence() {
  // An earlier timer is not cancelled. Each start and stop raises the token, and a timer holding
  // an old one returns without effect.
  const int token = ++silence_token_;
  silence_running_ = true;
  QPointer<ReaderController> self(this);
  o_.scheduler->single_shot(FILTER_SILENCE_MS, [self, token] {
    if (!self || token != self->silence_token_ || !self->silence_running_) return;
    self->silence_running_ = false;
    self->filter_went_silent();
  });
}

void ReaderController::stop_silence() {
  ++silence_token_;
  silence_running_ = false;
}

// Reached only when the count ran out with no event. If the voice still waits on the session, the
// session is closed and the reading ends with the text it has.
void ReaderController::filter_went_silent() {
  if (!voice_waiting_ || !filter_pending()) return;
  log::warning(QStringLiteral("reader filter: no answer for %1 s; the reading ends here").arg(FILTER_SILENCE_MS / 1000));
  close_filter();
  awaiting_rest_ = false;
  pump();
}

void ReaderController::record_filter_usage(const Json& payload) {
  // Recording is optional and its failures are swallowed, so they cannot disturb the reading. A
  // missing cost is recorded as 0.0.
  if (!o_.usage) return;
  try {
    records::usage::Call call;
    call.finished = true;
    call.category = QStringLiteral("reader_filter");
    call.model = filter::MODEL;
    call.estimate_cost = payload.contains("cost") && payload["cost"].is_number() ? payload["cost"].get<double>() : 0.0;
    if (payload.contains("status") && payload["status"].is_string())
      call.status = QString::fromStdString(payload["status"].get<std::string>());
    const double cost = o_.usage->record(usage_id(QStringLiteral("filter-")), 0, call);
    emit usage_updated(cost);
  } catch (...) {
  }
}

}  // namespace vesk::reader
